// The JSON writer's two forms: bytes for the wire exactly as given, and UTF-8 output lines whose
// member names stay distinct whatever their bytes.
#include "client/json.hpp"

#include <cstddef>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace vlm::client {

namespace {

struct WireCase {
  const char* name;
  std::string text;  // a string value's bytes
  std::string wire;  // the literal SerializeBytes writes
};

const WireCase kWire[] = {
    {"Ascii", "hello", "\"hello\""},
    {"Latin1", "caf\xE9", "\"caf\xE9\""},
    {"ShiftJis", "\x83\x6E\x83\x8B", "\"\x83\x6E\x83\x8B\""},
    // A Shift-JIS trail byte 0x5C is a backslash to JSON, so it has to be escaped.
    {"ShiftJisTrailBackslash", "\x95\x5C", "\"\x95\\\\\""},
    {"Utf8", "\xE3\x83\x8F", "\"\xE3\x83\x8F\""},
    {"Quote", "a\"b", "\"a\\\"b\""},
    {"Controls", std::string("\n\r\t\b\f\x01\x1F\x7F", 8), "\"\\n\\r\\t\\b\\f\\u0001\\u001F\\u007F\""},
    {"Zero", std::string("a\0b", 3), "\"a\\u0000b\""},
    {"C1StaysBytes", "\xC2\x9B", "\"\xC2\x9B\""},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class WireText : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireText, CarriesEveryByteAndEscapesOnlyWhatJsonNeeds) {
  const WireCase& c = GetParam();
  client::JsonValue object = client::JsonValue::Object();
  object.Set(c.text, client::JsonValue::String(c.text));
  EXPECT_EQ(object.SerializeBytes(), "{" + c.wire + ":" + c.wire + "}");
  // Read back, name and value are the bytes given.
  const client::JsonValue back = client::ParseJson(object.SerializeBytes());
  ASSERT_EQ(back.Members().size(), 1u);
  EXPECT_EQ(back.Members()[0].first, c.text);
  EXPECT_EQ(back.Members()[0].second.Text(), c.text);
}

INSTANTIATE_TEST_SUITE_P(Cases, WireText, ::testing::ValuesIn(kWire),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JsonOutput, KeepsEveryMemberWhenNamesConvertAlike) {
  // 0xA1 is the Shift-JIS form of U+FF61, the second name's UTF-8; the third is the text the
  // first would become if written as escaped bytes, and the fourth that text with the suffix.
  const client::JsonValue value = client::ParseJson(
      "{\"\xA1\":1,\"\xEF\xBD\xA1\":2,\"\\\\xA1\":3,\"\\\\xA1~2\":4,\"\xFF\":5,\"ok\":6}");
  ASSERT_EQ(value.Members().size(), 6u);
  const std::string line = value.Serialize();
  const client::JsonValue written = client::ParseJson(line);
  ASSERT_EQ(written.Members().size(), 6u) << line;
  std::set<std::string> names;
  for (const auto& member : written.Members()) names.insert(member.first);
  EXPECT_EQ(names.size(), 6u) << line;
  // UTF-8 names are written as they are; the others as their bytes, with a suffix where needed.
  EXPECT_EQ(line,
            "{\"\\\\xA1~3\":1,\"\xEF\xBD\xA1\":2,\"\\\\xA1\":3,\"\\\\xA1~2\":4,\"\\\\xFF\":5,"
            "\"ok\":6}");
}

TEST(JsonOutput, KeepsBothMembersOfANameGivenTwice) {
  const client::JsonValue value = client::ParseJson("{\"a\":1,\"b\":2,\"a\":3,\"a~2\":4}");
  // The first is the one a reader that takes one of them takes, as the server does.
  EXPECT_EQ(value.Find("a")->Text(), "1");
  EXPECT_EQ(value.Serialize(), "{\"a\":1,\"b\":2,\"a~3\":3,\"a~2\":4}");
  EXPECT_EQ(value.SerializeBytes(), "{\"a\":1,\"b\":2,\"a\":3,\"a~2\":4}");
}

TEST(JsonOutput, EscapesC1ControlsSoNoTextSteersATerminal) {
  client::JsonValue object = client::JsonValue::Object();
  object.Set("\xC2\x9B" "31m", client::JsonValue::String("a\xC2\x9B" "2Jb\xC2\xA0"));
  // U+00A0 is no control and stays as it is.
  EXPECT_EQ(object.Serialize(), "{\"\\u009B31m\":\"a\\u009B2Jb\xC2\xA0\"}");
}

}  // namespace

}  // namespace vlm::client

