/*
 * Tests how Read turns JSON text into a Value tree and how ReadChildTexts gets the texts of one
 * member's children. The first suites take Read alone: string bytes, error offsets, the depth
 * bound and the shape of the tree. The later ones give the same text to both functions and compare
 * results and error messages, first with default options, then with the strict and the lenient
 * setting of Options. Small helpers turn a SyntaxError into nullopt plus its message, so that a
 * refusal compares like any other result.
 */
#include "json/reader.hpp"

#include <cstddef>
#include <optional>
#include <ostream>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vlm::json {

namespace {

// A nesting of that many arrays with a number innermost: depth counts the containers.
std::string Nested(std::size_t depth) {
  // Depth 2 gives "[[1]]"; depth 0 gives the bare number.
  return std::string(depth, '[') + "1" + std::string(depth, ']');
}

// The name becomes part of the googletest name, so it must be unique in its table and hold only
// letters, digits and underscores.
struct BytesCase {
  const char* name;
  std::string json;   // one string value
  std::string bytes;  // what the reader must hand back
};

class JsonReaderBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(JsonReaderBytes, StringBytesAreKept) {
  // A SyntaxError is not caught here: it would escape the body and fail the test, which is right
  // because each text in this table is valid.
  const Value value = Read(GetParam().json);
  EXPECT_EQ(value.kind, Value::Kind::kString);
  EXPECT_EQ(value.text, GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Strings, JsonReaderBytes,
    ::testing::Values(
        BytesCase{"ShiftJis", "\"\x83\x6E\x83\x8B\"", "\x83\x6E\x83\x8B"},
        BytesCase{"LoneHighBytes", "\"\xFF\xFE\x80\"", "\xFF\xFE\x80"},
        BytesCase{"Utf8", "\"\xE5\xA4\x9C\"", "\xE5\xA4\x9C"},
        // 表 in Shift-JIS is 95 5C: its second byte starts an escape like any backslash.
        BytesCase{"ShiftJisTrailByteIsABackslash", "\"\x95\\n\"", "\x95\n"},
        BytesCase{"Escapes", R"("a\"b\\c\/d\te")", "a\"b\\c/d\te"},
        BytesCase{"UnicodeEscapeAsUtf8", R"("\u00e9")", "\xC3\xA9"},
        BytesCase{"EscapedZeroByte", R"("a\u0000b")", std::string("a\0b", 3)}),
    [](const auto& info) { return std::string(info.param.name); });

struct MalformedCase {
  const char* name;
  std::string json;
  std::size_t offset;  // where reading stopped
};

class JsonReaderMalformed : public ::testing::TestWithParam<MalformedCase> {};

// Reading on without an exception must fail too, hence the ADD_FAILURE right after the call; the
// catch block alone would let an accepted text pass.
TEST_P(JsonReaderMalformed, RaisesWithTheOffset) {
  try {
    Read(GetParam().json);
    ADD_FAILURE() << "read without error";
  } catch (const SyntaxError& error) {
    EXPECT_EQ(error.Offset(), GetParam().offset) << error.what();
    EXPECT_FALSE(error.Reason().empty());
  }
}

// Offsets count bytes from 0. A text that ends too early is reported at its length: the truncated
// object has 7 bytes, so 7. An unexpected byte is reported at its own place, as the bracket in
// "[1,]" at 3, and a bad escape at its backslash, not at the letter after it. The Shift-JIS object
// has 10 bytes; its last quote is taken as escaped, so reading runs to the end and stops at 10.
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonReaderMalformed,
    ::testing::Values(
        MalformedCase{"Empty", "", 0}, MalformedCase{"Truncated", "{\"a\": 1", 7},
        MalformedCase{"GarbageAfter", "{} x", 3},
        MalformedCase{"ZeroByteAfter", std::string("{}\0x", 4), 2},
        MalformedCase{"ZeroByteInString", std::string("\"a\0\"", 4), 2},
        MalformedCase{"RawControlCharacter", "\"a\tb\"", 2},
        // 95 5C 22: the trail byte escapes the closing quote, so the string never ends.
        MalformedCase{"ShiftJisTrailByteEatsTheQuote", "{\"t\":\"\x95\\\"}", 10},
        MalformedCase{"BadEscape", R"("\x")", 1}, MalformedCase{"TrailingComma", "[1,]", 3},
        MalformedCase{"LoneSurrogate", R"("\ud800")", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonReaderDepth, TheBoundIsAllowedOneMoreIsNot) {
  EXPECT_NO_THROW(Read(Nested(kMaxDepth)));
  // The object is a level as well: one object around kMaxDepth - 1 arrays is exactly at the bound,
  // and around kMaxDepth arrays it is one past.
  EXPECT_NO_THROW(Read("{\"a\":" + Nested(kMaxDepth - 1) + "}"));
  EXPECT_THROW(Read(Nested(kMaxDepth + 1)), SyntaxError);
  EXPECT_THROW(Read("{\"a\":" + Nested(kMaxDepth) + "}"), SyntaxError);
}

// Deep enough to overflow any stack one frame per level would use.
TEST(JsonReaderDepth, FarTooDeepIsRefusedAtTheBound) {
  // None of these texts is complete, so the reason checked below also shows that the bound is
  // noticed before the missing end. Arrays and objects are both tried, since each kind of
  // container must count its levels.
  for (const std::string& json : {std::string(1000000, '['), std::string(500000, '[') + "]",
                                  [] {
                                    std::string s;
                                    for (int i = 0; i < 300000; ++i) s += "{\"a\":";
                                    return s;
                                  }()}) {
    try {
      Read(json);
      ADD_FAILURE() << "read without error";
    } catch (const SyntaxError& error) {
      // The message spells out the bound as 64, so changing kMaxDepth means changing this text,
      // and also the literal 63 and 64 in the readings table further down.
      EXPECT_EQ(error.Reason(), "nesting deeper than 64 levels");
    }
  }
}

// Numbers must keep their spelling: turning them into a double and back would lose the last zero
// of -1.50 and most digits of the 30-digit integer. Literals carry their own word as text,
// containers an empty one.
TEST(JsonReaderTree, ValuesKeepTheirTextAndOrder) {
  const Value value = Read(
      R"( {"n": -1.50, "big": 123456789012345678901234567890, "e": 1E2, "t": true, "f": false,)"
      R"( "z": null, "o": {"k": "v"}, "a": [1, "2", []], "n": 7} )");
  ASSERT_EQ(value.kind, Value::Kind::kObject);
  EXPECT_TRUE(value.text.empty());
  std::vector<std::string> names;
  std::vector<std::string> texts;
  for (const auto& member : value.members) {
    names.push_back(member.first);
    texts.push_back(member.second.text);
  }
  // Both members named "n" stay in the list at their places, first and last; only Find settles on
  // one of them.
  EXPECT_EQ(names, (std::vector<std::string>{"n", "big", "e", "t", "f", "z", "o", "a", "n"}));
  EXPECT_EQ(texts, (std::vector<std::string>{"-1.50", "123456789012345678901234567890", "1E2",
                                             "true", "false", "null", "", "", "7"}));
  // The first of a repeated name.
  ASSERT_NE(value.Find("n"), nullptr);
  EXPECT_EQ(value.Find("n")->text, "-1.50");
  EXPECT_EQ(value.Find("n")->kind, Value::Kind::kNumber);
  EXPECT_EQ(value.Find("missing"), nullptr);

  const Value* object = value.Find("o");
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->kind, Value::Kind::kObject);
  ASSERT_EQ(object->members.size(), 1u);
  EXPECT_EQ(object->members[0].first, "k");
  EXPECT_EQ(object->members[0].second.text, "v");

  const Value* array = value.Find("a");
  ASSERT_NE(array, nullptr);
  // ASSERT rather than EXPECT, because the indexing below would be undefined on a shorter list.
  ASSERT_EQ(array->members.size(), 3u);
  EXPECT_EQ(array->members[0].second.kind, Value::Kind::kNumber);
  EXPECT_EQ(array->members[1].second.kind, Value::Kind::kString);
  EXPECT_EQ(array->members[1].second.text, "2");
  EXPECT_EQ(array->members[2].second.kind, Value::Kind::kArray);
  // Array elements sit in the same members list as object members, with an empty name in place of
  // a key.
  for (const auto& element : array->members) EXPECT_TRUE(element.first.empty());
}


// The texts of "private"'s children through the tree, or the error's text.
std::optional<std::vector<std::string>> TreeChildTexts(const std::string& json,
                                                       std::string* error) {
  try {
    const Value root = Read(json);
    std::vector<std::string> texts;
    // An absent member leaves the list empty, which is a different result from nullopt: empty
    // means the text was read, nullopt that it was refused. A plain value such as 5 has no members
    // and so gives an empty list too.
    if (const Value* member = root.Find("private")) {
      for (const auto& child : member->members) texts.push_back(child.second.text);
    }
    return texts;
  } catch (const SyntaxError& e) {
    *error = e.what();
    return std::nullopt;
  }
}

std::optional<std::vector<std::string>> ScannedChildTexts(const std::string& json,
                                                          std::string* error) {
  try {
    // The result has the same form as that of TreeChildTexts, so the two can be compared directly.
    return ReadChildTexts(json, "private");
  } catch (const SyntaxError& e) {
    *error = e.what();
    return std::nullopt;
  }
}

struct ChildTextsCase {
  const char* name;
  std::string json;
  // The texts, or nullopt where the text is refused.
  std::optional<std::vector<std::string>> texts;
};

void PrintTo(const ChildTextsCase& c, std::ostream* os) { *os << c.name; }

class JsonReaderChildTexts : public ::testing::TestWithParam<ChildTextsCase> {};

// The scan must find what the tree holds and refuse what the tree refuses, with the same error.
TEST_P(JsonReaderChildTexts, AgreeWithTheTree) {
  std::string treeError;
  std::string scanError;
  const auto tree = TreeChildTexts(GetParam().json, &treeError);
  const auto scanned = ScannedChildTexts(GetParam().json, &scanError);
  // The tree is held to the table and the scan to the tree, so a failure shows which of the two
  // strayed. For accepted texts both error strings stay empty and compare equal.
  EXPECT_EQ(tree, GetParam().texts) << treeError;
  EXPECT_EQ(scanned, tree) << scanError;
  EXPECT_EQ(scanError, treeError);
}

using Texts = std::vector<std::string>;

// The malformed text after the member shows that the scan may not stop once it has its answer: it
// must read to the end to refuse what the tree refuses. The key with a zero byte must be compared
// by length, or it would pass for "private". For depth, the object and the array take two levels,
// so Nested(kMaxDepth - 2) reaches the bound exactly and Nested(kMaxDepth - 1) goes one past.
INSTANTIATE_TEST_SUITE_P(
    Private, JsonReaderChildTexts,
    ::testing::Values(
        ChildTextsCase{"Absent", R"({"say":"hi"})", Texts{}},
        ChildTextsCase{"Array", R"({"private":[5,"6",7]})", Texts{"5", "6", "7"}},
        ChildTextsCase{"ObjectMemberValues", R"({"private":{"a":5,"private":"6"}})",
                       Texts{"5", "6"}},
        ChildTextsCase{"PlainValue", R"({"private":5})", Texts{}},
        ChildTextsCase{"EmptyArray", R"({"private":[]})", Texts{}},
        ChildTextsCase{"LeadingZeroIsRefused", R"({"private":[1,007]})", std::nullopt},
        ChildTextsCase{"LiteralsAndNumbers", R"({"private":[null,true,false,-1.50,1E2]})",
                       Texts{"null", "true", "false", "-1.50", "1E2"}},
        ChildTextsCase{"NestedChildrenGiveEmptyText",
                       R"({"private":[[5,[6]],{"private":[7]},8]})", Texts{"", "", "8"}},
        ChildTextsCase{"NestedMemberIsNotTopLevel",
                       R"({"x":{"private":[5]},"y":[{"private":[6]}]})", Texts{}},
        ChildTextsCase{"NotAnObject", R"([{"private":[5]}])", Texts{}},
        ChildTextsCase{"StringRoot", R"("private")", Texts{}},
        ChildTextsCase{"FirstOfTwoWins", R"({"private":[5],"private":[6]})", Texts{"5"}},
        ChildTextsCase{"FirstPlainValueWins", R"({"private":1,"private":[6]})", Texts{}},
        ChildTextsCase{"AfterOtherMembers", R"({"a":[1,{"b":2}],"private":[3]})", Texts{"3"}},
        ChildTextsCase{"EscapedKey", R"({"priv\u0061te":[5]})", Texts{"5"}},
        ChildTextsCase{"EscapedStrings", R"({"private":["\u0035","a\"b"]})", Texts{"5", "a\"b"}},
        ChildTextsCase{"KeyWithZeroByte", R"({"private\u0000":[5]})", Texts{}},
        ChildTextsCase{"KeyPrefix", R"({"privat":[5],"privatee":[6]})", Texts{}},
        ChildTextsCase{"ChildrenAtTheDepthBound",
                       "{\"private\":[" + Nested(kMaxDepth - 2) + ",2]}", Texts{"", "2"}},
        ChildTextsCase{"TooDeepInsideTheMember",
                       "{\"private\":[" + Nested(kMaxDepth - 1) + "]}", std::nullopt},
        ChildTextsCase{"TooDeepBeforeTheMember",
                       "{\"a\":" + Nested(kMaxDepth) + ",\"private\":[5]}", std::nullopt},
        ChildTextsCase{"FarTooDeep", std::string(100000, '['), std::nullopt},
        ChildTextsCase{"MalformedAfterTheMember", R"({"private":[5],"x":})", std::nullopt},
        ChildTextsCase{"TruncatedInsideTheMember", R"({"private":[5,)", std::nullopt},
        ChildTextsCase{"ZeroByteAfter", std::string("{\"private\":[5]}\0", 16), std::nullopt},
        ChildTextsCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });


