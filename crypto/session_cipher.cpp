/*
 * Holds one session's key and IV, runs its two directions as separate CFB streams, and seals the
 * key material with RSA for the peer. Two constructors only produce a Material and delegate to a
 * third, which starts the streams. Each call that encrypts or decrypts moves its stream forward,
 * so bytes must pass through in the order they travel. Sealing reads key_ and iv_, not the
 * streams, so it does not depend on the traffic so far.
 */
#include "crypto/session_cipher.hpp"

#include "crypto/fixed_session_key.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <utility>

#include <cryptopp/cryptlib.h>
#include <cryptopp/filters.h>
#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

namespace vlm::crypto {

namespace {

constexpr std::size_t kKeyBytes = 16;
constexpr std::size_t kIvBytes = 16;
constexpr unsigned kFallbackKeyBits = 3072;
constexpr long kFallbackKeyExponent = 17;
// What common RSA implementations take, as a larger key could cost minutes of sealing
// (docs/design.md, "crypto/").
constexpr unsigned kMaxPeerModulusBits = 16384;
constexpr unsigned kSmallPeerModulusBits = 3072;
constexpr unsigned kMaxLargeModulusExponentBits = 64;

// The peer key of every session without a client key, made on first use; its private half is
// dropped at once (docs/design.md, "crypto/").
const CryptoPP::RSA::PublicKey& FallbackPeerKey() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait while the key is generated.
  static const CryptoPP::RSA::PublicKey key = [] {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::InvertibleRSAFunction pair;
    pair.Initialize(rng, kFallbackKeyBits, kFallbackKeyExponent);
    CryptoPP::RSA::PublicKey pub;
    pub.Initialize(pair.GetModulus(), pair.GetPublicExponent());
    return pub;
  }();
  return key;
}

using Encryptor = CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1>>::Encryptor;

void ThrowIfTooShortToSeal(const Encryptor& encryptor, const CryptoPP::RSA::PublicKey& key) {
  // OAEP with SHA-1 uses up 42 bytes of the modulus length: a 1024-bit key (128 bytes) leaves room
  // for 86, a 512-bit one (64 bytes) only 22, less than the 32 needed.
  if (encryptor.FixedMaxPlaintextLength() < kKeyBytes + kIvBytes) {
    throw std::invalid_argument("peer key of " + std::to_string(key.GetModulus().BitCount()) +
                                " bits is too short to seal the 32-byte session key material");
  }
}

const CryptoPP::byte* Bytes(const std::string& s) {
  return reinterpret_cast<const CryptoPP::byte*>(s.data());
}

}  // namespace

#ifdef VLM_FUZZ_BUILD
const std::string& FixedSessionKey() {
  // Must stay 16 bytes long, like the IV below, as SessionCipher() passes both on without a length
  // check.
  static const std::string key = "fixed-fuzz-key!!";
  return key;
}

const std::string& FixedSessionIv() {
  static const std::string iv = "fixed-fuzz-iv..!";
  return iv;
}
#endif

SessionCipher::SessionCipher() : SessionCipher([] {
#ifdef VLM_FUZZ_BUILD
  return Material{FixedSessionKey(), FixedSessionIv()};
#else
  CryptoPP::AutoSeededRandomPool rng;
  std::array<CryptoPP::byte, kKeyBytes + kIvBytes> material;
  rng.GenerateBlock(material.data(), material.size());
  return Material{std::string(material.begin(), material.begin() + kKeyBytes),
                  std::string(material.begin() + kKeyBytes, material.end())};
#endif
}()) {}

SessionCipher::SessionCipher(const std::string& key, const std::string& iv)
    : SessionCipher([&] {
        // Checked before the delegated constructor runs, because CfbStream takes bare pointers and
        // reads 16 bytes from each whatever the string's length.
        if (key.size() != kKeyBytes || iv.size() != kIvBytes) {
          throw std::invalid_argument("session key and IV must be 16 bytes each, got " +
                                      std::to_string(key.size()) + " and " +
                                      std::to_string(iv.size()));
        }
        return Material{key, iv};
      }()) {}

// Members are initialised in the order the class declares them, so key_ and iv_ must be declared
// ahead of the two streams that read them.
SessionCipher::SessionCipher(Material material)
    : key_(std::move(material.key)),
      iv_(std::move(material.iv)),
      outgoing_(Bytes(key_), Bytes(iv_)),
      incoming_(Bytes(key_), Bytes(iv_)) {}

