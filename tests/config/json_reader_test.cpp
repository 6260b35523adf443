#include "config/json_reader.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vlm::config {

namespace {

// A nesting of that many arrays with a number innermost: depth counts the containers.
std::string Nested(std::size_t depth) {
  // Nested(2) gives [[1]] and Nested(0) the bare number, so a container written around the result
  // adds one level.
  return std::string(depth, '[') + "1" + std::string(depth, ']');
}

struct BytesCase {
  const char* name;
  std::string json;   // one string value
  std::string bytes;  // what the reader must hand back
};

class JsonReaderBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(JsonReaderBytes, StringBytesAreKept) {
  const JsonValue value = ReadJson(GetParam().json);
  EXPECT_EQ(value.kind, JsonValue::Kind::kString);
  EXPECT_EQ(value.text, GetParam().bytes);
}

// The Shift-JIS and lone high bytes are not valid UTF-8, yet must pass through unchanged; only
// escapes are rewritten. In the trail byte case the string holds 95 5C 6E and comes back as 95 0A,
// because 5C and n are read as a newline escape. The expected value with a zero byte needs its
// length of 3, since a string built from the bare literal would end after the a.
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

TEST_P(JsonReaderMalformed, RaisesWithTheOffset) {
  try {
    ReadJson(GetParam().json);
    ADD_FAILURE() << "read without error";
  } catch (const JsonSyntaxError& error) {
    EXPECT_EQ(error.Offset(), GetParam().offset) << error.what();
    EXPECT_FALSE(error.Reason().empty());
  }
}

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
  EXPECT_NO_THROW(ReadJson(Nested(kJsonMaxDepth)));
  // Objects and arrays draw on the same bound: the outer object takes one level, leaving
  // kJsonMaxDepth - 1 for the arrays.
  EXPECT_NO_THROW(ReadJson("{\"a\":" + Nested(kJsonMaxDepth - 1) + "}"));
  EXPECT_THROW(ReadJson(Nested(kJsonMaxDepth + 1)), JsonSyntaxError);
  EXPECT_THROW(ReadJson("{\"a\":" + Nested(kJsonMaxDepth) + "}"), JsonSyntaxError);
}

// Deep enough to overflow any stack one frame per level would use.
TEST(JsonReaderDepth, FarTooDeepIsRefusedAtTheBound) {
  for (const std::string& json : {std::string(1000000, '['), std::string(500000, '[') + "]",
                                  [] {
                                    std::string s;
                                    for (int i = 0; i < 300000; ++i) s += "{\"a\":";
                                    return s;
                                  }()}) {
    try {
      ReadJson(json);
      ADD_FAILURE() << "read without error";
    } catch (const JsonSyntaxError& error) {
      // None of these texts is complete, so the reason is what shows that reading stopped at the
      // bound and not at the end of input.
      EXPECT_EQ(error.Reason(), "nesting deeper than 64 levels");
    }
  }
}

