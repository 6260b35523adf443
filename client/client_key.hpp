#pragma once
// The client's RSA key: its public half goes to the server in Login and Register, its private
// half opens the session key material the server seals to it.
#include <string>
#include <utility>

#include <cryptopp/rsa.h>

namespace vlm::client {

struct KeyMaterial {
  std::string key;  // 16 bytes, AES-128
  std::string iv;   // 16 bytes
};

class ClientKey {
 public:
  // A fresh key pair, exponent 65537. 2048 bits keeps a login within the server's default limits.
  static ClientKey Generate(unsigned bits = 2048);
  // PEM text holding "PRIVATE KEY" (PKCS #8) or "RSA PRIVATE KEY" (PKCS #1), unencrypted.
  static ClientKey FromPem(const std::string& pem);
  static ClientKey FromPemFile(const std::string& path);

  // DER X.509 SubjectPublicKeyInfo, the form Register carries.
  std::string PublicKeyDer() const;
  // PKCS #8 PEM of the private key, for --key files.
  std::string PrivateKeyPem() const;
  unsigned ModulusBits() const;

  // RSAES-OAEP (SHA-1, MGF1 SHA-1, empty label) decryption of LoginAccepted's sealed bytes.
  // Throws std::runtime_error when they do not open to exactly 32 bytes.
  KeyMaterial OpenKeyMaterial(const std::string& sealed) const;

  const CryptoPP::RSA::PrivateKey& PrivateKey() const { return key_; }

 private:
  explicit ClientKey(CryptoPP::RSA::PrivateKey key) : key_(std::move(key)) {}
  CryptoPP::RSA::PrivateKey key_;
};

}  // namespace vlm::client
