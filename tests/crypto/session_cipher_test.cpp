/*
 * Drives SessionCipher through its AES-CFB128 stream, the rules for its key and IV, and the RSA
 * sealing of that pair under a peer key. The stream is held against published vectors, Crypto++'s
 * one-block AES and a Python helper, so a mistake made alike in both directions still shows. Peer
 * keys travel as DER: a case builds or damages the bytes, LoadPeerKey and CheckPeerKey judge them,
 * and SealKeyMaterial's result is opened with the matching private key. Stream state lives in the
 * cipher object, so tests that need the start of the stream construct a new one from the same key
 * and IV.
 */
#include "crypto/session_cipher.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include "tests/crypto/crypto_test_support.hpp"

namespace vlm::crypto {

namespace {

using crypto_test::CryptoppKey;
using crypto_test::FromHex;
using crypto_test::Hex;
using crypto_test::KeyFiles;
using crypto_test::PythonKey;
using crypto_test::RandomBytes;
using crypto_test::RunCrosscheck;
using crypto_test::TempDir;

std::string Bytes(std::uint8_t value, std::size_t n) { return std::string(n, static_cast<char>(value)); }

// Feeds the pieces through one stream, alternating the string and in-place calls, which must
// share the stream's state.
std::string ProcessInPieces(SessionCipher& cipher, bool encrypt, const std::string& input,
                            const std::vector<std::size_t>& pieces) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // substr cuts a piece short at the end of the input, and the offset advances by what was
    // really taken, so it cannot pass the end and make substr throw. Pieces that sum to less than
    // the input leave its tail out of the result.
    std::string piece = input.substr(at, pieces[i]);
    at += piece.size();
    // The index picks the call, not the size: {5, 59} sends 5 bytes through the string form and 59
    // through the in-place form. A list with one piece exercises the string form alone.
    if (i % 2 == 0) {
      out += encrypt ? cipher.Encrypt(piece) : cipher.Decrypt(piece);
    } else {
      // The piece is a copy, so overwriting it leaves the caller's input intact for later
      // comparison.
      auto* data = reinterpret_cast<std::uint8_t*>(piece.data());
      encrypt ? cipher.EncryptInPlace(data, piece.size()) : cipher.DecryptInPlace(data, piece.size());
      out += piece;
    }
  }
  return out;
}

// NIST SP 800-38A, F.3.13 / F.3.14: CFB128-AES128.
const std::string kNistKey = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
const std::string kNistIv = FromHex("000102030405060708090a0b0c0d0e0f");
const std::string kNistPlain = FromHex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
// Ciphertext feeds back into the next block, so a slip in the carried state spoils what follows it
// as well.
const std::string kNistCipher = FromHex(
    "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
    "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6");

struct Chunking {
  const char* name;
  std::vector<std::size_t> pieces;  // sums to the length of the published vector, 64 bytes
};

// The cuts fall around the 16-byte block, where the feedback register is refilled. In "ragged"
// each pair of pieces ends on a block edge: 1+15, 2+14, then 3+29 for two blocks. In
// "empty_calls_between" the zeros sit at even and odd positions, so both call forms get an empty
// piece, which must not move the stream.
std::vector<Chunking> Chunkings() {
  return {
      {"one_call", {64}},
      {"inside_first_block", {5, 59}},
      {"at_block_edge", {16, 48}},
      {"one_past_block_edge", {17, 47}},
      {"one_before_block_edge", {15, 49}},
      {"ragged", {1, 15, 2, 14, 3, 29}},
      {"empty_calls_between", {0, 7, 0, 0, 9, 48}},
      {"byte_by_byte", std::vector<std::size_t>(64, 1)},
  };
}

// GoogleTest finds this overload by argument-dependent lookup and shows the case name on a failure
// instead of the struct's raw bytes.
void PrintTo(const Chunking& c, std::ostream* os) { *os << c.name; }

class SessionCipherChunkingTest : public ::testing::TestWithParam<Chunking> {};

