// The JSON writer's two forms: bytes for the wire exactly as given, and UTF-8 output lines whose
// member names stay distinct whatever their bytes.
#include "client/json.hpp"

#include <set>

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
