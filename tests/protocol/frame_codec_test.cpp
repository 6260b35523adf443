/*
 * Tests the path from a command to its bytes on the wire and back. The plain form is one code byte
 * plus the body; it may become a marker, a two-byte length and an LZ4 block, may then be encrypted
 * behind a second marker, and is last escaped and closed with the delimiter. Decoding undoes these
 * steps in reverse. Ciphers are running streams, so each test must decrypt encrypted frames in the
 * order they were sealed, with a cipher that started from the same key and IV. Tables of damaged
 * blocks and frames check that errors arrive as FrameError.
 */
#include "protocol/frame_codec.hpp"

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lz4.h>

#include "crypto/session_cipher.hpp"
#include "protocol/encoding.hpp"
#include "tests/support/bytes.hpp"

namespace vlm::protocol {
namespace {

using ::testing::HasSubstr;

using test_support::Bytes;

std::string Repeated(std::size_t length, char byte) { return std::string(length, byte); }

// Long runs of a short pattern that includes both special bytes, so LZ4 shrinks it and the
// escaping still has work to do.
std::string Compressible(std::size_t length) {
  // The literal is split because a hex escape takes every hex digit that follows, so "\x7E42"
  // would not be 7E, '4', '2'. Being local and static, the pattern is built on first use, which
  // lets namespace-scope constants such as kPlain101 call this function while they are
  // initialised.
  static const std::string pattern = "player\x7E" "42\x7D;";
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) out.push_back(pattern[i % pattern.size()]);
  return out;
}

// The same length and seed give the same bytes within a build, and some tests rely on that to get
// equal bodies. The standard does not fix the distribution's algorithm, so the bytes can differ
// between standard libraries and no test should spell them out.
std::string Random(std::size_t length, std::uint32_t seed = 7) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out(length, '\0');
  for (char& c : out) c = static_cast<char>(byte(gen));
  return out;
}

// The uncompressed, unencrypted payload a command should turn into. It is one byte longer than the
// body, so a 100-byte body gives 101 bytes, the figure compressed frames declare.
std::string PlainForm(const Command& command) {
  return std::string(1, static_cast<char>(command.header() & 0xFF)) + command.body();
}

// What DecodeFrame is given: the frame's bytes without the delimiter.
std::string WithoutDelimiter(const std::string& frame) {
  EXPECT_FALSE(frame.empty());
  EXPECT_EQ(frame.back(), kDelimiter);
  EXPECT_EQ(frame.find(kDelimiter), frame.size() - 1) << "delimiter inside the frame";
  return frame.substr(0, frame.size() - 1);
}

// Turns a handmade payload into valid input for DecodeFrame, so that a test reaches the steps
// after unescaping.
std::string Wire(const std::string& payload) { return WithoutDelimiter(EscapeFrame(payload)); }

const std::string kKey = "0123456789ABCDEF";
const std::string kIv = "fedcba9876543210";

// A sender and a receiver whose incoming stream matches the sender's outgoing one, plus a third
// cipher on the same key for looking inside encrypted frames without disturbing the receiver.
class FrameCodecTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration, so the sender must stay first: the other
  // two take their key and IV from it.
  crypto::SessionCipher sender{kKey, kIv};
  crypto::SessionCipher receiver{sender.Key(), sender.Iv()};
  crypto::SessionCipher inspector{sender.Key(), sender.Iv()};

  // The unescaped payload, decrypted when it carries the encryption marker.
  std::string Inner(const std::string& frame, bool expectEncrypted) {
    // Each encrypted frame moves the inspector's stream on, so a test that looks into several must
    // pass them all, in sending order.
    const std::string payload = UnescapeFrame(WithoutDelimiter(frame));
    if (payload.empty()) return payload;
    // The marker is cast to char before comparing. Where char is signed, the stored byte is
    // negative and would not equal the unsigned constant.
    EXPECT_EQ(payload[0] == static_cast<char>(kEncryptedMarker), expectEncrypted);
    if (!expectEncrypted) return payload;
    return inspector.Decrypt(payload.substr(1));
  }
};