TEST_P(SessionCipherChunkingTest, PiecesContinueOneStreamInBothDirections) {
  SessionCipher encrypter(kNistKey, kNistIv);
  EXPECT_EQ(Hex(ProcessInPieces(encrypter, true, kNistPlain, GetParam().pieces)), Hex(kNistCipher));
  // Decryption starts from the published ciphertext, not from the encrypter's output, so a wrong
  // result above cannot cancel itself out here.
  SessionCipher decrypter(kNistKey, kNistIv);
  EXPECT_EQ(Hex(ProcessInPieces(decrypter, false, kNistCipher, GetParam().pieces)), Hex(kNistPlain));
}

INSTANTIATE_TEST_SUITE_P(Pieces, SessionCipherChunkingTest, ::testing::ValuesIn(Chunkings()),
                         [](const ::testing::TestParamInfo<Chunking>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must be unique within the suite.
                           return std::string(info.param.name);
                         });

TEST(SessionCipherStream, EverySplitIntoTwoCallsMatchesOneCall) {
  const std::string key = RandomBytes(16), iv = RandomBytes(16), plain = RandomBytes(80);
  SessionCipher whole(key, iv);
  const std::string expected = whole.Encrypt(plain);
  // The upper bound is included: 80 bytes give 81 splits. At 0 the first call is empty and at 80
  // the second one is, since substr at exactly the end returns an empty string.
  for (std::size_t split = 0; split <= plain.size(); ++split) {
    SessionCipher encrypter(key, iv), decrypter(key, iv);
    std::string sent = encrypter.Encrypt(plain.substr(0, split));
    sent += encrypter.Encrypt(plain.substr(split));
    EXPECT_EQ(sent, expected) << "split at " << split;
    std::string opened = decrypter.Decrypt(expected.substr(0, split));
    opened += decrypter.Decrypt(expected.substr(split));
    EXPECT_EQ(opened, plain) << "split at " << split;
  }
}

TEST(SessionCipherStream, DirectionsAdvanceIndependently) {
  const std::string key = RandomBytes(16), iv = RandomBytes(16);
  const std::string sent = RandomBytes(37), received = RandomBytes(29);
  SessionCipher reference(key, iv);
  const std::string expectedOut = reference.Encrypt(sent);
  // The expected incoming stream comes from an object that has encrypted nothing, so it cannot
  // carry any influence from the other direction.
  const std::string expectedIn = SessionCipher(key, iv).Decrypt(received);

  SessionCipher cipher(key, iv);
  // Both cuts, at 10 and at 20, fall inside a block. If the directions shared a register or an
  // offset, the first Decrypt would start from what ten encrypted bytes left behind and give the
  // wrong bytes.
  EXPECT_EQ(cipher.Encrypt(sent.substr(0, 10)), expectedOut.substr(0, 10));
  EXPECT_EQ(cipher.Decrypt(received.substr(0, 20)), expectedIn.substr(0, 20));
  EXPECT_EQ(cipher.Encrypt(sent.substr(10)), expectedOut.substr(10));
  EXPECT_EQ(cipher.Decrypt(received.substr(20)), expectedIn.substr(20));
}

