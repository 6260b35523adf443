/*
 * Generates a fresh RSA pair for each constructed signer and signs byte strings with its private
 * half.
 */
#include "crypto/signer.hpp"

#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/sha.h>

namespace vlm::crypto {

namespace {
constexpr unsigned kServerKeyBits = 3072;
constexpr long kServerKeyExponent = 17;
}  // namespace

Signer::Signer() {
  CryptoPP::AutoSeededRandomPool rng;
  privateKey_.Initialize(rng, kServerKeyBits, kServerKeyExponent);
  // Must follow the private key's generation, whose modulus and exponent it copies.
  publicKey_.Initialize(privateKey_.GetModulus(), privateKey_.GetPublicExponent());
}

std::string Signer::Sign(const std::string& bytes) const {
  // Feeds the random PSS salt, so signing the same bytes twice gives different signatures.
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Signer signer(privateKey_);
  std::string signature(signer.MaxSignatureLength(), '\0');
  const std::size_t length =
      signer.SignMessage(rng, reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size(),
                         reinterpret_cast<CryptoPP::byte*>(signature.data()));
  signature.resize(length);
  return signature;
}

}  // namespace vlm::crypto