struct EscapeCase {
  const char* name;
  std::string payload;
  std::string escaped;  // delimiter included
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

// Each row is read both ways, so the escaped text must be the one form EscapeFrame makes and must
// also lead back to the payload.
TEST_P(EscapeTest, EscapesAndUnescapes) {
  EXPECT_EQ(EscapeFrame(GetParam().payload), GetParam().escaped);
  EXPECT_EQ(UnescapeFrame(WithoutDelimiter(GetParam().escaped)), GetParam().payload);
}

// A special byte becomes 7D followed by the byte XOR 20: 7E gives 7D 5E, and 7D gives 7D 5D. The
// values 5E, 5D and 20 are ordinary by themselves and pass through, and an empty payload is still
// a frame of one delimiter.
INSTANTIATE_TEST_SUITE_P(
    FrameCodec, EscapeTest,
    ::testing::Values(
        EscapeCase{"Empty", "", Bytes({0x7E})},
        EscapeCase{"Ordinary", "ab", Bytes({'a', 'b', 0x7E})},
        EscapeCase{"Delimiter", Bytes({0x7E}), Bytes({0x7D, 0x5E, 0x7E})},
        EscapeCase{"Escape", Bytes({0x7D}), Bytes({0x7D, 0x5D, 0x7E})},
        EscapeCase{"XoredValuesPassUnchanged", Bytes({0x5E, 0x5D, 0x20}),
                   Bytes({0x5E, 0x5D, 0x20, 0x7E})},
        EscapeCase{"Mixed", Bytes({1, 0x7E, 0x7E, 2, 0x7D, 0x7D, 3}),
                   Bytes({1, 0x7D, 0x5E, 0x7D, 0x5E, 2, 0x7D, 0x5D, 0x7D, 0x5D, 3, 0x7E})},
        EscapeCase{"SpecialAtBothEnds", Bytes({0x7D, 'x', 0x7E}),
                   Bytes({0x7D, 0x5D, 'x', 0x7D, 0x5E, 0x7E})}),
    [](const auto& info) { return std::string(info.param.name); });

// Input that EscapeFrame need not be able to produce, so this table has only the one direction.
struct UnescapeCase {
  const char* name;
  std::string frame;  // without delimiter
  std::string payload;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const UnescapeCase& c, std::ostream* os) { *os << c.name; }

class UnescapeTest : public ::testing::TestWithParam<UnescapeCase> {};

TEST_P(UnescapeTest, Unescapes) { EXPECT_EQ(UnescapeFrame(GetParam().frame), GetParam().payload); }

// Unescaping does not check which byte follows the escape: 7D 41 gives 61. The byte after an
// escape is consumed even if it is 7D itself, so 7D 7D 5D reads as an escaped 7D, giving 5D, and
// then a plain 5D. An escape with nothing behind it vanishes without an error.
INSTANTIATE_TEST_SUITE_P(
    FrameCodec, UnescapeTest,
    ::testing::Values(
        UnescapeCase{"Empty", "", ""},
        UnescapeCase{"TrailingLoneEscapeDropped", Bytes({'a', 'b', 0x7D}), "ab"},
        UnescapeCase{"OnlyLoneEscape", Bytes({0x7D}), ""},
        UnescapeCase{"AnyNextByteIsXored", Bytes({0x7D, 0x41, 0x7D, 0x00}), Bytes({0x61, 0x20})},
        UnescapeCase{"EscapedEscapeByte", Bytes({0x7D, 0x7D, 0x5D}), Bytes({0x5D, 0x5D})},
        UnescapeCase{"EscapeAfterEscapedByte", Bytes({0x7D, 0x5E, 0x7D}), Bytes({0x7E})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameCodecEscaping, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Doubling puts every value in twice and makes the value 255 be followed by 0.
  all += all;
  const std::string frame = EscapeFrame(all);
  // 7D and 7E occur twice each, so 512 bytes grow to 512 + 4 + 1 = 517.
  EXPECT_EQ(frame.size(), all.size() + 4 + 1);  // four special bytes, one more byte each
  EXPECT_EQ(UnescapeFrame(WithoutDelimiter(frame)), all);
}

// Byte at a time, as the escaping rule reads.
std::string ReferenceEscape(const std::string& payload) {
  std::string out;
  for (char c : payload) {
    if (c == kDelimiter || c == kEscape) {
      out.push_back(kEscape);
      // XOR with 20 is its own inverse, so the same operation restores the byte when unescaping.
      out.push_back(static_cast<char>(c ^ 0x20));
    } else {
      out.push_back(c);
    }
  }
  out.push_back(kDelimiter);
  return out;
}

// Special bytes at every offset of the word-wise scan, dense and sparse, next to their XORed
// values and the neighbouring codes 0x7C and 0x7F.
TEST(FrameCodecEscaping, MatchesByteWiseRuleAtEveryPosition) {
  // FD and FE are 7D and 7E with the top bit set, which a scan that ignored that bit would take
  // for special bytes.
  const std::string alphabet = Bytes({0x7D, 0x7E, 0x5D, 0x5E, 0x7C, 0x7F, 0xFD, 0xFE, 'a'});
  std::mt19937 gen(1);
  for (std::size_t length = 0; length < 40; ++length) {
    for (int round = 0; round < 50; ++round) {
      // Odd rounds pick only from the nine listed bytes. Even rounds draw from 0 to 40, where 9
      // and above become 'b', so listed bytes turn up in about 9 of 41 places.
      std::uniform_int_distribution<std::size_t> pick(0, round % 2 ? alphabet.size() - 1 : 40);
      std::string payload;
      for (std::size_t i = 0; i < length; ++i) {
        const std::size_t k = pick(gen);
        payload.push_back(k < alphabet.size() ? alphabet[k] : 'b');
      }
      ASSERT_EQ(EscapeFrame(payload), ReferenceEscape(payload)) << "length " << length;
      ASSERT_EQ(UnescapeFrame(WithoutDelimiter(EscapeFrame(payload))), payload);
    }
  }
  // One long input as well, with far more bytes than the short lengths above.
  const std::string random = Random(100000, 9);
  EXPECT_EQ(EscapeFrame(random), ReferenceEscape(random));
}

TEST(FrameCodecBlocks, RoundTripWithinTheWorstCaseSize) {
  for (const std::string& plain :
       {std::string(), std::string("x"), Compressible(5000), Random(5000), Repeated(65535, 'z')}) {
    const std::string block = CompressBlock(plain);
    // This is LZ4's documented limit for incompressible input: 5000 bytes may take at most 5000 +
    // 19 + 16 = 5035.
    EXPECT_LE(block.size(), plain.size() + plain.size() / 255 + 16);
    EXPECT_EQ(DecompressBlock(block, plain.size()), plain);
  }
  EXPECT_LT(CompressBlock(Repeated(1000, 'a')).size(), 20u);
}

// What LZ4's own one-shot compressor makes of the input, from a fresh table.
std::string DefaultBlock(const std::string& plain) {
  // A buffer of LZ4_compressBound bytes is large enough for any result, so the compressor cannot
  // fail for lack of room. It is cut to the written length afterwards.
  std::string block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(plain.size()))),
                    '\0');
  const int written = LZ4_compress_default(plain.data(), &block[0], static_cast<int>(plain.size()),
                                           static_cast<int>(block.size()));
  EXPECT_GT(written, 0);
  block.resize(static_cast<std::size_t>(written));
  return block;
}