TEST(SessionCipherStream, SixteenZeroBytesEncryptToAesOfTheIv) {
  // FIPS-197 C.1: AES-128 of 00112233..ff under 00010203..0f.
  SessionCipher known(FromHex("000102030405060708090a0b0c0d0e0f"),
                      FromHex("00112233445566778899aabbccddeeff"));
  // The first CFB block is the plaintext XORed with AES of the IV, so zero plaintext exposes the
  // raw AES output. That ties the mode to a plain block cipher vector.
  EXPECT_EQ(Hex(known.Encrypt(Bytes(0, 16))), "69c4e0d86a7b0430d8cdb78070b4c55a");

  SessionCipher fresh;
  const std::string first = fresh.Encrypt(Bytes(0, 16));
  // ECB over a single block is bare AES, which recomputes the expected value for a random key
  // without using any CFB code.
  CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption ecb(
      reinterpret_cast<const CryptoPP::byte*>(fresh.Key().data()), 16);
  std::string aesOfIv(16, '\0');
  // The IV is read after an Encrypt, so Iv() has to return the starting value and not the advanced
  // register.
  ecb.ProcessData(reinterpret_cast<CryptoPP::byte*>(aesOfIv.data()),
                  reinterpret_cast<const CryptoPP::byte*>(fresh.Iv().data()), 16);
  EXPECT_EQ(Hex(first), Hex(aesOfIv));

  SessionCipher peer(fresh.Key(), fresh.Iv());
  EXPECT_EQ(peer.Decrypt(first), Bytes(0, 16));
}

TEST(SessionCipherStream, AgreesWithOpenSslCfb128) {
  SessionCipher cipher;
  const std::string plain = RandomBytes(1000);
  // The pieces sum to 1000 and leave block alignment after the first byte.
  const std::string sent = ProcessInPieces(cipher, true, plain, {1, 300, 699});
  const std::string incoming = RandomBytes(777);

  const TempDir dir;
  const auto decrypted = RunCrosscheck(
      {"cfb", Hex(cipher.Key()), Hex(cipher.Iv()), "decrypt", dir.Write("sent", sent)});
  // Without a clean exit the helper's output means nothing, so the test stops here instead of
  // comparing it.
  ASSERT_EQ(decrypted.status, 0);
  EXPECT_EQ(decrypted.out, Hex(plain) + "\n");

  const auto encrypted = RunCrosscheck(
      {"cfb", Hex(cipher.Key()), Hex(cipher.Iv()), "encrypt", dir.Write("incoming", incoming)});
  ASSERT_EQ(encrypted.status, 0);
  const std::string fromPython = FromHex(encrypted.out);
  // This cipher has already encrypted 1000 bytes, yet its decryption must still begin at the IV,
  // because the helper encrypted from there. The pieces sum to 777, with one empty in-place call.
  EXPECT_EQ(Hex(ProcessInPieces(cipher, false, fromPython, {33, 0, 700, 44})), Hex(incoming));
}

TEST(SessionCipherConstruction, FreshKeyAndIvAreRandomAndDistinct) {
  // Keys and IVs go into one set, so a key that equals an IV is caught as well as a repeat between
  // sessions. Eight rounds give sixteen values of 128 bits, where a chance repeat is negligible.
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    SessionCipher cipher;
    ASSERT_EQ(cipher.Key().size(), 16u);
    ASSERT_EQ(cipher.Iv().size(), 16u);
    EXPECT_TRUE(seen.insert(cipher.Key()).second);
    EXPECT_TRUE(seen.insert(cipher.Iv()).second);
  }
}

TEST(SessionCipherConstruction, GivenMaterialMustBe16BytesEach) {
  const struct {
    std::size_t key, iv;
  } cases[] = {{15, 16}, {16, 15}, {24, 16}, {32, 16}, {16, 32}, {0, 0}};
  // Keys of 24 and 32 bytes are valid for AES in general, but this class takes AES-128 alone and
  // must refuse them. The cases also vary one length while the other stays right, so both checks
  // are exercised.
  for (const auto& c : cases) {
    EXPECT_THROW(SessionCipher(Bytes(1, c.key), Bytes(2, c.iv)), std::invalid_argument)
        << c.key << "-byte key, " << c.iv << "-byte IV";
  }
  // Different fill bytes make a swap of key and IV visible.
  const SessionCipher ok(Bytes(1, 16), Bytes(2, 16));
  EXPECT_EQ(ok.Key(), Bytes(1, 16));
  EXPECT_EQ(ok.Iv(), Bytes(2, 16));
}

// --- Peer key and sealing ---