namespace vlm::client {

namespace {

// That many arrays around what is innermost.
std::string Nested(std::size_t depth, const std::string& innermost = "1") {
  return std::string(depth, '[') + innermost + std::string(depth, ']');
}

std::string NestedObjects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  return text + "1" + std::string(depth, '}');
}

// What the client's reader accepts and what it yields, pinned case by case: the yield written
// back with SerializeBytes (which shows every type, every member in order and every byte), or
// nullopt where the text is refused.
struct ReadingCase {
  const char* name;
  std::string text;
  std::optional<std::string> yield;
};

void PrintTo(const ReadingCase& c, std::ostream* os) { *os << c.name; }

class JsonReading : public ::testing::TestWithParam<ReadingCase> {};

TEST_P(JsonReading, AcceptsAndYieldsAsPinned) {
  const ReadingCase& c = GetParam();
  std::optional<std::string> yield;
  std::string error;
  try {
    yield = client::ParseJson(c.text).SerializeBytes();
  } catch (const client::JsonError& e) {
    error = e.what();
  }
  EXPECT_EQ(yield, c.yield) << error;
}

const ReadingCase kDocuments[] = {
    {"EmptyObject", "{}", "{}"},
    {"EmptyArray", "[]", "[]"},
    {"WhiteSpaceEverywhere", " \t\r\n{ \"a\" : [ 1 , 2 ] } \n", "{\"a\":[1,2]}"},
    {"NestedInOrder", R"({"b":[1,{"c":null}],"a":"x"})", R"({"b":[1,{"c":null}],"a":"x"})"},
    {"DuplicateNamesKept", R"({"a":1,"b":2,"a":3})", R"({"a":1,"b":2,"a":3})"},
    {"RootNumber", "1", "1"},
    {"RootString", R"("s")", R"("s")"},
    {"RootLiterals", "[true,false,null]", "[true,false,null]"},
    {"Empty", "", std::nullopt},
    {"OnlyBlanks", "  \n", std::nullopt},
    {"GarbageAfter", "{} x", std::nullopt},
    {"SecondValue", "{}{}", std::nullopt},
    {"ZeroByteAfter", std::string("{}\0", 3), std::nullopt},
    {"ByteOrderMark", "\xEF\xBB\xBF{}", std::nullopt},
    {"TrailingCommaInArray", "[1,]", std::nullopt},
    {"TrailingCommaInObject", R"({"a":1,})", std::nullopt},
    {"LeadingComma", "[,1]", std::nullopt},
    {"NameWithoutValue", R"({"a"})", std::nullopt},
    {"NameWithoutQuotes", "{a:1}", std::nullopt},
    {"SingleQuotes", "{'a':1}", std::nullopt},
    {"Comment", "{} // x", std::nullopt},
    {"MisspeltLiteral", "tru", std::nullopt},
    {"CapitalLiteral", "True", std::nullopt},
    {"LiteralRunsOn", "truex", std::nullopt},
    {"Truncated", R"({"a":[1)", std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Documents, JsonReading, ::testing::ValuesIn(kDocuments),
                         [](const auto& info) { return std::string(info.param.name); });

const ReadingCase kNumbers[] = {
    {"KeptAsWritten", "[-0,0,-1.50,1E2,1e+2,1e-2,0.0e0]", "[-0,0,-1.50,1E2,1e+2,1e-2,0.0e0]"},
    {"BigInteger", "123456789012345678901234567890", "123456789012345678901234567890"},
    {"FourHundredDigits", std::string(400, '9'), std::string(400, '9')},
    {"ExponentOutOfRange", "1e400", "1e400"},
    {"TinyExponent", "1e-400", "1e-400"},
    {"LeadingZero", "01", std::nullopt},
    {"LeadingPlus", "+1", std::nullopt},
    {"LeadingPoint", ".5", std::nullopt},
    {"TrailingPoint", "1.", std::nullopt},
    {"EmptyExponent", "1e", std::nullopt},
    {"SignOnlyExponent", "1e+", std::nullopt},
    {"MinusAlone", "-", std::nullopt},
    {"Hex", "0x10", std::nullopt},
    {"NotANumber", "NaN", std::nullopt},
    {"Infinity", "-Infinity", std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Numbers, JsonReading, ::testing::ValuesIn(kNumbers),
                         [](const auto& info) { return std::string(info.param.name); });

const ReadingCase kStrings[] = {
    {"ShortEscapes", R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
    {"UnicodeEscape", R"("\u00e9\u00C9")", "\"\xC3\xA9\xC3\x89\""},
    {"EscapedZeroByte", R"("a\u0000b")", R"("a\u0000b")"},
    {"SurrogatePair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
    // A surrogate without its other half has no UTF-8 form: U+FFFD stands for it.
    {"LoneHighSurrogate", R"("\ud800")", "\"\xEF\xBF\xBD\""},
    {"LoneLowSurrogate", R"("\udc00")", "\"\xEF\xBF\xBD\""},
    {"HighSurrogateThenText", R"("\ud800x")", "\"\xEF\xBF\xBDx\""},
    {"HighSurrogateThenLetter", R"("\ud800\u0041")", "\"\xEF\xBF\xBD" "A\""},
    {"LowThenHigh", R"("\udc00\ud800")", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {"HighThenPair", R"("\ud800\ud83d\ude00")", "\"\xEF\xBF\xBD\xF0\x9F\x98\x80\""},
    {"HighThenBadEscape", R"("\ud800\uzzzz")", std::nullopt},
    {"ShortUnicodeEscape", R"("\u12")", std::nullopt},
    {"BadHexDigit", R"("\u00eg")", std::nullopt},
    {"BadEscape", R"("\x")", std::nullopt},
    {"SingleQuoteEscape", R"("\'")", std::nullopt},
    {"ShiftJis", "\"\x83\x6E\x83\x8B\"", "\"\x83\x6E\x83\x8B\""},
    {"InvalidUtf8", "\"\xFF\xFE\x80\xC3\x28\"", "\"\xFF\xFE\x80\xC3\x28\""},
    {"ShiftJisName", "{\"\x96\xBC\":1}", "{\"\x96\xBC\":1}"},
    {"ShiftJisTrailByteIsABackslash", "\"\x95\\n\"", "\"\x95\\n\""},
    {"ShiftJisTrailByteEatsTheQuote", "{\"t\":\"\x95\\\"}", std::nullopt},
    {"RawDelete", "\"\x7F\"", R"("\u007F")"},
    {"RawTab", "\"a\tb\"", std::nullopt},
    {"RawUnitSeparator", "\"\x1F\"", std::nullopt},
    {"RawZeroByte", std::string("\"a\0b\"", 5), std::nullopt},
    {"Unterminated", "\"abc", std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Strings, JsonReading, ::testing::ValuesIn(kStrings),
                         [](const auto& info) { return std::string(info.param.name); });

// Values may stand 128 levels below the top-level one; an empty array or object at that level
// holds nothing deeper, so it may be the 129th container.
const ReadingCase kDepths[] = {
    {"ArraysAtTheBound", Nested(128), Nested(128)},
    {"ArraysOneDeeper", Nested(129), std::nullopt},
    {"EmptyArrayAtTheBound", Nested(129, ""), Nested(129, "")},
    {"EmptyArrayOneDeeper", Nested(130, ""), std::nullopt},
    {"ObjectsAtTheBound", NestedObjects(128), NestedObjects(128)},
    {"ObjectsOneDeeper", NestedObjects(129), std::nullopt},
    {"FarTooDeep", std::string(100000, '['), std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Depth, JsonReading, ::testing::ValuesIn(kDepths),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace vlm::client