// The codec keeps one compression state from block to block, which must not change a byte.
// One sequence of bodies of every kind, so that each starts on
// the table the ones before it left: short after long, both sides of the 4 KiB and 64 KiB
// edges where LZ4 clears it, and savings around the keep rule's edge.
TEST(FrameCodecBlocks, KeptStateGivesTheBlocksOfAFreshCompressor) {
  std::mt19937 gen(11);
  // Body lengths; the plain form is one byte longer. A body of 4095 thus gives 4096, and 65535
  // gives 65536, which no longer fits the two-byte length.
  const std::vector<std::size_t> edges = {99,   100,  101,   4094,  4095,
                                          4096, 4097, 65533, 65534, 65535};
  std::size_t kept = 0;
  std::size_t plain = 0;
  std::size_t atTheEdge = 0;
  for (int i = 0; i < 3000; ++i) {
    // Every fiftieth body takes the next edge. Over 3000 rounds that is 60 bodies, so each of the
    // ten lengths meets each of the three kinds below twice.
    const std::size_t length =
        i % 50 == 0 ? edges[static_cast<std::size_t>(i / 50) % edges.size()]
                    : std::uniform_int_distribution<std::size_t>(100, 700)(gen);
    std::string body = Random(length, static_cast<std::uint32_t>(i));
    // A copy of an earlier stretch, whose length tunes the saving, or a body that is mostly
    // one pattern.
    const int kind = i % 3;
    if (kind == 1 && length > 80) {
      // The first `copy` bytes are repeated ten bytes before the end. At the shortest length, 99,
      // and the longest copy, 40, the repeat starts at 49 and so does not overlap its source.
      const std::size_t copy = std::uniform_int_distribution<std::size_t>(0, 40)(gen);
      body.replace(length - copy - 10, copy, body, 0, copy);
    } else if (kind == 2) {
      body.replace(0, length / 2, Compressible(length / 2));
    }
    const Command command(21, body);
    const std::string plainForm = PlainForm(command);
    const std::string block = DefaultBlock(plainForm);
    // The comparison is with a compressor that has no past, so anything the kept table carried
    // over from earlier bodies would show as a difference. The loop must stay one sequence for
    // this to mean anything.
    ASSERT_EQ(CompressBlock(plainForm), block) << "body " << i << " of " << length << " bytes";
    const std::string payload = PreparePayload(command);
    // The keep rule spelled out apart from the codec: the body reaches the threshold, the block is
    // at least two bytes shorter than the plain form, and the plain form's length fits 16 bits.
    // For a plain form of 401 bytes, a block of 399 is kept and one of 400 is not.
    if (body.size() >= kCompressionThreshold && block.size() + 1 < plainForm.size() &&
        plainForm.size() <= 0xFFFF) {
      ++kept;
      ASSERT_EQ(payload, Serialize(static_cast<char>(kCompressedMarker),
                                   static_cast<std::uint16_t>(plainForm.size())) +
                             block)
          << "body " << i;
    } else {
      ++plain;
      ASSERT_EQ(payload, plainForm) << "body " << i;
    }
    // Counts bodies right at the rule, where the block is one or two bytes shorter than the plain
    // form.
    if (block.size() + 2 == plainForm.size() || block.size() + 1 == plainForm.size()) ++atTheEdge;
  }
  // Without these floors a change to the generated bodies could leave one branch, or the edge
  // itself, untested while the loop still passed.
  EXPECT_GT(kept, 500u);
  EXPECT_GT(plain, 500u);
  EXPECT_GT(atTheEdge, 10u);
}