std::string Der(const CryptoPP::RSA::PublicKey& key) {
  // For an RSA public key DEREncode writes the full SubjectPublicKeyInfo, algorithm identifier
  // included. The sink appends to the string it refers to, so the string must outlive it.
  std::string der;
  CryptoPP::StringSink sink(der);
  key.DEREncode(sink);
  return der;
}

// Failure comes back as a text that differs from any 32-byte key and IV, so a caller's comparison
// fails with a readable value, and a test can also expect the failure itself.
std::string OaepOpen(const KeyFiles& key, const TempDir& dir, const std::string& sealed) {
  const auto result = RunCrosscheck({"oaep-decrypt", key.pkcs8Path, dir.Write("sealed", sealed)});
  return result.status == 0 ? FromHex(result.out) : "<python could not open it>";
}

enum class KeySource { kCryptopp, kPython };

struct SealCase {
  const char* name;
  unsigned bits;
  KeySource source;
  bool fits;  // OAEP with SHA-1 takes 32 bytes only from a modulus of 74 bytes (585 bits) up
};

void PrintTo(const SealCase& c, std::ostream* os) { *os << c.name; }

class SessionCipherSealTest : public ::testing::TestWithParam<SealCase> {};

TEST_P(SessionCipherSealTest, SealedMaterialOpensToKeyAndIvWithThePeersPrivateKey) {
  const SealCase& c = GetParam();
  const TempDir dir;
  const KeyFiles key = c.source == KeySource::kPython ? PythonKey(dir, "peer", c.bits)
                                                      : CryptoppKey(dir, "peer", c.bits, 17);
  SessionCipher cipher;
  cipher.LoadPeerKey(key.spki);
  // The checks below derive sizes from the requested bit count, so a modulus of another length
  // would make them meaningless.
  ASSERT_EQ(cipher.PeerKey().GetModulus().BitCount(), c.bits);

  // The check before a Register judges the key as sealing would, with the same words.
  if (!c.fits) {
    // Keeps the text of the sealing error so that the static check can be compared with it word
    // for word.
    std::string sealError;
    try {
      (void)cipher.SealKeyMaterial();
      ADD_FAILURE() << "sealed under a " << c.bits << "-bit key";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("too short"));
      sealError = e.what();
    }
    try {
      (void)SessionCipher::CheckPeerKey(key.spki);
      ADD_FAILURE() << "passed a " << c.bits << "-bit key";
    } catch (const std::invalid_argument& e) {
      // One side is a std::string, so this compares the text and not the pointers.
      EXPECT_EQ(e.what(), sealError);
    }
    return;
  }
  EXPECT_EQ(SessionCipher::CheckPeerKey(key.spki).GetModulus(), cipher.PeerKey().GetModulus());
  const std::string first = cipher.SealKeyMaterial();
  const std::string second = cipher.SealKeyMaterial();
  // The sealed block is as long as the modulus, rounded up to whole bytes: 585 bits give (585 + 7)
  // / 8 = 74, and 3072 bits give 384.
  EXPECT_EQ(first.size(), (c.bits + 7) / 8);
  EXPECT_EQ(second.size(), first.size());
  EXPECT_NE(first, second) << "OAEP must be randomised";
  // The peer receives 32 bytes with the key first and the IV after it; changing that order breaks
  // whoever splits them.
  EXPECT_EQ(Hex(OaepOpen(key, dir, first)), Hex(cipher.Key() + cipher.Iv()));
  EXPECT_EQ(Hex(OaepOpen(key, dir, second)), Hex(cipher.Key() + cipher.Iv()));
}