// The two readings side by side, each through the tree and through the scan, which must agree.
struct ReadingsCase {
  const char* name;
  std::string json;
  std::optional<std::vector<std::string>> strict;   // "private"'s texts, nullopt: refused
  std::optional<std::vector<std::string>> lenient;
};

void PrintTo(const ReadingsCase& c, std::ostream* os) { *os << c.name; }

class JsonReaderReadings : public ::testing::TestWithParam<ReadingsCase> {};

// Does the work of TreeChildTexts with the options passed in; the default reading keeps its own
// helper so that the call without options is tested as well.
std::optional<std::vector<std::string>> TreeTexts(const std::string& json, const Options& options,
                                                  std::string* error) {
  try {
    std::vector<std::string> texts;
    const Value root = Read(json, options);
    if (const Value* member = root.Find("private")) {
      for (const auto& child : member->members) texts.push_back(child.second.text);
    }
    return texts;
  } catch (const SyntaxError& e) {
    *error = e.what();
    return std::nullopt;
  }
}

std::optional<std::vector<std::string>> ScanTexts(const std::string& json, const Options& options,
                                                  std::string* error) {
  try {
    return ReadChildTexts(json, "private", options);
  } catch (const SyntaxError& e) {
    *error = e.what();
    return std::nullopt;
  }
}

