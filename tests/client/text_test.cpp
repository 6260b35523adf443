// Display and JSON forms of texts in unknown encodings, and the JSON reader for messages.
#include "client/json.hpp"
#include "client/text.hpp"

#include <gtest/gtest.h>

namespace vlm::client {

namespace {

struct TextCase {
  const char* name;
  std::string bytes;
  std::string display;
  std::string json;
};

const TextCase kTexts[] = {
    {"Ascii", "VLM Server", "VLM Server", "\"VLM Server\""},
    {"Utf8", "\xE3\x83\x8F\xE3\x83\xAB", "\xE3\x83\x8F\xE3\x83\xAB", "\"\xE3\x83\x8F\xE3\x83\xAB\""},
    // The default stage, stage:ハルカゼ町 in Shift-JIS.
    {"ShiftJis", "stage:\x83\x6E\x83\x8B\x83\x4A\x83\x5B\x92\xAC",
     "stage:\xE3\x83\x8F\xE3\x83\xAB\xE3\x82\xAB\xE3\x82\xBC\xE7\x94\xBA",
     "\"stage:\xE3\x83\x8F\xE3\x83\xAB\xE3\x82\xAB\xE3\x82\xBC\xE7\x94\xBA\""},
    // Neither UTF-8 nor Shift-JIS (0x81 needs a trail byte; 0xFF is no lead byte).
    {"Neither", "a\x81\xFF\\", "a\\x81\\xFF\\\\", "\"a\\\\x81\\\\xFF\\\\\\\\\""},
    {"Controls", "a\x1B[2Jb\n", "a\\x1B[2Jb\\x0A", "\"a\\u001B[2Jb\\n\""},
    // U+009B in UTF-8: a CSI to many terminals, so escaped like the C0 controls.
    {"C1Controls", "a\xC2\x9B" "31mb\xC2\x85", "a\\xC2\\x9B31mb\\xC2\\x85",
     "\"a\\u009B31mb\\u0085\""},
    {"Quote", "say \"hi\"", "say \"hi\"", "\"say \\\"hi\\\"\""},
    // An overlong UTF-8 form is not UTF-8; as Shift-JIS it is two half-width katakana.
    {"OverlongUtf8", "\xC0\xAF", "\xEF\xBE\x80\xEF\xBD\xAF", "\"\xEF\xBE\x80\xEF\xBD\xAF\""},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class TextForms : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextForms, ShowValidUtf8ThenShiftJisThenEscapedBytes) {
  EXPECT_EQ(client::DisplayText(GetParam().bytes), GetParam().display);
  EXPECT_EQ(client::JsonQuote(GetParam().bytes), GetParam().json);
  EXPECT_TRUE(client::IsValidUtf8(client::DisplayText(GetParam().bytes)));
}

INSTANTIATE_TEST_SUITE_P(Cases, TextForms, ::testing::ValuesIn(kTexts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Json, KeepsMembersInOrderAndNumbersAsWritten) {
  const client::JsonValue value = client::ParseJson(
      " {\"text\": \"a\\u00e9\\ud83d\\ude00\\n\", \"private\": [5, 5, 12345678901234567890],"
      " \"x\": {\"y\": [true, false, null, -1.5e3]}} ");
  ASSERT_TRUE(value.IsObject());
  EXPECT_EQ(value.Find("text")->Text(), "a\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ(value.Find("private")->Items().size(), 3u);
  EXPECT_EQ(value.Serialize(),
            "{\"text\":\"a\xC3\xA9\xF0\x9F\x98\x80\\n\",\"private\":[5,5,12345678901234567890],"
            "\"x\":{\"y\":[true,false,null,-1.5e3]}}");
  client::JsonValue copy = value;
  copy.Set("private", client::JsonValue::Array({client::JsonValue::Number(7)}));
  EXPECT_EQ(copy.Members()[1].first, "private");
  EXPECT_EQ(copy.Find("private")->Serialize(), "[7]");
}

TEST(Json, RefusesWhatIsNotOneJsonValue) {
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  for (const std::string& text :
       {std::string(""), std::string("{"), std::string("{\"a\":}"), std::string("[1,]"),
        std::string("01"), std::string("1."), std::string("\"a\nb\""), std::string("{} {}"),
        std::string("tru"), std::string("\"\\x\""), std::string("{\"a\" 1}"), deep}) {
    EXPECT_THROW(client::ParseJson(text), client::JsonError) << text.substr(0, 20);
  }
}

}  // namespace

}  // namespace vlm::client