// A block with the size it claims to decompress to, and a part of the expected error text. An
// empty message accepts any text, as every string contains it.
struct BadBlockCase {
  const char* name;
  std::string block;
  std::size_t declared;
  const char* message;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BadBlockCase& c, std::ostream* os) { *os << c.name; }

class BadBlockTest : public ::testing::TestWithParam<BadBlockCase> {};

// Only FrameError is caught. Another exception type would leave the test body and be reported as a
// failure, so the type is checked too.
TEST_P(BadBlockTest, RaisesFrameError) {
  try {
    DecompressBlock(GetParam().block, GetParam().declared);
    FAIL() << "no error for " << GetParam().name;
  } catch (const FrameError& error) {
    EXPECT_THAT(error.what(), HasSubstr(GetParam().message));
  }
}

// The plain form of command 21 with a 100-byte compressible body, 101 bytes in all. The rows below
// shift the declared size around that number.
const std::string kPlain101 = Bytes({21}) + Compressible(100);

// An output that is too small makes decompression itself fail, so declaring 100 is "malformed".
// Declaring 102 lets it finish with 101 bytes, and the size comparison raises the other message.
// In MatchBeforeStart the token asks for a match at distance 1 before any output exists. An empty
// block is an error even for size zero.
INSTANTIATE_TEST_SUITE_P(
    FrameCodec, BadBlockTest,
    ::testing::Values(
        BadBlockCase{"Empty", "", 10, "malformed"},
        BadBlockCase{"EmptyForZero", "", 0, "malformed"},
        BadBlockCase{"Garbage", Bytes({0xFF, 0xFF, 0xFF, 0xFF}), 101, "malformed"},
        BadBlockCase{"MatchBeforeStart", Bytes({0x0F, 0x01, 0x00}), 50, "malformed"},
        BadBlockCase{"Truncated", CompressBlock(kPlain101).substr(0, 6), 101, ""},
        BadBlockCase{"DeclaredLonger", CompressBlock(kPlain101), 102, "instead of the declared 102"},
        BadBlockCase{"DeclaredShorter", CompressBlock(kPlain101), 100, "malformed"},
        BadBlockCase{"DeclaredZero", CompressBlock(kPlain101), 0, "malformed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameCodecTest, PlainFrameBytes) {
  EXPECT_EQ(EncodeFrame(Command(5, Bytes({0, 0, 0, 7})), sender, false),
            Bytes({0x05, 0, 0, 0, 7, 0x7E}));
  // Escaping covers the code byte as well as the body.
  EXPECT_EQ(EncodeFrame(Command(0x7E, Bytes({0x7D})), sender, false),
            Bytes({0x7D, 0x5E, 0x7D, 0x5D, 0x7E}));
  // Only the low 8 bits of the code travel.
  EXPECT_EQ(EncodeFrame(Command(0x105, ""), sender, false), Bytes({0x05, 0x7E}));
  // -2 is FFFFFFFE in 32 bits, so FE is sent.
  EXPECT_EQ(EncodeFrame(Command(-2, ""), sender, false), Bytes({0xFE, 0x7E}));
}

TEST_F(FrameCodecTest, DecodesCodeAndBody) {
  const Command command = DecodeFrame(Bytes({0x05, 0, 0, 0, 7}), receiver);
  EXPECT_EQ(command.header(), 5);
  EXPECT_EQ(command.body(), Bytes({0, 0, 0, 7}));
  EXPECT_TRUE(command.session().expired());
}

// E0 must come back as 224. Widened through a signed char it would be -32 and match no code in the
// upper half of the byte range.
TEST_F(FrameCodecTest, CodeIsWidenedWithoutSignExtension) {
  EXPECT_EQ(DecodeFrame(Bytes({0xE0}), receiver).header(), 224);
  EXPECT_EQ(DecodeFrame(Bytes({0xFF, 1}), receiver).header(), 255);
}

TEST_F(FrameCodecTest, DecodedCommandHoldsTheSessionWeakly) {
  auto owner = std::make_shared<int>(0);
  auto session = std::shared_ptr<network::Session>(owner, nullptr);
  const Command command = DecodeFrame(Bytes({20, '{', '}'}), receiver, session);
  EXPECT_FALSE(command.session().expired());
  session.reset();
  owner.reset();
  EXPECT_TRUE(command.session().expired());
}

// The threshold counts body bytes, not the plain form, which already has 100 here. The run of
// equal letters would shrink well, so only the threshold can keep it plain.
TEST_F(FrameCodecTest, NinetyNineByteBodyIsNeverCompressed) {
  const Command command(21, Repeated(99, 'a'));
  EXPECT_EQ(EncodeFrame(command, sender, false), EscapeFrame(PlainForm(command)));
}

TEST_F(FrameCodecTest, HundredRepeatedBytesAreCompressed) {
  const Command command(21, Repeated(100, 'a'));
  const std::string payload = Inner(EncodeFrame(command, sender, false), false);
  ASSERT_GE(payload.size(), 3u);
  // The compression marker, then 0x0065 = 101: the declared length includes the code byte.
  EXPECT_EQ(payload.substr(0, 3), Bytes({0xF0, 0x00, 0x65}));
  EXPECT_EQ(payload.substr(3), CompressBlock(PlainForm(command)));
  EXPECT_EQ(DecompressBlock(payload.substr(3), 101), PlainForm(command));
}

// Well above the threshold, so what decides here is that LZ4 finds no saving in random bytes.
TEST_F(FrameCodecTest, RandomBodyStaysPlain) {
  const Command command(21, Random(5000));
  EXPECT_EQ(EncodeFrame(command, sender, false), EscapeFrame(PlainForm(command)));
}

// Bodies at the edge of the keep rule: random bytes that LZ4 cannot shrink around one repeat of
// their first `match` bytes, whose length tunes the saving byte by byte.
TEST_F(FrameCodecTest, CompressionIsKeptOnlyWhenTheBlockIsTwoBytesShorter) {
  // Head and tail alone make 140 bytes, so every body passes the threshold and only the size of
  // the block decides.
  const std::string head = Random(120, 3);
  const std::string tail = Random(20, 4);
  bool sawBoundary = false;
  bool sawGain = false;
  for (std::size_t match = 0; match < 32; ++match) {
    const Command command(21, head + head.substr(0, match) + tail);
    const std::string plain = PlainForm(command);
    const std::size_t block = CompressBlock(plain).size();
    // Blocks with any other saving are left to the other tests.
    if (block + 1 != plain.size() && block + 2 != plain.size()) continue;
    const std::string payload = Inner(EncodeFrame(command, sender, false), false);
    if (block + 1 == plain.size()) {
      sawBoundary = true;
      EXPECT_EQ(payload, plain) << "match " << match;
    } else {
      sawGain = true;
      ASSERT_FALSE(payload.empty());
      EXPECT_EQ(payload[0], static_cast<char>(kCompressedMarker)) << "match " << match;
      // Marker and length take three bytes and the block is two shorter than the plain form, so
      // the smallest accepted saving gives a payload one byte longer than the plain form. The rule
      // compares block sizes and does not count the whole prefix.
      EXPECT_EQ(payload.size(), plain.size() + 1) << "match " << match;
    }
  }
  // Both sides must have come up, or the loop would have passed without checking anything.
  EXPECT_TRUE(sawBoundary);
  EXPECT_TRUE(sawGain);
}

TEST_F(FrameCodecTest, EncryptedFrameStartsWithClearMarker) {
  const Command command(5, Bytes({0, 0, 0, 7}));
  const std::string payload = UnescapeFrame(WithoutDelimiter(EncodeFrame(command, sender, true)));
  // One marker byte plus five encrypted ones: encryption keeps the length of the plain form, with
  // no padding.
  ASSERT_EQ(payload.size(), 6u);
  EXPECT_EQ(payload[0], static_cast<char>(kEncryptedMarker));
  EXPECT_NE(payload.substr(1), PlainForm(command));
  // The inspector stands at the start of the stream, as the sender did, so it can read this first
  // frame.
  EXPECT_EQ(inspector.Decrypt(payload.substr(1)), PlainForm(command));
}

// The receiving side decrypts on the marker alone; its own sending flag plays no part.
TEST_F(FrameCodecTest, EncryptedAndPlainFramesInterleave) {
  // Entries 4 and 6 are equal, because Random uses the same default seed for both. Clear frames
  // stand between encrypted ones to show that they leave both streams where they were.
  const std::vector<std::pair<Command, bool>> sent = {
      {Command(3, ""), false},
      {Command(18, Serialize(std::string("stage"))), true},
      {Command(13, Bytes({0, 0, 0, 3, 0, 0, 0, 7})), false},
      {Command(21, Compressible(3000)), true},
      {Command(6, Random(12)), true},
      {Command(11, Random(700)), false},
      {Command(6, Random(12)), true},
  };
  std::vector<std::string> frames;
  for (const auto& [command, encrypt] : sent) frames.push_back(EncodeFrame(command, sender, encrypt));
  // One stream across frames, no per-frame IV: the same command encrypts differently later.
  EXPECT_NE(frames[4], frames[6]);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // Frames are decoded in sending order, which the shared stream requires. The marker in each
    // frame tells the receiver whether to decrypt.
    const Command decoded = DecodeFrame(WithoutDelimiter(frames[i]), receiver);
    EXPECT_EQ(decoded.header(), sent[i].first.header()) << "frame " << i;
    EXPECT_EQ(decoded.body(), sent[i].first.body()) << "frame " << i;
  }
}

// A fan-out prepares once and seals per receiver, each with its own stream.
TEST_F(FrameCodecTest, PreparedPayloadSealsForSeveralReceivers) {
  // One body that compresses, one long enough to be tried but random, and one below the threshold.
  for (const Command& command :
       {Command(21, Compressible(2000)), Command(21, Random(300)), Command(6, Random(12))}) {
    const std::string prepared = PreparePayload(command);
    crypto::SessionCipher other(Random(16, 5), Random(16, 6));
    crypto::SessionCipher otherReceiver(other.Key(), other.Iv());
    const std::string first = SealFrame(prepared, sender, true);
    const std::string second = SealFrame(prepared, other, true);
    EXPECT_NE(first, second);
    // Sealing in clear must not move the sender's stream. If it did, the receiver would lose step
    // and the next command in this loop would not decode.
    EXPECT_EQ(SealFrame(prepared, sender, false), EncodeFrame(command, sender, false));
    for (auto [frame, cipher] :
         {std::pair<const std::string*, crypto::SessionCipher*>{&first, &receiver},
          {&second, &otherReceiver}}) {
      const Command decoded = DecodeFrame(WithoutDelimiter(*frame), *cipher);
      EXPECT_EQ(decoded.header(), command.header());
      // Comparing inside EXPECT_TRUE keeps a long binary body out of the failure message.
      EXPECT_TRUE(decoded.body() == command.body());
    }
  }
}

// A session's output buffer takes frame after frame; each lands behind what is there,
// escaped in place exactly as EscapeFrame escapes the sealed payload.
TEST_F(FrameCodecTest, AppendedFramesEqualSeparatelyEscapedOnes) {
  // As characters, '~' is the delimiter 7E and '}' is the escape 7D. The list puts them alone, at
  // either end and in long runs that double in size when escaped.
  const std::vector<std::string> payloads = {
      "", "plain", "~", "}", "~}~}", "~middle}", "ends in ~", std::string(32, '~'),
      std::string(33, '}'), Random(300, 11), Random(5000, 12)};
  for (const bool encrypt : {false, true}) {
    // Both ciphers start afresh for each mode and take the same payloads in the same order, so
    // their streams stay in step.
    crypto::SessionCipher appending(kKey, kIv);
    crypto::SessionCipher twin(kKey, kIv);
    // The buffer already ends in a delimiter, which must stay as it is: only appended bytes may be
    // escaped.
    std::string out = "ab~";
    std::string expected = out;
    for (const std::string& payload : payloads) {
      AppendSealedFrame(out, payload, appending, encrypt);
      expected += EscapeFrame(encrypt ? static_cast<char>(kEncryptedMarker) + twin.Encrypt(payload)
                                      : payload);
      ASSERT_EQ(out, expected) << "payload of " << payload.size() << " bytes, encrypt " << encrypt;
    }
  }
}

// Sealed together, each receiver's frame is what sealing it alone gives, whatever its output
// already holds and wherever its stream stands; batches of more than one encryption step too.
TEST_F(FrameCodecTest, FramesSealedTogetherEqualFramesSealedOneByOne) {
  const std::vector<std::string> payloads = {"", "~", Random(17, 3), std::string(40, '}'),
                                             Random(100, 4), Random(1000, 5)};
  // One receiver alone, then eight, then a number that is not a multiple of eight.
  for (const std::size_t receivers : {1, 8, 11}) {
    std::vector<std::unique_ptr<crypto::SessionCipher>> together;
    std::vector<std::unique_ptr<crypto::SessionCipher>> alone;
    std::vector<std::string> outs;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < receivers; ++i) {
      const std::string key = Random(16, 100 + i);
      const std::string iv = Random(16, 200 + i);
      // Each receiver gets two ciphers with the same key and IV, one for the joint call and one
      // for the single calls it is compared with.
      together.push_back(std::make_unique<crypto::SessionCipher>(key, iv));
      alone.push_back(std::make_unique<crypto::SessionCipher>(key, iv));
      // Streams a different number of bytes into their blocks, outputs of different lengths.
      outs.push_back(SealFrame(Random(i * 5, 300 + i), *together[i], true));
      expected.push_back(SealFrame(Random(i * 5, 300 + i), *alone[i], true));
    }
    std::vector<std::string*> outPointers;
    std::vector<crypto::SessionCipher*> cipherPointers;
    for (std::size_t i = 0; i < receivers; ++i) {
      // Position i in both arrays means the same receiver. The strings are addressed directly, so
      // `outs` must not grow from here on.
      outPointers.push_back(&outs[i]);
      cipherPointers.push_back(together[i].get());
    }
    // The ciphers and outputs live across the payloads, so every later payload starts at the
    // stream position the earlier ones left.
    for (const std::string& payload : payloads) {
      AppendSealedFrames(outPointers.data(), cipherPointers.data(), receivers, payload);
      for (std::size_t i = 0; i < receivers; ++i) {
        AppendSealedFrame(expected[i], payload, *alone[i], true);
        ASSERT_EQ(outs[i], expected[i]) << "receiver " << i << " of " << receivers
                                        << ", payload of " << payload.size() << " bytes";
      }
    }
  }
}

