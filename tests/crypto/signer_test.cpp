/*
 * Checks the server's signing key and its RSA-PSS signatures, with an outside verifier as the
 * judge. The fixture holds one Signer for a suite; the parameterised tests sign a message twice,
 * write key, message and signatures to files, and compare the verifier's printed verdicts.
 */
#include "crypto/signer.hpp"

#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include <cryptopp/filters.h>

#include "tests/crypto/crypto_test_support.hpp"

namespace vlm::crypto {

namespace {

using crypto_test::RandomBytes;
using crypto_test::RunCrosscheck;
using crypto_test::TempDir;

class SignerTest : public ::testing::Test {
 protected:
  // Key generation is the slow part; one server key serves every test of the suite.
  static void SetUpTestSuite() { signer_ = std::make_unique<Signer>(); }
  // GoogleTest runs this pair for SignerTest and again for the derived SignerSignTest, so the
  // pointer is cleared and refilled between the two suites.
  static void TearDownTestSuite() { signer_.reset(); }

  static std::string PublicKeyDer() {
    std::string der;
    CryptoPP::StringSink sink(der);
    signer_->PublicKey().DEREncode(sink);
    return der;
  }

  // Static because GoogleTest constructs a new fixture object for each test.
  static std::unique_ptr<Signer> signer_;
};

std::unique_ptr<Signer> SignerTest::signer_;

TEST_F(SignerTest, ServerKeyIs3072BitsWithExponent17) {
  EXPECT_EQ(signer_->PublicKey().GetModulus().BitCount(), 3072u);
  EXPECT_EQ(signer_->PublicKey().GetPublicExponent(), CryptoPP::Integer(17));
}

TEST_F(SignerTest, EachServerStartMakesANewKey) {
  const Signer other;
  EXPECT_NE(other.PublicKey().GetModulus(), signer_->PublicKey().GetModulus());
}

struct SignCase {
  const char* name;
  std::string message;
};

void PrintTo(const SignCase& c, std::ostream* os) { *os << c.name; }

// Adds parameters to the existing fixture, which keeps the shared signer available.
class SignerSignTest : public SignerTest, public ::testing::WithParamInterface<SignCase> {};

// Verified by OpenSSL as RSASSA-PSS with SHA-1, MGF1(SHA-1) and exactly 20 bytes of salt.
TEST_P(SignerSignTest, SignaturesVerifyAsPssSha1AndDifferEachTime) {
  const std::string& message = GetParam().message;
  const std::string first = signer_->Sign(message);
  const std::string second = signer_->Sign(message);
  ASSERT_EQ(first.size(), 384u);
  ASSERT_EQ(second.size(), 384u);
  EXPECT_NE(first, second) << "the salt must be random";

  std::string tampered = first;
  // Flipping one bit keeps the length right, so the refusal must come from the signature check
  // itself.
  tampered.back() = static_cast<char>(tampered.back() ^ 1);

  const TempDir dir;
  const std::string pub = dir.Write("server.spki", PublicKeyDer());
  const std::string msg = dir.Write("message", message);
  const auto result = RunCrosscheck({"pss-verify", pub, msg, dir.Write("first", first),
                                     dir.Write("second", second), dir.Write("tampered", tampered)});
  // A bad signature still exits with 0; the verdicts are in the output, in argument order.
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "valid\nvalid\ninvalid\n");

  // Reuses the stored first signature with a message one byte longer.
  const auto otherMessage =
      RunCrosscheck({"pss-verify", pub, dir.Write("other", message + "x"), dir.File("first")});
  ASSERT_EQ(otherMessage.status, 0);
  EXPECT_EQ(otherMessage.out, "invalid\n");
}

// The zero byte is built with an explicit length, since a "\0" literal would convert to an empty
// string.
INSTANTIATE_TEST_SUITE_P(
    Messages, SignerSignTest,
    ::testing::Values(SignCase{"empty", ""}, SignCase{"one_zero_byte", std::string(1, '\0')},
                      SignCase{"sealed_key_material_size", RandomBytes(384)},
                      SignCase{"larger_than_hash_block_many_times", RandomBytes(100000)}),
    [](const ::testing::TestParamInfo<SignCase>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace vlm::crypto