std::string SessionCipher::Encrypt(const std::string& bytes) {
  std::string out = bytes;
  EncryptInPlace(reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  return out;
}

std::string SessionCipher::Decrypt(const std::string& bytes) {
  std::string out = bytes;
  DecryptInPlace(reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  return out;
}

void SessionCipher::EncryptInPlace(std::uint8_t* bytes, std::size_t length) {
  if (length == 0) return;
  outgoing_.Encrypt(bytes, length);
}

void SessionCipher::EncryptSideBySide(SessionCipher* const* ciphers, std::uint8_t* const* outputs,
                                      std::size_t count, const std::uint8_t* plain,
                                      std::size_t length) {
  std::array<CfbStream*, CfbStream::kLanes> streams;
  // Goes in batches that fit the fixed array, 20 ciphers as 8, 8 and 4; outputs moves on by the
  // same offset, so each cipher keeps its own buffer.
  for (std::size_t done = 0; done < count; done += streams.size()) {
    const std::size_t n = std::min(streams.size(), count - done);
    for (std::size_t i = 0; i < n; ++i) streams[i] = &ciphers[done + i]->outgoing_;
    CfbStream::EncryptSideBySide(streams.data(), outputs + done, n, plain, length);
  }
}

void SessionCipher::DecryptInPlace(std::uint8_t* bytes, std::size_t length) {
  if (length == 0) return;
  incoming_.Decrypt(bytes, length);
}

void SessionCipher::LoadPeerKey(const std::string& der) {
  // An empty key leaves peerKey_ as it was, so a session that never had one seals with the
  // fallback key. A key too short for sealing is accepted here and refused only in
  // SealKeyMaterial, whereas CheckPeerKey refuses it at once.
  if (der.empty()) return;
  peerKey_ = DecodePeerKey(der);
}

CryptoPP::RSA::PublicKey SessionCipher::CheckPeerKey(const std::string& der) {
  CryptoPP::RSA::PublicKey key = DecodePeerKey(der);
  ThrowIfTooShortToSeal(Encryptor(key), key);
  return key;
}

CryptoPP::RSA::PublicKey SessionCipher::DecodePeerKey(const std::string& der) {
  CryptoPP::RSA::PublicKey key;
  CryptoPP::StringSource source(der, true);
  key.BERDecode(source);
  // Cheap structural check (no primality tests): an exponent of 1 or an even modulus would
  // make the sealed key material readable by anyone.
  if (!key.Validate(CryptoPP::NullRNG(), 1)) {
    throw std::invalid_argument("peer key is not a valid RSA public key");
  }
  const unsigned modulusBits = key.GetModulus().BitCount();
  const unsigned exponentBits = key.GetPublicExponent().BitCount();
  // The cost of sealing grows with both sizes, so a large modulus must come with a small exponent:
  // 4096 bits with 65537 (17 bits) passes, 4096 bits with a 100-bit exponent does not.
  if (modulusBits > kMaxPeerModulusBits ||
      (modulusBits > kSmallPeerModulusBits && exponentBits > kMaxLargeModulusExponentBits)) {
    throw std::invalid_argument("peer key with a modulus of " + std::to_string(modulusBits) +
                                " bits and an exponent of " + std::to_string(exponentBits) +
                                " bits is too large");
  }
  return key;
}

std::string SessionCipher::SealKeyMaterial() const {
  const CryptoPP::RSA::PublicKey& peer = PeerKey();
  const Encryptor encryptor(peer);
  ThrowIfTooShortToSeal(encryptor, peer);
  // The key comes first, so whoever opens the result must split it after byte 16.
  const std::string plain = key_ + iv_;
  CryptoPP::AutoSeededRandomPool rng;
  std::string sealed(encryptor.FixedCiphertextLength(), '\0');
  encryptor.Encrypt(rng, Bytes(plain), plain.size(), reinterpret_cast<CryptoPP::byte*>(sealed.data()));
  return sealed;
}

// Called ahead of time, this spares the first session without a client key the wait for key
// generation.
void SessionCipher::PrepareFallbackKey() { FallbackPeerKey(); }

const CryptoPP::RSA::PublicKey& SessionCipher::PeerKey() const {
  return peerKey_ ? *peerKey_ : FallbackPeerKey();
}

}  // namespace vlm::crypto
