// What config.json's reader accepts and what it yields, pinned case by case so that a change of
// JSON reader shows as a changed row: each accepted file sets the stage, whose bytes show what
// the reader made of a string; a refused file leaves every setting, the stage too, at its
// default.
#include <cstddef>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace vlm::config {

namespace {

// Feeds small JSON texts to Config::Parse and compares the resulting stage with the one pinned in
// each row. A row without a stage stands for a refused text, for which Parse still returns a
// Config, with the defaults in it. Three tables, for strings, numbers and document structure, run
// through the same test, and WithStageX builds the rows whose interest lies outside the stage
// itself.
struct ReadingCase {
  const char* name;
  std::string json;
  std::optional<std::string> stage;  // nullopt: the file is refused
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReadingCase.
void PrintTo(const ReadingCase& c, std::ostream* os) { *os << c.name; }

class ConfigReading : public ::testing::TestWithParam<ReadingCase> {};

TEST_P(ConfigReading, AcceptsAndYieldsAsPinned) {
  const ReadingCase& c = GetParam();
  std::istringstream json(c.json);
  const Config config = Config::Parse(json);
  // For a refused row, value_or puts the default stage in place of the expected one.
  EXPECT_EQ(config.Stage(), c.stage.value_or(Config().Stage()));
  if (!c.stage) {
    // Rows built by WithStageX set the port to 40000 ahead of the faulty part, so a reader that
    // applied settings before reaching the error would be caught here.
    EXPECT_EQ(config.Port(), Config().Port());
  }
}

// A file that sets the stage to "x" and the port to 40000, with more in front of the end.
std::string WithStageX(const std::string& more) {
  // The text under test goes last, after two valid settings: "n":01 becomes
  // {"stage":"x","port":40000,"n":01}. The comma before it is already supplied, so an argument
  // ending in a comma makes a trailing one.
  return "{\"stage\":\"x\",\"port\":40000," + more + "}";
}

const ReadingCase kStrings[] = {
    {"UnicodeEscape", R"({"stage":"a\u00e9"})", "a\xC3\xA9"},
    {"UpperCaseHex", R"({"stage":"\u00C9"})", "\xC3\x89"},
    {"EscapedZeroByte", R"({"stage":"a\u0000b"})", std::string("a\0b", 3)},
    {"SurrogatePair", R"({"stage":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
    {"LoneHighSurrogate", R"({"stage":"\ud800"})", std::nullopt},
    {"HighSurrogateThenLetter", R"({"stage":"\ud800\u0041"})", std::nullopt},
    {"HighSurrogateThenText", R"({"stage":"\ud800x"})", std::nullopt},
    // Taken as the three bytes the code point has in UTF-8's scheme.
    {"LoneLowSurrogate", R"({"stage":"\udc00"})", "\xED\xB0\x80"},
    {"ShortEscape", R"({"stage":"\u00e"})", std::nullopt},
    {"BadHexDigit", R"({"stage":"\u00eg"})", std::nullopt},
    {"SingleQuoteEscape", R"({"stage":"\'"})", std::nullopt},
    {"ShortEscapes", R"({"stage":"\b\f\n\r\t\/"})", "\b\f\n\r\t/"},
    {"ShiftJisTrailByteIsABackslash", "{\"stage\":\"\x95\\n\"}", "\x95\n"},
    {"ShiftJisTrailByteEatsTheQuote", "{\"stage\":\"\x95\\\"}", std::nullopt},
    {"InvalidUtf8", "{\"stage\":\"\xC3\x28\xF8\"}", "\xC3\x28\xF8"},
    {"RawDelete", "{\"stage\":\"\x7F\"}", "\x7F"},
    {"RawUnitSeparator", "{\"stage\":\"\x1F\"}", std::nullopt},
    {"RawNewline", "{\"stage\":\"a\nb\"}", std::nullopt},
    {"RawZeroByte", "{\"stage\":\"a" + std::string(1, '\0') + "b\"}", std::nullopt},
    {"EscapedName", R"({"st\u0061ge":"x"})", "x"},
    {"NameOfOtherBytesIgnored", "{\"\x83\x6E\":\"y\",\"stage\":\"x\"}", "x"},
    {"EmptyName", R"({"":"y","stage":"x"})", "x"},
};
INSTANTIATE_TEST_SUITE_P(Strings, ConfigReading, ::testing::ValuesIn(kStrings),
                         [](const auto& info) { return std::string(info.param.name); });

// The name n only carries the number; the stage shows whether the whole file was taken. Size
// matters as well as grammar: a double reaches about 1.8e308, so 300 nines and 1e308 pass, while
// 400 nines and 1e309 are refused. Too small is no error, as 1e-400 is accepted, and neither are
// more digits than a double can hold.
const ReadingCase kNumbers[] = {
    {"NegativeZero", WithStageX("\"n\":-0"), "x"},
    {"FractionAndExponent", WithStageX("\"n\":-12.5e-3"), "x"},
    {"PlusExponent", WithStageX("\"n\":1E+2"), "x"},
    {"BigInteger", WithStageX("\"n\":123456789012345678901234567890"), "x"},
    {"ThreeHundredDigits", WithStageX("\"n\":" + std::string(300, '9')), "x"},
    {"FourHundredDigits", WithStageX("\"n\":" + std::string(400, '9')), std::nullopt},
    {"LargestExponent", WithStageX("\"n\":1e308"), "x"},
    {"ExponentOutOfRange", WithStageX("\"n\":1e309"), std::nullopt},
    {"TinyExponent", WithStageX("\"n\":1e-400"), "x"},
    {"LongFraction", WithStageX("\"n\":0." + std::string(400, '1')), "x"},
    {"LeadingZero", WithStageX("\"n\":01"), std::nullopt},
    {"LeadingPlus", WithStageX("\"n\":+1"), std::nullopt},
    {"LeadingPoint", WithStageX("\"n\":.5"), std::nullopt},
    {"TrailingPoint", WithStageX("\"n\":1."), std::nullopt},
    {"EmptyExponent", WithStageX("\"n\":1e"), std::nullopt},
    {"SignOnlyExponent", WithStageX("\"n\":1e+"), std::nullopt},
    {"MinusAlone", WithStageX("\"n\":-"), std::nullopt},
    {"Hex", WithStageX("\"n\":0x10"), std::nullopt},
    {"NotANumber", WithStageX("\"n\":NaN"), std::nullopt},
    {"Infinity", WithStageX("\"n\":-Infinity"), std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Numbers, ConfigReading, ::testing::ValuesIn(kNumbers),
                         [](const auto& info) { return std::string(info.param.name); });

// After the closing brace white space is accepted, but a comment or a second object refuses the
// file, even though the first object was complete. The zero byte is added through std::string(1,
// '\0') because a literal converted from a char pointer would end there. DeepInsideTheLimit nests
// six levels, counting the outer object.
const ReadingCase kDocuments[] = {
    {"WhiteSpaceEverywhere", "\r\n\t { \"stage\" :\n\"x\" , \"port\" : 40000 }\r\n", "x"},
    {"LiteralsElsewhere", WithStageX("\"a\":true,\"b\":false,\"c\":null"), "x"},
    {"MisspeltLiteral", WithStageX("\"a\":tru"), std::nullopt},
    {"CapitalLiteral", WithStageX("\"a\":True"), std::nullopt},
    {"TrailingCommaInObject", WithStageX("\"a\":1,"), std::nullopt},
    {"TrailingCommaInArray", WithStageX("\"a\":[1,]"), std::nullopt},
    {"MissingValue", WithStageX("\"a\":"), std::nullopt},
    {"NameWithoutQuotes", WithStageX("a:1"), std::nullopt},
    {"SingleQuotes", "{'stage':'x'}", std::nullopt},
    {"LineComment", "{\"stage\":\"x\"} // the town", std::nullopt},
    {"BlockComment", "/* the town */ {\"stage\":\"x\"}", std::nullopt},
    {"SecondObject", "{\"stage\":\"x\"}{}", std::nullopt},
    {"ZeroByteInside", "{\"stage\":\"x\"" + std::string(1, '\0') + "}", std::nullopt},
    {"DuplicateNamesElsewhere", WithStageX("\"a\":1,\"a\":2"), "x"},
    {"DeepInsideTheLimit", WithStageX("\"a\":[{\"b\":[{\"c\":[]}]}]"), "x"},
};
// The prefix and the row's name form the test's name, as in
// Documents/ConfigReading.AcceptsAndYieldsAsPinned/LineComment, so row names must be unique within
// a table and use letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Documents, ConfigReading, ::testing::ValuesIn(kDocuments),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace vlm::config