// OAEP with SHA-1 costs 2 * 20 + 2 = 42 bytes. A 585-bit modulus takes 74 bytes and leaves exactly
// 32, while 584 bits take 73 and leave 31, so these two cases pin the limit from both sides.
INSTANTIATE_TEST_SUITE_P(
    PeerKeys, SessionCipherSealTest,
    ::testing::Values(SealCase{"cryptopp_3072", 3072, KeySource::kCryptopp, true},
                      SealCase{"openssl_2048", 2048, KeySource::kPython, true},
                      SealCase{"smallest_that_fits_585", 585, KeySource::kCryptopp, true},
                      SealCase{"one_bit_short_584", 584, KeySource::kCryptopp, false},
                      SealCase{"openssl_512", 512, KeySource::kPython, false}),
    [](const ::testing::TestParamInfo<SealCase>& info) { return std::string(info.param.name); });

TEST(SessionCipherPeerKey, EmptyKeyLeavesTheLoadedKeyAndANewKeyReplacesIt) {
  const TempDir dir;
  const KeyFiles first = CryptoppKey(dir, "first", 1024, 17);
  const KeyFiles second = CryptoppKey(dir, "second", 1536, 17);
  SessionCipher cipher;
  cipher.LoadPeerKey(first.spki);
  cipher.LoadPeerKey("");
  // Taken once and compared again after the second key is loaded, which shows that changing the
  // peer key leaves the session's own key and IV alone.
  const std::string material = cipher.Key() + cipher.Iv();
  EXPECT_EQ(Hex(OaepOpen(first, dir, cipher.SealKeyMaterial())), Hex(material));

  cipher.LoadPeerKey(second.spki);
  const std::string sealed = cipher.SealKeyMaterial();
  EXPECT_EQ(sealed.size(), 192u);
  EXPECT_EQ(Hex(OaepOpen(second, dir, sealed)), Hex(material));
  // The old private key must fail, which proves that the second load replaced the first key. The
  // sealed size of 192 bytes, for 1536 bits, says the same.
  EXPECT_EQ(OaepOpen(first, dir, sealed), "<python could not open it>");
}

// Built once per test process; the malformed and invalid inputs derive from it.
struct BadKeyMaterial {
  std::string rsaSpki;
  std::string rsaPkcs1;
  std::string rsaPkcs8;
  std::string ecSpki;
  // The modulus of the good key, by which a test recognises that key after a refused load.
  CryptoPP::Integer n;
};

const BadKeyMaterial& Material() {
  // A local static is built on the first call, here from inside a running test, so listing the
  // tests generates no key. If the lambda throws, the next call tries again.
  static const BadKeyMaterial material = [] {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSA::PrivateKey priv;
    priv.Initialize(rng, 1024, 17);
    CryptoPP::RSA::PublicKey pub;
    pub.Initialize(priv.GetModulus(), priv.GetPublicExponent());
    BadKeyMaterial m;
    m.n = priv.GetModulus();
    m.rsaSpki = Der(pub);
    CryptoPP::StringSink pkcs1(m.rsaPkcs1);
    // Unlike DEREncode, this writes the bare modulus and exponent with no algorithm identifier
    // around them.
    pub.DEREncodePublicKey(pkcs1);
    CryptoPP::StringSink pkcs8(m.rsaPkcs8);
    priv.DEREncode(pkcs8);
    const TempDir dir;
    // ASSERT macros need a function returning void, so a failure here is thrown and GoogleTest
    // reports it against the calling test.
    if (RunCrosscheck({"ecspki", dir.File("ec")}).status != 0) {
      throw std::runtime_error("python ecspki failed");
    }
    m.ecSpki = crypto_test::ReadFile(dir.File("ec"));
    return m;
  }();
  return material;
}

std::string RsaSpki(const CryptoPP::Integer& n, const CryptoPP::Integer& e) {
  CryptoPP::RSA::PublicKey key;
  // Initialize stores the two numbers without judging them, which lets the cases encode keys that
  // are well formed as DER but unusable as RSA.
  key.Initialize(n, e);
  return Der(key);
}

// The two kinds separate bytes that do not parse as an RSA SubjectPublicKeyInfo from those that
// parse but hold unacceptable numbers. Their exception types are unrelated, so a caller has to
// handle both.
enum class Rejection { kBerDecode, kInvalidKey };