// Payloads chosen so that the ciphertext is given (the plaintext of a ciphertext is what a
// twin stream decrypts it to): special bytes at every offset of the sixteen-byte steps, runs
// of them, every byte value, on both sides of the length where the lanes move to the heap.
TEST_F(FrameCodecTest, FramesSealedTogetherEscapeEveryCiphertextByte) {
  const std::string alphabet = Bytes({0x7D, 0x7E, 0x5D, 0x5E, 0x7C, 0x7F, 0xFD, 0xFE, 'a'});
  std::vector<std::string> ciphertexts;
  std::mt19937 gen(3);
  for (std::size_t length = 0; length < 70; ++length) {
    for (int round = 0; round < 6; ++round) {
      // Dense in odd rounds and sparse in even ones, with the same pick as in the byte-wise
      // escaping test.
      std::uniform_int_distribution<std::size_t> pick(0, round % 2 ? alphabet.size() - 1 : 40);
      std::string ciphertext;
      for (std::size_t i = 0; i < length; ++i) {
        const std::size_t k = pick(gen);
        ciphertext.push_back(k < alphabet.size() ? alphabet[k] : 'b');
      }
      ciphertexts.push_back(ciphertext);
    }
  }
  std::string every;
  // 512 steps run through all 256 byte values twice, as the cast keeps the low eight bits.
  for (int i = 0; i < 512; ++i) every.push_back(static_cast<char>(i));
  ciphertexts.push_back(every);
  // Neighbouring lengths and extremes: 513 bytes with a delimiter last, 512 with an escape last,
  // and runs in which every byte is special, so 512 bytes of ciphertext become 1024 on the wire.
  ciphertexts.push_back(every + "\x7E");
  ciphertexts.push_back(std::string(600, kEscape));
  ciphertexts.push_back(Repeated(511, 'x') + "\x7D");
  ciphertexts.push_back(Repeated(512, kDelimiter));

  constexpr std::size_t kReceivers = 9;
  crypto::SessionCipher twin{kKey, kIv};
  std::vector<std::unique_ptr<crypto::SessionCipher>> ciphers;
  std::vector<std::string> outs(kReceivers, "queued");
  std::vector<std::string*> outPointers;
  std::vector<crypto::SessionCipher*> cipherPointers;
  for (std::size_t i = 0; i < kReceivers; ++i) {
    // All nine share one key and IV with the twin, so a single expected string serves every
    // receiver.
    ciphers.push_back(std::make_unique<crypto::SessionCipher>(kKey, kIv));
    outPointers.push_back(&outs[i]);
    cipherPointers.push_back(ciphers[i].get());
  }
  std::string expected = "queued";
  for (const std::string& ciphertext : ciphertexts) {
    // Decrypt must run exactly once for each ciphertext, in this order. It moves the twin's stream
    // on by the same bytes that the receivers' ciphers then encrypt.
    AppendSealedFrames(outPointers.data(), cipherPointers.data(), kReceivers,
                       twin.Decrypt(ciphertext));
    // The encryption marker is not a special byte, so it goes in front unescaped.
    expected += static_cast<char>(kEncryptedMarker) + ReferenceEscape(ciphertext);
    for (std::size_t i = 0; i < kReceivers; ++i) {
      ASSERT_EQ(outs[i], expected) << "receiver " << i << ", ciphertext of "
                                   << ciphertext.size() << " bytes";
    }
  }
}

