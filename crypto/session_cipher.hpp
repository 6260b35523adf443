#pragma once
// One session's AES-128-CFB streams (one per direction, same key and IV) and the peer's RSA key.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <cryptopp/aes.h>
#include <cryptopp/rsa.h>

#include "crypto/cfb_stream.hpp"

namespace vlm::crypto {

class SessionCipher {
 public:
  // Fresh random session key and IV; the peer key is the process-wide fallback key.
  SessionCipher();
  // Given key material (16-byte key, 16-byte IV), as the client side knows it after the exchange.
  // Other lengths raise std::invalid_argument.
  SessionCipher(const std::string& key, const std::string& iv);

  // The Crypto++ cipher objects point into themselves, so a copy would share (and outlive) the
  // original's cipher state; a session owns its cipher in place instead.
  SessionCipher(const SessionCipher&) = delete;
  SessionCipher& operator=(const SessionCipher&) = delete;

  // Next bytes of the outgoing / incoming stream; the output has the input's length.
  std::string Encrypt(const std::string& bytes);
  std::string Decrypt(const std::string& bytes);
  // In place, for the codec's hot path.
  void EncryptInPlace(std::uint8_t* bytes, std::size_t length);
  void DecryptInPlace(std::uint8_t* bytes, std::size_t length);
  // For every i, outputs[i][0, length) := the next bytes of ciphers[i]'s outgoing stream over
  // plain, the streams advanced side by side. The ciphers must be distinct, and no output may
  // overlap plain or another output.
  static void EncryptSideBySide(SessionCipher* const* ciphers, std::uint8_t* const* outputs,
                                std::size_t count, const std::uint8_t* plain, std::size_t length);

  // DER X.509 SubjectPublicKeyInfo of an RSA key; empty leaves the peer key as it is.
  // Malformed DER raises CryptoPP::BERDecodeErr; a decoded key with impossible values (even
  // modulus, exponent not odd or not between 1 and n) or too large to seal under cheaply (a
  // modulus over 16384 bits, or over 3072 bits with an exponent over 64 bits) raises
  // std::invalid_argument. On any error the previous peer key stays.
  void LoadPeerKey(const std::string& der);
  // The key LoadPeerKey would load, checked as SealKeyMaterial would check it too, with the same
  // errors; nothing changes. Costs a decode, not an encryption.
  static CryptoPP::RSA::PublicKey CheckPeerKey(const std::string& der);
  // A key that CheckPeerKey returned, without decoding it again.
  void SetPeerKey(CryptoPP::RSA::PublicKey key) { peerKey_ = std::move(key); }
  // Session key followed by session IV, RSAES-OAEP (SHA-1) under the peer key. A peer key too
  // short for 32 bytes of OAEP plaintext raises std::invalid_argument.
  std::string SealKeyMaterial() const;

  const std::string& Key() const { return key_; }
  const std::string& Iv() const { return iv_; }
  // The loaded peer key, or the shared fallback key while none was loaded.
  const CryptoPP::RSA::PublicKey& PeerKey() const;
  // Makes the shared fallback key now (tens of milliseconds), so that no seal waits for it.
  static void PrepareFallbackKey();

 private:
  struct Material {
    std::string key;
    std::string iv;
  };
  explicit SessionCipher(Material material);
  // Decoded and bounded as LoadPeerKey describes.
  static CryptoPP::RSA::PublicKey DecodePeerKey(const std::string& der);

  std::string key_;
  std::string iv_;
  // Our own streams: a fan-out advances many sessions' outgoing streams together, and an
  // incoming frame is decrypted several blocks at a time.
  CfbStream outgoing_;
  CfbStream incoming_;
  // Empty until a client key is loaded; sealing then uses the process-wide fallback key.
  std::optional<CryptoPP::RSA::PublicKey> peerKey_;
};

}  // namespace vlm::crypto