struct BadKeyCase {
  const char* name;
  // A function and not a finished string, because the cases are registered before any test runs
  // and the key material should not be built that early.
  std::function<std::string(const BadKeyMaterial&)> make;
  Rejection rejection;
};

void PrintTo(const BadKeyCase& c, std::ostream* os) { *os << c.name; }

class SessionCipherBadKeyTest : public ::testing::TestWithParam<BadKeyCase> {};

TEST_P(SessionCipherBadKeyTest, RaisesAndKeepsThePreviousKey) {
  const BadKeyCase& c = GetParam();
  SessionCipher cipher;
  // A good key goes in first, so that there is something for the refused one to overwrite.
  cipher.LoadPeerKey(Material().rsaSpki);
  const std::string bad = c.make(Material());
  if (c.rejection == Rejection::kBerDecode) {
    // The message is checked along with the type, which EXPECT_THROW alone cannot do.
    try {
      cipher.LoadPeerKey(bad);
      ADD_FAILURE() << "accepted";
    } catch (const CryptoPP::BERDecodeErr& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("BER decode error"));
    }
    EXPECT_THROW((void)SessionCipher::CheckPeerKey(bad), CryptoPP::BERDecodeErr);
  } else {
    EXPECT_THROW(cipher.LoadPeerKey(bad), std::invalid_argument);
    EXPECT_THROW((void)SessionCipher::CheckPeerKey(bad), std::invalid_argument);
  }
  // A refused load must change nothing: parsing and checking have to finish before the stored key
  // is replaced.
  EXPECT_EQ(cipher.PeerKey().GetModulus(), Material().n);
}

// The invalid numbers are chosen to break few rules at a time. The modulus n is odd, so n + 1 is
// even, while n + 2 is an odd exponent that is wrong for its size.
INSTANTIATE_TEST_SUITE_P(
    Inputs, SessionCipherBadKeyTest,
    ::testing::Values(
        BadKeyCase{"text", [](const BadKeyMaterial&) { return std::string("not a key"); },
                   Rejection::kBerDecode},
        BadKeyCase{"lone_sequence_tag", [](const BadKeyMaterial&) { return std::string("\x30"); },
                   Rejection::kBerDecode},
        BadKeyCase{"one_byte_short",
                   [](const BadKeyMaterial& m) { return m.rsaSpki.substr(0, m.rsaSpki.size() - 1); },
                   Rejection::kBerDecode},
        BadKeyCase{"half",
                   [](const BadKeyMaterial& m) { return m.rsaSpki.substr(0, m.rsaSpki.size() / 2); },
                   Rejection::kBerDecode},
        BadKeyCase{"outer_tag_not_sequence",
                   [](const BadKeyMaterial& m) { return "\x31" + m.rsaSpki.substr(1); },
                   Rejection::kBerDecode},
        BadKeyCase{"bare_rsa_public_key", [](const BadKeyMaterial& m) { return m.rsaPkcs1; },
                   Rejection::kBerDecode},
        BadKeyCase{"private_key_info", [](const BadKeyMaterial& m) { return m.rsaPkcs8; },
                   Rejection::kBerDecode},
        BadKeyCase{"ec_public_key", [](const BadKeyMaterial& m) { return m.ecSpki; },
                   Rejection::kBerDecode},
        BadKeyCase{"exponent_one", [](const BadKeyMaterial& m) { return RsaSpki(m.n, 1); },
                   Rejection::kInvalidKey},
        BadKeyCase{"even_exponent", [](const BadKeyMaterial& m) { return RsaSpki(m.n, 16); },
                   Rejection::kInvalidKey},
        BadKeyCase{"even_modulus", [](const BadKeyMaterial& m) { return RsaSpki(m.n + 1, 17); },
                   Rejection::kInvalidKey},
        BadKeyCase{"exponent_not_below_modulus",
                   [](const BadKeyMaterial& m) { return RsaSpki(m.n, m.n + 2); },
                   Rejection::kInvalidKey},
        // Compressible keys whose sealing would take seconds to hours.
        BadKeyCase{"modulus_over_16384_bits",
                   [](const BadKeyMaterial&) {
                     // 2^16385 - 1 is odd and has 16385 bits, one over the bound, so its length is
                     // what gets it refused.
                     return RsaSpki(CryptoPP::Integer::Power2(16385) - 1, 65537);
                   },
                   Rejection::kInvalidKey},
        BadKeyCase{"exponent_over_64_bits_with_a_4096_bit_modulus",
                   [](const BadKeyMaterial&) {
                     // The exponent is odd and has 65 bits, one too many beside a modulus of this
                     // size.
                     return RsaSpki(CryptoPP::Integer::Power2(4096) - 1,
                                    CryptoPP::Integer::Power2(65) - 1);
                   },
                   Rejection::kInvalidKey}),
    [](const ::testing::TestParamInfo<BadKeyCase>& info) { return std::string(info.param.name); });