TEST(JsonReaderTree, ValuesKeepTheirTextAndOrder) {
  // Numbers keep their spelling: -1.50 keeps its last zero, 1E2 is not expanded, and 30 digits
  // survive without rounding.
  const JsonValue value = ReadJson(
      R"( {"n": -1.50, "big": 123456789012345678901234567890, "e": 1E2, "t": true, "f": false,)"
      R"( "z": null, "o": {"k": "v"}, "a": [1, "2", []], "n": 7} )");
  ASSERT_EQ(value.kind, JsonValue::Kind::kObject);
  EXPECT_TRUE(value.text.empty());
  std::vector<std::string> names;
  std::vector<std::string> texts;
  // Both n members are listed, as the tree drops no duplicates; the containers o and a give the
  // two empty texts.
  for (const auto& member : value.members) {
    names.push_back(member.first);
    texts.push_back(member.second.text);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"n", "big", "e", "t", "f", "z", "o", "a", "n"}));
  EXPECT_EQ(texts, (std::vector<std::string>{"-1.50", "123456789012345678901234567890", "1E2",
                                             "true", "false", "null", "", "", "7"}));
  // The first of a repeated name.
  ASSERT_NE(value.Find("n"), nullptr);
  EXPECT_EQ(value.Find("n")->text, "-1.50");
  EXPECT_EQ(value.Find("n")->kind, JsonValue::Kind::kNumber);
  EXPECT_EQ(value.Find("missing"), nullptr);

  const JsonValue* object = value.Find("o");
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->kind, JsonValue::Kind::kObject);
  ASSERT_EQ(object->members.size(), 1u);
  EXPECT_EQ(object->members[0].first, "k");
  EXPECT_EQ(object->members[0].second.text, "v");

  const JsonValue* array = value.Find("a");
  ASSERT_NE(array, nullptr);
  ASSERT_EQ(array->members.size(), 3u);
  EXPECT_EQ(array->members[0].second.kind, JsonValue::Kind::kNumber);
  EXPECT_EQ(array->members[1].second.kind, JsonValue::Kind::kString);
  EXPECT_EQ(array->members[1].second.text, "2");
  EXPECT_EQ(array->members[2].second.kind, JsonValue::Kind::kArray);
  // Array elements sit in the same members list as object members, with an empty name.
  for (const auto& element : array->members) EXPECT_TRUE(element.first.empty());
}


// The texts of "private"'s children through the tree, or the error's text.
std::optional<std::vector<std::string>> TreeChildTexts(const std::string& json,
                                                       std::string* error) {
  try {
    const JsonValue root = ReadJson(json);
    std::vector<std::string> texts;
    // An absent member and a plain value, which has no members, both end as an empty list; nullopt
    // is kept for refused text.
    if (const JsonValue* member = root.Find("private")) {
      for (const auto& child : member->members) texts.push_back(child.second.text);
    }
    return texts;
  } catch (const JsonSyntaxError& e) {
    *error = e.what();
    return std::nullopt;
  }
}

// Gives the scan's result in the form of TreeChildTexts. The error is written only on a refusal,
// so it stays empty on both sides when both succeed.
std::optional<std::vector<std::string>> ScannedChildTexts(const std::string& json,
                                                          std::string* error) {
  try {
    return ReadJsonChildTexts(json, "private");
  } catch (const JsonSyntaxError& e) {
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

// gtest finds this by argument-dependent lookup; without it a failing case would be printed as the
// raw bytes of the struct.
void PrintTo(const ChildTextsCase& c, std::ostream* os) { *os << c.name; }

class JsonReaderChildTexts : public ::testing::TestWithParam<ChildTextsCase> {};

// The scan must find what the tree holds and refuse what the tree refuses, with the same error.
TEST_P(JsonReaderChildTexts, AgreeWithTheTree) {
  std::string treeError;
  std::string scanError;
  const auto tree = TreeChildTexts(GetParam().json, &treeError);
  const auto scanned = ScannedChildTexts(GetParam().json, &scanError);
  // The tree is held to the listed texts as well, so two equal but wrong results do not pass.
  EXPECT_EQ(tree, GetParam().texts) << treeError;
  EXPECT_EQ(scanned, tree) << scanError;
  EXPECT_EQ(scanError, treeError);
}

using Texts = std::vector<std::string>;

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
                       "{\"private\":[" + Nested(kJsonMaxDepth - 2) + ",2]}", Texts{"", "2"}},
        ChildTextsCase{"TooDeepInsideTheMember",
                       "{\"private\":[" + Nested(kJsonMaxDepth - 1) + "]}", std::nullopt},
        ChildTextsCase{"TooDeepBeforeTheMember",
                       "{\"a\":" + Nested(kJsonMaxDepth) + ",\"private\":[5]}", std::nullopt},
        ChildTextsCase{"FarTooDeep", std::string(100000, '['), std::nullopt},
        ChildTextsCase{"MalformedAfterTheMember", R"({"private":[5],"x":})", std::nullopt},
        ChildTextsCase{"TruncatedInsideTheMember", R"({"private":[5,)", std::nullopt},
        ChildTextsCase{"ZeroByteAfter", std::string("{\"private\":[5]}\0", 16), std::nullopt},
        ChildTextsCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace vlm::config
