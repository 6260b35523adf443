#include "client/client_key.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>

namespace vlm::client {
namespace {

constexpr std::size_t kKeyMaterialSize = 32;

// The base64 body between "-----BEGIN <label>-----" and "-----END <label>-----".
std::string PemBody(const std::string& pem, std::string& label) {
  const std::string begin = "-----BEGIN ";
  const std::size_t start = pem.find(begin);
  if (start == std::string::npos) {
    throw std::runtime_error("not a PEM file (no -----BEGIN line)");
  }
  const std::size_t labelStart = start + begin.size();
  const std::size_t labelEnd = pem.find("-----", labelStart);
  if (labelEnd == std::string::npos) {
    throw std::runtime_error("malformed PEM header line");
  }
  label = pem.substr(labelStart, labelEnd - labelStart);
  const std::string end = "-----END " + label + "-----";
  const std::size_t bodyStart = labelEnd + 5;
  const std::size_t bodyEnd = pem.find(end, bodyStart);
  if (bodyEnd == std::string::npos) {
    throw std::runtime_error("PEM block \"" + label + "\" has no END line");
  }
  const std::string body = pem.substr(bodyStart, bodyEnd - bodyStart);
  if (body.find("ENCRYPTED") != std::string::npos) {
    throw std::runtime_error("encrypted PEM keys are not supported; store the key unencrypted");
  }
  return body;
}

}  // namespace

ClientKey ClientKey::Generate(unsigned bits) {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::RSA::PrivateKey key;
  key.Initialize(rng, bits, CryptoPP::Integer(65537));
  return ClientKey(std::move(key));
}

ClientKey ClientKey::FromPem(const std::string& pem) {
  std::string label;
  const std::string body = PemBody(pem, label);
  std::string der;
  CryptoPP::StringSource(body, true,
                         new CryptoPP::Base64Decoder(new CryptoPP::StringSink(der)));
  CryptoPP::RSA::PrivateKey key;
  try {
    CryptoPP::StringSource source(der, true);
    if (label == "PRIVATE KEY") {
      key.BERDecode(source);
    } else if (label == "RSA PRIVATE KEY") {
      key.BERDecodePrivateKey(source, false, source.MaxRetrievable());
    } else {
      throw std::runtime_error("PEM block \"" + label +
                               "\" is not an RSA private key (PRIVATE KEY or RSA PRIVATE KEY)");
    }
  } catch (const CryptoPP::Exception& error) {
    throw std::runtime_error("cannot read the RSA private key: " + error.GetWhat());
  }
  CryptoPP::AutoSeededRandomPool rng;
  if (!key.Validate(rng, 2)) {
    throw std::runtime_error("the RSA private key is not consistent");
  }
  return ClientKey(std::move(key));
}

ClientKey ClientKey::FromPemFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw std::runtime_error("cannot open key file " + path);
  }
  std::ostringstream text;
  text << file.rdbuf();
  try {
    return FromPem(text.str());
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(path + ": " + error.what());
  }
}

std::string ClientKey::PublicKeyDer() const {
  CryptoPP::RSA::PublicKey publicKey(key_);
  std::string der;
  CryptoPP::StringSink sink(der);
  publicKey.DEREncode(sink);
  return der;
}

std::string ClientKey::PrivateKeyPem() const {
  std::string der;
  CryptoPP::StringSink sink(der);
  key_.DEREncode(sink);
  std::string base64;
  CryptoPP::StringSource(der, true,
                         new CryptoPP::Base64Encoder(new CryptoPP::StringSink(base64), true, 64));
  return "-----BEGIN PRIVATE KEY-----\n" + base64 + "-----END PRIVATE KEY-----\n";
}

unsigned ClientKey::ModulusBits() const {
  return key_.GetModulus().BitCount();
}

KeyMaterial ClientKey::OpenKeyMaterial(const std::string& sealed) const {
  CryptoPP::RSAES_OAEP_SHA_Decryptor decryptor(key_);
  if (sealed.size() != decryptor.FixedCiphertextLength()) {
    throw std::runtime_error("sealed key material is " + std::to_string(sealed.size()) +
                             " bytes, our key's modulus is " +
                             std::to_string(decryptor.FixedCiphertextLength()));
  }
  CryptoPP::AutoSeededRandomPool rng;
  std::string plain(decryptor.MaxPlaintextLength(sealed.size()), '\0');
  CryptoPP::DecodingResult result;
  try {
    result = decryptor.Decrypt(rng, reinterpret_cast<const CryptoPP::byte*>(sealed.data()),
                               sealed.size(), reinterpret_cast<CryptoPP::byte*>(&plain[0]));
  } catch (const CryptoPP::Exception& error) {
    // Bytes sealed to another key may be no number below our modulus at all.
    throw std::runtime_error("sealed key material does not open with our key: " +
                             error.GetWhat());
  }
  if (!result.isValidCoding) {
    throw std::runtime_error("sealed key material does not open with our key");
  }
  if (result.messageLength != kKeyMaterialSize) {
    throw std::runtime_error("sealed key material opens to " +
                             std::to_string(result.messageLength) + " bytes, not 32");
  }
  return KeyMaterial{plain.substr(0, 16), plain.substr(16, 16)};
}

}  // namespace vlm::client
