#pragma once
// One session's AES-128-CFB streams (one per direction, same key and IV) and the peer's RSA key.
#include <cstddef>
#include <cstdint>
#include <string>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/rsa.h>

class SessionCipher {
 public:
  // Fresh random session key and IV; the peer key is the process-wide fallback key.
  SessionCipher();
  // Given key material (16-byte key, 16-byte IV), as the client side knows it after the exchange.
  SessionCipher(const std::string& key, const std::string& iv);

  // Next bytes of the outgoing / incoming stream; the output has the input's length.
  std::string Encrypt(const std::string& bytes);
  std::string Decrypt(const std::string& bytes);
  // In place, for the codec's hot path.
  void EncryptInPlace(std::uint8_t* bytes, std::size_t length);
  void DecryptInPlace(std::uint8_t* bytes, std::size_t length);

  // DER X.509 SubjectPublicKeyInfo of an RSA key; empty leaves the peer key as it is.
  void LoadPeerKey(const std::string& der);
  // Session key followed by session IV, RSAES-OAEP (SHA-1) under the peer key.
  std::string SealKeyMaterial() const;

  const std::string& Key() const { return key_; }
  const std::string& Iv() const { return iv_; }

 private:
  std::string key_;
  std::string iv_;
  CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption outgoing_;
  CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption incoming_;
  CryptoPP::RSA::PublicKey peerKey_;
};
