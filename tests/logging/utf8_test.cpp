// The console copy and the validity test share one scanner: a case that is replaced must also
// be reported invalid, and the reverse.
#include "logging/utf8.hpp"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace vlm::logging {

namespace {

using namespace std::string_literals;

// Defined ahead of both case tables because they build their expected strings from it, and
// namespace-scope objects in one file are initialized in order of definition.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Utf8Case {
  const char* name;
  // A std::string, so that a case can hold a NUL: "a\0b"s keeps three bytes, where a plain literal
  // would end after "a".
  std::string input;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so a failure prints the case's name instead
// of its raw bytes.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class ReplaceInvalidUtf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(ReplaceInvalidUtf8Test, Console) {
  EXPECT_EQ(ReplaceInvalidUtf8(GetParam().input), GetParam().expected);
}

// Validity is derived from the table, so a case needs no flag of its own. An input that already
// holds U+FFFD equals its expected text and must count as valid.
TEST_P(ReplaceInvalidUtf8Test, ValidExactlyWhenNothingIsReplaced) {
  EXPECT_EQ(IsValidUtf8(GetParam().input), GetParam().input == GetParam().expected);
}

const Utf8Case kValid[] = {
    {"Empty", "", ""},
    {"Ascii", "2012-08-15T13:45:10>  INFO: Refused Session\n",
     "2012-08-15T13:45:10>  INFO: Refused Session\n"},
    {"NulByte", "a\0b"s, "a\0b"s},
    {"TwoByte", "caf\xC3\xA9", "caf\xC3\xA9"},
    {"ThreeByteJapanese", "\xE3\x83\x8F\xE3\x83\xAB\xE3\x82\xAB\xE3\x82\xBC\xE7\x94\xBA",
     "\xE3\x83\x8F\xE3\x83\xAB\xE3\x82\xAB\xE3\x82\xBC\xE7\x94\xBA"},
    {"FourByte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    // U+0080, U+07FF, U+0800, U+D7FF, U+E000, U+FFFF, U+10000, U+10FFFF.
    {"BoundaryCodePoints",
     "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80"
     "\xF4\x8F\xBF\xBF",
     "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80"
     "\xF4\x8F\xBF\xBF"},
    {"ReplacementCharacterItself", R, R},
    // ASCII is skipped eight bytes at a time: sequences that start inside such a word and
    // cross into the next.
    {"SequenceAcrossAWord", "abcdef\xE3\x83\x8F" "ghijklmnop",
     "abcdef\xE3\x83\x8F" "ghijklmnop"},
    {"FourByteAtAWordsEnd", "abcdefg\xF0\x9F\x98\x80" "hijklmno",
     "abcdefg\xF0\x9F\x98\x80" "hijklmno"},
};
INSTANTIATE_TEST_SUITE_P(Valid, ReplaceInvalidUtf8Test, ::testing::ValuesIn(kValid),
                         [](const auto& info) { return std::string(info.param.name); });

// A cut-off but so far well-formed sequence becomes one U+FFFD: E3 83 at the end gives one. A byte
// that can't continue what precedes it is judged afresh: A0 may not follow ED, so ED A0 80 gives
// three. Some literals are split because a hex escape takes every hex digit after it: "\x83A"
// would be a single escape.
const Utf8Case kInvalid[] = {
    {"LoneContinuation", "a\x80z", "a" + R + "z"},
    {"ContinuationRun", "\x80\xBF", R + R},
    {"OverlongTwoByte", "\xC0\xAF\xC1\xBF", R + R + R + R},
    {"OverlongThreeByte", "\xE0\x80\xAF", R + R + R},
    {"OverlongFourByte", "\xF0\x8F\xBF\xBF", R + R + R + R},
    {"Surrogate", "\xED\xA0\x80", R + R + R},
    {"AboveLargestCodePoint", "\xF4\x90\x80\x80", R + R + R + R},
    {"NeverLeadBytes", "\xF5\xF8\xFE\xFF", R + R + R + R},
    {"TruncatedAtEnd", "ab\xE3\x83", "ab" + R},
    {"TruncatedFourByteAtEnd", "\xF0\x9F\x98", R},
    {"TruncatedBeforeAscii", "\xE3\x83" "A", R + "A"},
    {"TruncatedBeforeNewSequence", "\xE3\xE3\x83\x8F", R + "\xE3\x83\x8F"},
    {"InvalidBetweenValid", "\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9" + R + "\xC3\xA9"},
    {"InvalidAfterAWordOfAscii", "abcdefgh\x80", "abcdefgh" + R},
    {"InvalidAtAWordsEnd", "abcdefg\xFF" "abcdefgh", "abcdefg" + R + "abcdefgh"},
    {"TruncatedAtAWordsEnd", "0123456789abcde\xE3\x83", "0123456789abcde" + R},
    {"ShiftJisText", "stage:\x83\x6E\x83\x8B\x83\x4A\x83\x5B\x92\xAC",
     "stage:" + R + "n" + R + R + R + "J" + R + "[" + R + R},
};
// The names become test name suffixes, so they must be unique within the table and hold no spaces
// or punctuation.
INSTANTIATE_TEST_SUITE_P(Invalid, ReplaceInvalidUtf8Test, ::testing::ValuesIn(kInvalid),
                         [](const auto& info) { return std::string(info.param.name); });

// The console copy: what a terminal would obey rather than show is written as \uXXXX.
class AppendForTerminalTest : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(AppendForTerminalTest, EscapesWhatATerminalObeys) {
  std::string out = "kept:";
  AppendForTerminal(out, GetParam().input);
  EXPECT_EQ(out, "kept:" + GetParam().expected);
}

const Utf8Case kTerminal[] = {
    {"PlainTextUnchanged", "caf\xC3\xA9 \xE3\x83\x8F", "caf\xC3\xA9 \xE3\x83\x8F"},
    // U+009B is a one-character ESC [: "\x9B" "2J" would clear the screen.
    {"SingleCharacterCsi", "a\xC2\x9B" "2Jb", "a\\u009B2Jb"},
    {"FirstAndLastC1", "\xC2\x80|\xC2\x9F", "\\u0080|\\u009F"},
    {"NextLine", "x\xC2\x85y", "x\\u0085y"},
    {"LineAndParagraphSeparators", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "a\\u2028b\\u2029c"},
    // The neighbours are text: U+00A0, U+00A9, U+2027, U+202A.
    {"NeighboursKept", "\xC2\xA0\xC2\xA9\xE2\x80\xA7\xE2\x80\xAA",
     "\xC2\xA0\xC2\xA9\xE2\x80\xA7\xE2\x80\xAA"},
    // A lone C1 byte is not UTF-8 (Shift-JIS uses 0x80 to 0x9F as lead bytes): U+FFFD, as before.
    {"LoneC1ByteReplaced", "a\x9B" "b", "a" + R + "b"},
    {"AfterAWordOfAscii", "abcdefgh\xC2\x9B", "abcdefgh\\u009B"},
};
INSTANTIATE_TEST_SUITE_P(Terminal, AppendForTerminalTest, ::testing::ValuesIn(kTerminal),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace vlm::logging