// The largest keys within the bounds still load and seal.
TEST(SessionCipherPeerKeyBounds, KeysAtTheBoundsAreAccepted) {
  // The first key pairs a 16384-bit modulus with a 64-bit exponent. The second has a 3071-bit
  // exponent, which is allowed because the 64-bit limit does not apply to a 3072-bit modulus.
  const std::string atBounds[] = {
      RsaSpki(CryptoPP::Integer::Power2(16384) - 1, CryptoPP::Integer::Power2(64) - 1),
      RsaSpki(CryptoPP::Integer::Power2(3072) - 1, CryptoPP::Integer::Power2(3071) - 1),
  };
  for (const std::string& der : atBounds) {
    SessionCipher cipher;
    cipher.LoadPeerKey(der);
    // No private key goes with these made-up numbers, so the size is checked and nothing is
    // opened: 2048 bytes for the first and 384 for the second.
    EXPECT_EQ(cipher.SealKeyMaterial().size(), (cipher.PeerKey().GetModulus().BitCount() + 7) / 8);
  }
}

TEST(SessionCipherFallbackKey, SessionsWithoutAClientKeyShareOneProcessWideKey) {
  std::vector<std::unique_ptr<SessionCipher>> ciphers;
  for (int i = 0; i < 100; ++i) ciphers.push_back(std::make_unique<SessionCipher>());
  const CryptoPP::RSA::PublicKey& fallback = ciphers.front()->PeerKey();
  EXPECT_EQ(fallback.GetModulus().BitCount(), 3072u);
  EXPECT_EQ(fallback.GetPublicExponent(), CryptoPP::Integer(17));
  for (const auto& cipher : ciphers) {
    // Addresses are compared, not values, so a private copy of the same key in one session would
    // fail.
    EXPECT_EQ(&cipher->PeerKey(), &fallback);
  }

  const std::string a = ciphers[0]->SealKeyMaterial();
  const std::string b = ciphers[1]->SealKeyMaterial();
  EXPECT_EQ(a.size(), 384u);
  EXPECT_EQ(b.size(), 384u);
  EXPECT_NE(a, b);

  // Loading a client key into one session touches neither the shared key nor the others.
  ciphers[0]->LoadPeerKey(Material().rsaSpki);
  ciphers[1]->LoadPeerKey("");
  EXPECT_EQ(ciphers[0]->PeerKey().GetModulus(), Material().n);
  EXPECT_EQ(&ciphers[1]->PeerKey(), &fallback);
  // The reference was obtained through the first session, which has since switched to a client
  // key. It must still reach the unchanged shared key, so that key cannot be stored inside the
  // session.
  EXPECT_EQ(fallback.GetModulus().BitCount(), 3072u);
  EXPECT_NE(fallback.GetModulus(), Material().n);
  EXPECT_EQ(&SessionCipher().PeerKey(), &fallback);
}

}  // namespace

}  // namespace vlm::crypto