struct BadFrameCase {
  const char* name;
  std::string frame;  // as received, without delimiter
  const char* message;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BadFrameCase& c, std::ostream* os) { *os << c.name; }

// Takes the receiver from the shared fixture. WithParamInterface adds the parameter alone, whereas
// TestWithParam would bring in a second ::testing::Test base.
class BadFrameTest : public FrameCodecTest, public ::testing::WithParamInterface<BadFrameCase> {};

TEST_P(BadFrameTest, RaisesFrameError) {
  try {
    DecodeFrame(GetParam().frame, receiver);
    FAIL() << "no error for " << GetParam().name;
  } catch (const FrameError& error) {
    EXPECT_THAT(error.what(), HasSubstr(GetParam().message));
  }
}

// The declared length is free to disagree with the block, which is how the rows below build frames
// that lie about their size.
std::string CompressedPayload(std::uint16_t declared, const std::string& block) {
  return Serialize(static_cast<char>(kCompressedMarker), declared) + block;
}

// LoneEscape skips Wire, which would turn 7D into a valid pair. The rows follow the decoder's
// steps: nothing left after unescaping, nothing behind the encryption marker, a cut length field,
// a bad block. In the last row the block is valid and matches its length of zero, so the error
// comes only when no code byte is found.
INSTANTIATE_TEST_SUITE_P(
    FrameCodec, BadFrameTest,
    ::testing::Values(
        BadFrameCase{"LoneEscape", Bytes({0x7D}), "unescapes to nothing"},
        BadFrameCase{"OnlyEncryptedMarker", Wire(Bytes({0xF1})), "no command code"},
        BadFrameCase{"OnlyCompressedMarker", Wire(Bytes({0xF0})), "too short"},
        BadFrameCase{"LengthCutShort", Wire(Bytes({0xF0, 0x00})), "too short"},
        BadFrameCase{"NoBlock", Wire(Bytes({0xF0, 0x00, 0x05})), "malformed"},
        BadFrameCase{"GarbageBlock", Wire(Bytes({0xF0, 0x00, 0x65, 0xFF, 0xFF, 0xFF, 0xFF})),
                     "malformed"},
        BadFrameCase{"BlockShorterThanDeclared",
                     Wire(CompressedPayload(102, CompressBlock(kPlain101))), "instead of"},
        BadFrameCase{"BlockLongerThanDeclared",
                     Wire(CompressedPayload(100, CompressBlock(kPlain101))), "malformed"},
        BadFrameCase{"TruncatedBlock",
                     Wire(CompressedPayload(101, CompressBlock(kPlain101).substr(0, 8))), ""},
        BadFrameCase{"DecompressesToNothing", Wire(CompressedPayload(0, CompressBlock(""))),
                     "no command code"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameCodecTest, MalformedBlockInsideEncryptedFrameRaises) {
  const std::string inner = Bytes({0xF0, 0x00, 0x65, 0xFF, 0xFF, 0xFF, 0xFF});
  // The sender encrypts the bad payload with the stream the receiver expects, so decryption gives
  // back exactly these bytes and the error stems from the block within.
  const std::string frame = Wire(Bytes({0xF1}) + sender.Encrypt(inner));
  EXPECT_THROW(DecodeFrame(frame, receiver), FrameError);
}

enum class BodyKind { kCompressible, kRandom };

void PrintTo(BodyKind kind, std::ostream* os) {
  *os << (kind == BodyKind::kCompressible ? "compressible" : "random");
}

class RoundTripTest : public FrameCodecTest,
                      public ::testing::WithParamInterface<std::tuple<std::size_t, BodyKind, bool>> {
};

// Looks at the frame twice: first with the inspector, to see which form was chosen, then with the
// receiver, to get the command back. Using one cipher for both would put its stream out of step.
TEST_P(RoundTripTest, DecodesToTheSameCommandInTheExpectedForm) {
  const auto [length, kind, encrypt] = GetParam();
  const Command command(21, kind == BodyKind::kCompressible ? Compressible(length)
                                                            : Random(length, 11));
  const std::string plain = PlainForm(command);
  // Compression is tried from 100 body bytes while the plain form's length fits 16 bits, and
  // only compressible bodies gain from it.
  const bool compressed =
      kind == BodyKind::kCompressible && length >= 100 && plain.size() <= 0xFFFF;

  const std::string frame = EncodeFrame(command, sender, encrypt);
  const std::string inner = Inner(frame, encrypt);
  if (compressed) {
    ASSERT_GE(inner.size(), 3u);
    char marker = 0;
    std::uint16_t declared = 0;
    // Reads the three prefix bytes and ignores the block behind them.
    Deserialize(inner, marker, declared);
    EXPECT_EQ(marker, static_cast<char>(kCompressedMarker));
    EXPECT_EQ(std::size_t{declared}, plain.size());
    // What follows the prefix is the block, and it must obey the keep rule of at least two bytes
    // saved.
    EXPECT_LT(inner.size() - 3 + 1, plain.size());
    EXPECT_EQ(DecompressBlock(inner.substr(3), plain.size()), plain);
  } else {
    EXPECT_EQ(inner, plain);
  }

  const Command decoded = DecodeFrame(WithoutDelimiter(frame), receiver);
  EXPECT_EQ(decoded.header(), 21);
  EXPECT_EQ(decoded.body().size(), command.body().size());
  EXPECT_TRUE(decoded.body() == command.body());
}

// Eleven lengths, two kinds and two modes make 44 cases. At the upper edge a 65534-byte body has a
// plain form of 65535 bytes, the last that the length field can declare, while a body of 65535
// already travels uncompressed.
INSTANTIATE_TEST_SUITE_P(
    FrameCodec, RoundTripTest,
    ::testing::Combine(::testing::Values<std::size_t>(0, 1, 99, 100, 101, 1000, 65533, 65534,
                                                      65535, 65536, 70000),
                       ::testing::Values(BodyKind::kCompressible, BodyKind::kRandom),
                       ::testing::Bool()),
    [](const auto& info) {
      // GoogleTest wants unique names of letters and digits, for example 100CompressibleClear.
      return std::to_string(std::get<0>(info.param)) +
             (std::get<1>(info.param) == BodyKind::kCompressible ? "Compressible" : "Random") +
             (std::get<2>(info.param) ? "Encrypted" : "Clear");
    });

}  // namespace
}  // namespace vlm::protocol
