// What a JsonMessage may hold and whom it names: the reading of the message text, pinned case
// by case so that a change of JSON reader shows as a changed row.
#include "server/private_recipients.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vlm::server {

namespace {

using Ids = std::vector<std::uint32_t>;

// That many arrays with a number innermost.
std::string Nested(std::size_t depth) {
  // Nested(2) gives [[1]]. Inside a message object the value adds its depth to the one level of
  // the object itself.
  return std::string(depth, '[') + "1" + std::string(depth, ']');
}

struct RecipientsCase {
  const char* name;
  std::string message;
  std::optional<Ids> recipients;  // nullopt: the message is refused
};

// GoogleTest finds this through the argument's namespace, so it has to stay beside RecipientsCase.
// Failures then show the row's name instead of the bytes of the struct.
void PrintTo(const RecipientsCase& c, std::ostream* os) { *os << c.name; }

class PrivateRecipientsTest : public ::testing::TestWithParam<RecipientsCase> {};

TEST_P(PrivateRecipientsTest, ReadsAsPinned) {
  const RecipientsCase& c = GetParam();
  // This stays nullopt when PrivateRecipients throws, which is how a refusal is matched against
  // the row. An empty list is a different result: the message was accepted and names nobody.
  std::optional<Ids> got;
  std::string error;
  try {
    got = PrivateRecipients(c.message);
  } catch (const std::exception& e) {
    // Any standard exception counts as a refusal, whatever its type. The text is kept only to
    // explain a row that was expected to be accepted.
    error = e.what();
  }
  EXPECT_EQ(got, c.recipients) << error;
}

const RecipientsCase kMembers[] = {
    {"EmptyObject", "{}", Ids{}},
    {"NoPrivateMember", R"({"say":"hi"})", Ids{}},
    {"Array", R"({"private":[5,6]})", Ids{5, 6}},
    {"RepeatsKept", R"({"private":[5,5]})", Ids{5, 5}},
    {"ObjectMemberValues", R"({"private":{"a":5,"b":"6"}})", Ids{5, 6}},
    {"EmptyArray", R"({"private":[]})", Ids{}},
    {"EmptyObjectMember", R"({"private":{}})", Ids{}},
    {"PlainNumber", R"({"private":5})", Ids{}},
    {"PlainString", R"({"private":"5"})", Ids{}},
    {"PlainNull", R"({"private":null})", Ids{}},
    {"FirstOfTwoCounts", R"({"private":[5],"private":[6]})", Ids{5}},
    {"NestedIsNotTopLevel", R"({"x":{"private":[5]}})", Ids{}},
    {"RootArray", R"([{"private":[5]}])", Ids{}},
    {"RootString", R"("private")", Ids{}},
    {"RootNumber", "5", Ids{}},
    {"EscapedName", R"({"priv\u0061te":[5]})", Ids{5}},
    {"NameOfOtherBytes", "{\"private\xFF\":[5]}", Ids{}},
    {"WhiteSpaceEverywhere", " \r\n\t{ \"private\" : [ 5 , 6 ] } \n", Ids{5, 6}},
};
// ValuesIn copies the rows, and the lambda names each test after its row. The prefix, here
// Members, must differ between the tables because they all instantiate the same fixture.
INSTANTIATE_TEST_SUITE_P(Members, PrivateRecipientsTest, ::testing::ValuesIn(kMembers),
                         [](const auto& info) { return std::string(info.param.name); });

// An id has to fit 32 unsigned bits: 4294967295 passes, and 4294967296 is refused rather than
// wrapped to 0. Numbers must be written as plain digits, so 1.0 and 1e2 are refused although their
// values are whole. A string may hold one to ten digits: "0000000005" reads as 5, but one more
// zero is refused even though the value is the same. One bad id refuses the whole message,
// including the good ids before it.
const RecipientsCase kIds[] = {
    {"Zero", R"({"private":[0]})", Ids{0}},
    {"Largest", R"({"private":[4294967295]})", Ids{4294967295u}},
    {"OneTooLarge", R"({"private":[4294967296]})", std::nullopt},
    {"Negative", R"({"private":[-1]})", std::nullopt},
    {"Fraction", R"({"private":[1.0]})", std::nullopt},
    {"Exponent", R"({"private":[1e2]})", std::nullopt},
    {"DigitString", R"({"private":["5"]})", Ids{5}},
    {"EscapedDigitString", R"({"private":["\u0035"]})", Ids{5}},
    {"ZerosInString", R"({"private":["0000000005"]})", Ids{5}},
    {"ElevenDigitsInString", R"({"private":["00000000005"]})", std::nullopt},
    {"EmptyString", R"({"private":[""]})", std::nullopt},
    {"BlankInString", R"({"private":[" 5"]})", std::nullopt},
    {"SignInString", R"({"private":["+5"]})", std::nullopt},
    {"True", R"({"private":[true]})", std::nullopt},
    {"Null", R"({"private":[null]})", std::nullopt},
    {"NestedArray", R"({"private":[[5]]})", std::nullopt},
    {"NestedObject", R"({"private":[{}]})", std::nullopt},
    {"BadIdAfterGoodOnes", R"({"private":[5,6,"x"]})", std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Ids, PrivateRecipientsTest, ::testing::ValuesIn(kIds),
                         [](const auto& info) { return std::string(info.param.name); });

// The rest of the message is read as strictly as "private" itself.
const RecipientsCase kTexts[] = {
    {"Empty", "", std::nullopt},
    {"OnlyBlanks", "  ", std::nullopt},
    {"NotJson", "hello", std::nullopt},
    {"Truncated", R"({"private":[5])", std::nullopt},
    {"GarbageAfter", R"({"private":[5]} x)", std::nullopt},
    {"SecondValue", R"({"private":[5]}{})", std::nullopt},
    {"ZeroByteAfter", std::string("{\"private\":[5]}\0", 16), std::nullopt},
    {"ByteOrderMark", "\xEF\xBB\xBF{\"private\":[5]}", std::nullopt},
    {"TrailingComma", R"({"private":[5],})", std::nullopt},
    {"TrailingCommaInList", R"({"private":[5,]})", std::nullopt},
    {"SingleQuotes", R"({'private':[5]})", std::nullopt},
    {"Comment", R"({"private":[5]} // to 5)", std::nullopt},
    {"LeadingZero", R"({"private":[05]})", std::nullopt},
    {"LeadingPlus", R"({"n":+1})", std::nullopt},
    {"NotANumber", R"({"n":NaN})", std::nullopt},
    {"Infinity", R"({"n":Infinity})", std::nullopt},
    {"BigInteger", R"({"n":123456789012345678901234567890})", Ids{}},
    {"ThreeHundredDigits", "{\"n\":" + std::string(300, '9') + "}", Ids{}},
    {"FourHundredDigits", "{\"n\":" + std::string(400, '9') + "}", std::nullopt},
    {"LargestExponent", R"({"n":1e308})", Ids{}},
    {"ExponentOutOfRange", R"({"n":1e309})", std::nullopt},
    {"TinyExponent", R"({"n":1e-400})", Ids{}},
    {"ShiftJisText", "{\"private\":[5],\"text\":\"\x83\x6E\x83\x8B\"}", Ids{5}},
    {"InvalidUtf8Bytes", "{\"\xFF\":\"\xFE\x80\",\"private\":[5]}", Ids{5}},
    {"ShiftJisTrailByteIsABackslash", "{\"text\":\"\x95\\n\",\"private\":[5]}", Ids{5}},
    {"ShiftJisTrailByteEatsTheQuote", "{\"text\":\"\x95\\\",\"private\":[5]}", std::nullopt},
    {"RawDelete", "{\"text\":\"\x7F\",\"private\":[5]}", Ids{5}},
    {"RawControlCharacter", "{\"text\":\"a\tb\",\"private\":[5]}", std::nullopt},
    {"RawZeroByteInString", "{\"text\":\"a" + std::string(1, '\0') + "b\",\"private\":[5]}",
     std::nullopt},
    {"EscapedZeroByte", R"({"text":"a\u0000b","private":[5]})", Ids{5}},
    {"BadEscape", R"({"text":"\x","private":[5]})", std::nullopt},
    {"ShortUnicodeEscape", R"({"text":"\u12","private":[5]})", std::nullopt},
    {"SurrogatePair", R"({"text":"\ud83d\ude00","private":[5]})", Ids{5}},
    {"LoneHighSurrogate", R"({"text":"\ud800","private":[5]})", std::nullopt},
    {"HighSurrogateThenLetter", R"({"text":"\ud800\u0041","private":[5]})", std::nullopt},
    {"LoneLowSurrogate", R"({"text":"\udc00","private":[5]})", Ids{5}},
};
// Numbers must fit a double even where their value is unused: 300 nines do, 400 nines and 1e309 do
// not, while 1e-400 may underflow. Strings are read byte by byte without regard to encoding, so a
// 0x5C that ends a Shift-JIS character acts as a backslash. Followed by n it forms a valid escape;
// followed by the closing quote it escapes that quote, and the message no longer parses.
// ZeroByteAfter passes its length, 16, because the constructor would otherwise stop at the NUL and
// drop the byte under test.
INSTANTIATE_TEST_SUITE_P(Texts, PrivateRecipientsTest, ::testing::ValuesIn(kTexts),
                         [](const auto& info) { return std::string(info.param.name); });

// Arrays and objects may stand 64 deep, the message object counted.
const RecipientsCase kDepths[] = {
    {"AtTheBound", "{\"x\":" + Nested(63) + ",\"private\":[5]}", Ids{5}},
    {"OneDeeper", "{\"x\":" + Nested(64) + ",\"private\":[5]}", std::nullopt},
    {"EmptyAtTheBound",
     "{\"x\":" + std::string(63, '[') + std::string(63, ']') + ",\"private\":[5]}", Ids{5}},
    {"EmptyOneDeeper",
     "{\"x\":" + std::string(64, '[') + std::string(64, ']') + ",\"private\":[5]}", std::nullopt},
    {"ObjectsAtTheBound",
     [] {
       // The loop opens 62 objects inside the message object, so 63 closing braces balance the
       // text.
       std::string s = "{\"private\":[5],\"x\":";
       for (int i = 0; i < 62; ++i) s += "{\"x\":";
       return s + "1" + std::string(63, '}');
     }(),
     Ids{5}},
    {"FarTooDeep", "{\"x\":" + std::string(100000, '['), std::nullopt},
};
// With the message object as the first level, 63 arrays inside it reach 64 and pass, and 64 arrays
// make 65 and are refused. Empty innermost arrays count like filled ones. FarTooDeep must end in
// an exception too, not in an exhausted stack.
INSTANTIATE_TEST_SUITE_P(Depth, PrivateRecipientsTest, ::testing::ValuesIn(kDepths),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace vlm::server
