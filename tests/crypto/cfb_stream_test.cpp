#include "crypto/cfb_stream.hpp"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vlm::crypto {

namespace {

using Engine = CfbStream::Engine;
using Reference = CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption;
using ReferenceDecryption = CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption;

// 15, 16 and 17 sit around the 16-byte AES block; 100 ends 4 bytes into a block and 1000 ends 8
// bytes in.
const std::vector<std::size_t> kLengths = {0, 1, 15, 16, 17, 100, 1000};

std::string RandomBytes(std::mt19937& random, std::size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

std::uint8_t* Data(std::string& s) { return reinterpret_cast<std::uint8_t*>(s.data()); }
const std::uint8_t* Data(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// One key and IV, keyed into our stream and into Crypto++'s mode object.
struct Keyed {
  Keyed(std::mt19937& random, Engine engine)
      : key(RandomBytes(random, 16)),
        iv(RandomBytes(random, 16)),
        stream(Data(key), Data(iv), engine) {
    reference.SetKeyWithIV(Data(key), key.size(), Data(iv), iv.size());
  }
  // Works in place on its own copy, so the caller's plaintext stays intact, and moves the
  // reference on by that many bytes.
  std::string ReferenceEncrypt(std::string bytes) {
    reference.ProcessData(Data(bytes), Data(bytes), bytes.size());
    return bytes;
  }
  std::string Encrypt(std::string bytes) {
    stream.Encrypt(Data(bytes), bytes.size());
    return bytes;
  }

  // key and iv must stay declared ahead of stream: members are initialised in declaration order,
  // and the stream's constructor reads both.
  std::string key;
  std::string iv;
  CfbStream stream;
  Reference reference;
};

std::string EngineName(const testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::kAesNi ? "aesni" : "portable";
}

class CfbStreamTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so it does not build a stream on an engine
    // the machine lacks.
    if (!CfbStream::Available(GetParam())) GTEST_SKIP() << "no AES instructions here";
  }
  // The seed is fixed and each test gets a new fixture, so a failing segmentation comes back when
  // the test runs alone.
  std::mt19937 random_{20261224};
};

TEST_P(CfbStreamTest, MatchesCryptoppHoweverTheStreamIsCutIntoCalls) {
  for (const std::size_t length : kLengths) {
    for (int cut = 0; cut < 20; ++cut) {
      SCOPED_TRACE("length " + std::to_string(length) + ", segmentation " + std::to_string(cut));
      Keyed keyed(random_, GetParam());
      const std::string plain = RandomBytes(random_, length);
      std::string ours;
      // A piece of 0 leaves the position unchanged and the loop draws again; the min keeps the
      // last piece within the length.
      for (std::size_t at = 0; at < length;) {
        // Pieces from 0 bytes to a few blocks, so calls end anywhere within a block.
        const std::size_t piece = std::min<std::size_t>(random_() % 40, length - at);
        ours += keyed.Encrypt(plain.substr(at, piece));
        at += piece;
      }
      EXPECT_EQ(ours, keyed.ReferenceEncrypt(plain));
    }
  }
}

// Calls of up to several blocks, so that decryption's four-block steps meet every position
// within a block and calls that end inside one.
TEST_P(CfbStreamTest, DecryptsAsCryptoppHoweverTheStreamIsCutIntoCalls) {
  // 63, 64 and 65 surround one four-block step; 4099 is 256 blocks and 3 bytes.
  for (const std::size_t length : {0, 1, 15, 16, 17, 63, 64, 65, 100, 1000, 4099}) {
    for (int cut = 0; cut < 20; ++cut) {
      SCOPED_TRACE("length " + std::to_string(length) + ", segmentation " + std::to_string(cut));
      const std::string key = RandomBytes(random_, 16);
      const std::string iv = RandomBytes(random_, 16);
      CfbStream stream(Data(key), Data(iv), GetParam());
      ReferenceDecryption reference;
      reference.SetKeyWithIV(Data(key), key.size(), Data(iv), iv.size());
      // CFB decryption accepts any bytes, so random data can serve as ciphertext without being
      // encrypted first.
      const std::string ciphertext = RandomBytes(random_, length);
      std::string ours;
      for (std::size_t at = 0; at < length;) {
        const std::size_t piece = std::min<std::size_t>(random_() % 150, length - at);
        std::string bytes = ciphertext.substr(at, piece);
        stream.Decrypt(Data(bytes), bytes.size());
        ours += bytes;
        at += piece;
      }
      std::string expected = ciphertext;
      reference.ProcessData(Data(expected), Data(expected), expected.size());
      EXPECT_EQ(ours, expected);
    }
  }
}

// Lanes start at different places within their blocks, and a stream goes on serially after
// being advanced side by side, and side by side again.
TEST_P(CfbStreamTest, SideBySideMatchesEachStreamOnItsOwn) {
  for (std::size_t lanes = 1; lanes <= 2 * CfbStream::kLanes + 1; ++lanes) {
    for (const std::size_t length : kLengths) {
      SCOPED_TRACE(std::to_string(lanes) + " lanes, length " + std::to_string(length));
      // The streams list points into these objects; holding each by unique_ptr keeps its address
      // fixed while the vector grows.
      std::vector<std::unique_ptr<Keyed>> keyed;
      std::vector<CfbStream*> streams;
      for (std::size_t l = 0; l < lanes; ++l) {
        keyed.push_back(std::make_unique<Keyed>(random_, GetParam()));
        // Lane 1 starts 7 bytes into a block, lane 2 at 14, and lane 3 after 21 bytes, which is 5
        // into its second block.
        const std::string lead = RandomBytes(random_, (l * 7) % 37);
        ASSERT_EQ(keyed[l]->Encrypt(lead), keyed[l]->ReferenceEncrypt(lead));
        streams.push_back(&keyed[l]->stream);
      }
      for (int pass = 0; pass < 2; ++pass) {
        const std::string plain = RandomBytes(random_, length + pass * 5);
        // Sized in full before the pointers are taken, because the call writes through them and a
        // later resize could move the bytes.
        std::vector<std::string> outputs(lanes, std::string(plain.size(), '\0'));
        std::vector<std::uint8_t*> outputPointers;
        for (std::string& output : outputs) outputPointers.push_back(Data(output));
        CfbStream::EncryptSideBySide(streams.data(), outputPointers.data(), lanes, Data(plain),
                                     plain.size());
        for (std::size_t l = 0; l < lanes; ++l) {
          EXPECT_EQ(outputs[l], keyed[l]->ReferenceEncrypt(plain)) << "lane " << l;
        }
      }
      // A last 21 bytes through each stream alone show that the shared calls left its state level
      // with the reference.
      for (std::size_t l = 0; l < lanes; ++l) {
        const std::string tail = RandomBytes(random_, 21);
        EXPECT_EQ(keyed[l]->Encrypt(tail), keyed[l]->ReferenceEncrypt(tail)) << "lane " << l;
      }
    }
  }
}

TEST_P(CfbStreamTest, SideBySideTakesStreamsOfBothEnginesInOneCall) {
  if (!CfbStream::Available(Engine::kAesNi)) GTEST_SKIP() << "no AES instructions here";
  std::vector<std::unique_ptr<Keyed>> keyed;
  std::vector<CfbStream*> streams;
  for (std::size_t l = 0; l < 11; ++l) {
    // Lanes 0, 3, 6 and 9 are portable and the other seven use the tested engine, so under kAesNi
    // one call mixes both.
    keyed.push_back(std::make_unique<Keyed>(random_, l % 3 == 0 ? Engine::kPortable : GetParam()));
    streams.push_back(&keyed[l]->stream);
  }
  const std::string plain = RandomBytes(random_, 100);
  std::vector<std::string> outputs(streams.size(), std::string(plain.size(), '\0'));
  std::vector<std::uint8_t*> outputPointers;
  for (std::string& output : outputs) outputPointers.push_back(Data(output));
  CfbStream::EncryptSideBySide(streams.data(), outputPointers.data(), streams.size(), Data(plain),
                               plain.size());
  for (std::size_t l = 0; l < streams.size(); ++l) {
    EXPECT_EQ(outputs[l], keyed[l]->ReferenceEncrypt(plain)) << "lane " << l;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, CfbStreamTest, testing::Values(Engine::kAesNi, Engine::kPortable),
                         EngineName);

}  // namespace

}  // namespace vlm::crypto