// Each case runs twice, strict first. The error strings are made anew in each round, so a message
// from the strict refusal cannot linger into the lenient comparison.
TEST_P(JsonReaderReadings, TakeWhatEachReadingTakes) {
  const ReadingsCase& c = GetParam();
  for (const bool lenient : {false, true}) {
    const Options options{kMaxDepth, lenient};
    std::string treeError;
    std::string scanError;
    const auto tree = TreeTexts(c.json, options, &treeError);
    EXPECT_EQ(tree, lenient ? c.lenient : c.strict) << (lenient ? "lenient " : "strict ")
                                                     << treeError;
    EXPECT_EQ(ScanTexts(c.json, options, &scanError), tree) << scanError;
    EXPECT_EQ(scanError, treeError);
  }
}

// An integer of 400 digits, past the largest finite double of about 1.8e308, so that size is
// tested without an exponent too.
const std::string kFourHundredNines(400, '9');

// The lenient reading keeps an oversized number as written and puts U+FFFD (EF BF BD) for a lone
// surrogate, but it does not loosen the grammar: 1e400.5 and a trailing comma are refused either
// way. A lone low surrogate passes the strict reading as its three raw bytes ED B0 80. A proper
// pair is joined in both: D83D DE00 gives U+1F600. In the depth cases the outer object and array
// add two levels, so 63 brackets make 65 containers and 64 make 66.
INSTANTIATE_TEST_SUITE_P(
    Private, JsonReaderReadings,
    ::testing::Values(
        ReadingsCase{"HugeNumber", R"({"private":[1e400]})", std::nullopt, Texts{"1e400"}},
        ReadingsCase{"HugeNumbersAmongOthers",
                     "{\"private\":[1,-1E+400,2," + kFourHundredNines + ",3e-999]}",
                     std::nullopt, Texts{"1", "-1E+400", "2", kFourHundredNines, "3e-999"}},
        ReadingsCase{"HugeNumberInsideAString", R"({"private":["1e400"]})", Texts{"1e400"},
                     Texts{"1e400"}},
        ReadingsCase{"HugeNumberThenGarbage", R"({"private":[1e400.5]})", std::nullopt,
                     std::nullopt},
        ReadingsCase{"HugeNumberBeforeAnError", R"({"private":[1e400,]})", std::nullopt,
                     std::nullopt},
        ReadingsCase{"LoneHighSurrogate", R"({"private":["\ud800"]})", std::nullopt,
                     Texts{"\xEF\xBF\xBD"}},
        ReadingsCase{"LoneLowSurrogate", R"({"private":["\udc00"]})", Texts{"\xED\xB0\x80"},
                     Texts{"\xEF\xBF\xBD"}},
        ReadingsCase{"SurrogateInAName", R"({"\udbff":1,"private":[5]})", std::nullopt,
                     Texts{"5"}},
        ReadingsCase{"EscapedBackslashBeforeU", R"({"private":["\\ud800"]})",
                     Texts{"\\ud800"}, Texts{"\\ud800"}},
        ReadingsCase{"EscapedQuoteBeforeEscape", R"({"private":["\"\ud800"]})", std::nullopt,
                     Texts{"\"\xEF\xBF\xBD"}},
        ReadingsCase{"Pair", R"({"private":["\uD83D\uDE00"]})", Texts{"\xF0\x9F\x98\x80"},
                     Texts{"\xF0\x9F\x98\x80"}},
        // The lenient reading counts the levels below the top: an empty array may stand at
        // the last, whose content would be one level too deep.
        ReadingsCase{"EmptyArrayOnePast",
                     "{\"private\":[" + std::string(63, '[') + std::string(63, ']') + "]}",
                     std::nullopt, Texts{""}},
        ReadingsCase{"ValueOnePast", "{\"private\":[" + Nested(63) + "]}", std::nullopt,
                     std::nullopt},
        ReadingsCase{"EmptyArrayTwoPast",
                     "{\"private\":[" + std::string(64, '[') + std::string(64, ']') + "]}",
                     std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Stand-ins have the length of what they stand for, so an error is placed in the text as given.
TEST(JsonReaderReadings, LenientErrorsStopAtTheBytesOfTheText) {
  // Each offset is that of the offending byte in the original text. In "[1e400,]" the number fills
  // bytes 1 to 5 and the comma byte 6, so the bracket is at 7; had the number been shortened to
  // one digit, the error would land at 3. The escape fills bytes 2 to 7, which puts its bracket at
  // 10, and 400 digits plus a space put the x at 402.
  for (const auto& [json, offset] :
       std::vector<std::pair<std::string, std::size_t>>{{"[1e400,]", 7},
                                                        {"[\"\\ud800\",]", 10},
                                                        {"[" + kFourHundredNines + " x]", 402}}) {
    try {
      Read(json, Options{kMaxDepth, true});
      ADD_FAILURE() << json << " read without error";
    } catch (const SyntaxError& error) {
      EXPECT_EQ(error.Offset(), offset) << error.what();
    }
  }
}

}  // namespace

}  // namespace vlm::json
