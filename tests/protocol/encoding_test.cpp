/*
 * Pins the byte format of the encoding helpers: big-endian integers, and strings behind a
 * four-byte length. Serialize joins its arguments in order, and Deserialize fills its output
 * arguments in the same order and returns how many bytes it used. The Decode functions instead
 * remove what they read from the buffer they are given, so their calls must follow the layout. The
 * later tables fix what happens when the input ends too early.
 */
#include "protocol/encoding.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bytes.hpp"

namespace vlm::protocol {
namespace {

using test_support::Bytes;

// The row already holds the result of Serialize, so the test body only compares and one table can
// mix calls with different argument types.
struct SerializeCase {
  const char* name;
  std::string encoded;
  std::string expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SerializeCase& c, std::ostream* os) { *os << c.name; }

class SerializeTest : public ::testing::TestWithParam<SerializeCase> {};

TEST_P(SerializeTest, GivesTheBigEndianBytes) {
  EXPECT_EQ(GetParam().encoded, GetParam().expected);
}

// Values are written back to back with no padding or type tags. StateNotice therefore takes 4 + 2
// + 2 + 2 + 1 + 1 = 12 bytes, and CompressedPrefix puts 101 into two bytes as 00 65. A NUL inside
// a string counts towards its length like any other byte, and no arguments at all give an empty
// string.
INSTANTIATE_TEST_SUITE_P(
    Encoding, SerializeTest,
    ::testing::Values(
        SerializeCase{"Int32One", Serialize(std::int32_t{1}), Bytes({0, 0, 0, 1})},
        SerializeCase{"Int32MinusOne", Serialize(std::int32_t{-1}), Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
        SerializeCase{"Uint32High", Serialize(std::uint32_t{0x89ABCDEF}),
                      Bytes({0x89, 0xAB, 0xCD, 0xEF})},
        SerializeCase{"Uint16", Serialize(std::uint16_t{0x1234}), Bytes({0x12, 0x34})},
        SerializeCase{"Int16MinusTwo", Serialize(std::int16_t{-2}), Bytes({0xFF, 0xFE})},
        SerializeCase{"Char", Serialize(static_cast<char>(0xF0)), Bytes({0xF0})},
        SerializeCase{"String", Serialize(std::string("abc")), Bytes({0, 0, 0, 3, 'a', 'b', 'c'})},
        SerializeCase{"EmptyString", Serialize(std::string()), Bytes({0, 0, 0, 0})},
        SerializeCase{"StringWithNul", Serialize(std::string("a\0b", 3)),
                      Bytes({0, 0, 0, 3, 'a', 0, 'b'})},
        SerializeCase{"StateNotice",
                      Serialize(std::int32_t{7}, std::int16_t{-1}, std::int16_t{2}, std::int16_t{3},
                                char{4}, char{5}),
                      Bytes({0, 0, 0, 7, 0xFF, 0xFF, 0, 2, 0, 3, 4, 5})},
        SerializeCase{"CompressedPrefix", Serialize(static_cast<char>(0xF0), std::uint16_t{101}),
                      Bytes({0xF0, 0x00, 0x65})},
        SerializeCase{"TwoStrings", Serialize(std::string("h"), std::string("")),
                      Bytes({0, 0, 0, 1, 'h', 0, 0, 0, 0})},
        SerializeCase{"Nothing", Serialize(), std::string()}),
    [](const auto& info) { return std::string(info.param.name); });

// EncodeU8 yields one bare byte, while EncodeString adds the length, just as Serialize does for a
// string.
TEST(EncodingPrimitives, EncodersMatchSerialize) {
  EXPECT_EQ(EncodeU8('x'), "x");
  EXPECT_EQ(EncodeU16(0xFFFE), Bytes({0xFF, 0xFE}));
  EXPECT_EQ(EncodeU32(0x01020304), Bytes({1, 2, 3, 4}));
  EXPECT_EQ(EncodeString("abc"), Serialize(std::string("abc")));
}

// The order of the calls matters, as each one starts where the last stopped. FF FE goes first,
// then FF FF FF FE, then 7A, then length 2 with "hi", which leaves just 99.
TEST(EncodingPrimitives, DecodersTakeTheirBytesOffTheFront) {
  std::string buffer = Bytes({0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFE, 0x7A, 0, 0, 0, 2, 'h', 'i', 0x99});
  EXPECT_EQ(DecodeU16(buffer), 65534);
  EXPECT_EQ(DecodeU32(buffer), -2);
  EXPECT_EQ(DecodeU8(buffer), 0x7A);
  EXPECT_EQ(DecodeString(buffer), "hi");
  EXPECT_EQ(buffer, Bytes({0x99}));
}

// The type of the output argument decides the sign: FF FE is -2 here, but 65534 through DecodeU16
// above.
TEST(EncodingPrimitives, SignedSixteenBitReadsTheSameBits) {
  std::int16_t value = 0;
  EXPECT_EQ(Deserialize(Bytes({0xFF, 0xFE}), value), 2u);
  EXPECT_EQ(value, -2);
}

// Deserialize reports its progress through the return value, 4 + 4 = 8 of the ten bytes here, so a
// caller can find the remaining AA BB at that offset.
TEST(Deserialize, TwoIntegersLeaveThePayloadAndIgnoreTheRest) {
  const std::string payload = Bytes({0, 0, 0, 5, 0, 0, 0, 9, 0xAA, 0xBB});
  std::int32_t a = 0;
  std::int32_t b = 0;
  EXPECT_EQ(Deserialize(payload, a, b), 8u);
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 9);
  EXPECT_EQ(payload, Bytes({0, 0, 0, 5, 0, 0, 0, 9, 0xAA, 0xBB}));
}

// The preset "junk" shows that an empty string on the wire overwrites the argument instead of
// leaving it alone. The length still costs four bytes, so 4 + 2 + 2 = 8.
TEST(Deserialize, EmptyStringThenTwoShorts) {
  std::string key = "junk";
  std::uint16_t version = 0;
  std::uint16_t port = 0;
  EXPECT_EQ(Deserialize(Bytes({0, 0, 0, 0, 0, 1, 0, 2}), key, version, port), 8u);
  EXPECT_EQ(key, "");
  EXPECT_EQ(version, 1);
  EXPECT_EQ(port, 2);
}

// The string holds both frame special bytes and a NUL, hence the explicit length of 4 for the
// literal. The payload is 4 + 4 + 2 + 2 + 1 + 8 = 21 bytes, and all of it must be used.
TEST(Deserialize, RoundTripsEveryArgumentType) {
  const std::string payload = Serialize(std::int32_t{-123456}, std::uint32_t{0xFEDCBA98},
                                        std::int16_t{-32768}, std::uint16_t{65535}, char{-1},
                                        std::string("\x7E\x7D\0z", 4));
  std::int32_t a = 0;
  std::uint32_t b = 0;
  std::int16_t c = 0;
  std::uint16_t d = 0;
  char e = 0;
  std::string f;
  EXPECT_EQ(Deserialize(payload, a, b, c, d, e, f), payload.size());
  EXPECT_EQ(a, -123456);
  EXPECT_EQ(b, 0xFEDCBA98u);
  EXPECT_EQ(c, -32768);
  EXPECT_EQ(d, 65535);
  EXPECT_EQ(e, char{-1});
  EXPECT_EQ(f, std::string("\x7E\x7D\0z", 4));
}

// Too-short input: integers take what is there and count missing bytes as zero, strings take
// what remains; nothing is read past the end and the buffer ends up empty.
struct ShortInputCase {
  const char* name;
  std::string input;
  // Wide enough to hold the expected result of either integer decoder.
  std::int64_t value;  // integer cases
  std::string text;    // string cases
  // What must still be in the buffer after the call.
  std::string rest;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ShortInputCase& c, std::ostream* os) { *os << c.name; }

class ShortU16 : public ::testing::TestWithParam<ShortInputCase> {};
class ShortU32 : public ::testing::TestWithParam<ShortInputCase> {};
class ShortString : public ::testing::TestWithParam<ShortInputCase> {};

TEST_P(ShortU16, MissingBytesReadAsZero) {
  std::string buffer = GetParam().input;
  EXPECT_EQ(DecodeU16(buffer), GetParam().value);
  EXPECT_EQ(buffer, GetParam().rest);
}

TEST_P(ShortU32, MissingBytesReadAsZero) {
  std::string buffer = GetParam().input;
  EXPECT_EQ(DecodeU32(buffer), GetParam().value);
  EXPECT_EQ(buffer, GetParam().rest);
}

TEST_P(ShortString, YieldsTheBytesThatRemain) {
  std::string buffer = GetParam().input;
  EXPECT_EQ(DecodeString(buffer), GetParam().text);
  EXPECT_EQ(buffer, GetParam().rest);
}

// A lone 12 is taken as the high byte, so the result is 0x1200 and not 0x12.
INSTANTIATE_TEST_SUITE_P(
    Encoding, ShortU16,
    ::testing::Values(ShortInputCase{"Empty", "", 0, "", ""},
                      ShortInputCase{"OneByte", Bytes({0x12}), 0x1200, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes present fill the value from the top: 00 02 03 becomes 0x00020300, as if a zero byte
// followed.
INSTANTIATE_TEST_SUITE_P(
    Encoding, ShortU32,
    ::testing::Values(ShortInputCase{"Empty", "", 0, "", ""},
                      ShortInputCase{"OneByte", Bytes({0x01}), 0x01000000, "", ""},
                      ShortInputCase{"ThreeBytes", Bytes({0x00, 0x02, 0x03}), 0x00020300, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The length is only an upper limit: 5 with three bytes left gives "abc". Lengths with the top bit
// set behave like oversized ones, so FF FF FF FF with two bytes left gives "ab". ExactLength is
// the contrast, where the byte after the string stays in the buffer.
INSTANTIATE_TEST_SUITE_P(
    Encoding, ShortString,
    ::testing::Values(
        ShortInputCase{"Empty", "", 0, "", ""},
        ShortInputCase{"TruncatedLength", Bytes({0, 0, 0}), 0, "", ""},
        ShortInputCase{"LengthBeyondEnd", Bytes({0, 0, 0, 5, 'a', 'b', 'c'}), 0, "abc", ""},
        ShortInputCase{"HugeLength", Bytes({0x7F, 0xFF, 0xFF, 0xFF, 'a'}), 0, "a", ""},
        ShortInputCase{"NegativeLength", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b'}), 0, "ab", ""},
        ShortInputCase{"MostNegativeLength", Bytes({0x80, 0, 0, 0, 'q'}), 0, "q", ""},
        ShortInputCase{"ExactLength", Bytes({0, 0, 0, 2, 'a', 'b', 'c'}), 0, "ab", "c"}),
    [](const auto& info) { return std::string(info.param.name); });

// The return value counts bytes really present: four for the id, four for the length and one for
// "x" give 9, although the length announces nine characters.
TEST(Deserialize, ShortPayloadConsumesOnlyWhatIsThere) {
  std::int32_t id = 1;
  std::string value = "old";
  EXPECT_EQ(Deserialize(Bytes({0, 0, 0, 19, 0, 0, 0, 9, 'x'}), id, value), 9u);
  EXPECT_EQ(id, 19);
  EXPECT_EQ(value, "x");

  // Both bytes go to the first argument. The others must become zero and not keep their preset 1.
  std::uint16_t a = 1;
  std::uint16_t b = 1;
  std::uint16_t c = 1;
  char d = 1;
  char e = 1;
  EXPECT_EQ(Deserialize(Bytes({0, 7}), a, b, c, d, e), 2u);
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(d, 0);
  EXPECT_EQ(e, 0);
}

}  // namespace
}  // namespace vlm::protocol
