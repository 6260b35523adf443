#pragma once
// The server key: a 3072-bit RSA pair (e = 17) made at construction, used to sign.
#include <string>

#include <cryptopp/rsa.h>

namespace vlm::crypto {

class Signer {
 public:
  Signer();

  // RSASSA-PSS (SHA-1, MGF1(SHA-1), 20-byte salt) over the bytes; always 384 bytes.
  std::string Sign(const std::string& bytes) const;

  // For verification by tests and tools; nothing sends it to clients.
  const CryptoPP::RSA::PublicKey& PublicKey() const { return publicKey_; }

 private:
  CryptoPP::RSA::PrivateKey privateKey_;
  CryptoPP::RSA::PublicKey publicKey_;
};

}  // namespace vlm::crypto
