// What loading tells the operator: one warning for each thing in config.json it could not use
// as written, and the settings it runs with. The settings themselves are config_test.cpp's.
#include "config/config.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlm::config {

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct WarningCase {
  const char* name;
  std::string json;
  std::vector<std::string> warnings;
};

void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

class ConfigWarnings : public ::testing::TestWithParam<WarningCase> {};

TEST_P(ConfigWarnings, OneLineForEachThingNotUsedAsWritten) {
  const WarningCase& c = GetParam();
  std::istringstream reported(c.json);
  ConfigReport report;
  const Config config = Config::Parse(reported, &report);
  EXPECT_EQ(report.warnings, c.warnings) << "json: " << c.json;
  // Reporting never changes what is loaded.
  std::istringstream plain(c.json);
  EXPECT_EQ(config.SettingsText(), Config::Parse(plain).SettingsText());
}

const char kAll[] = "; every setting takes its default";

const WarningCase kWarnings[] = {
    {"EmptyObject", "{}", {}},
    {"EveryKeyUsable",
     R"({"port": "40000", "server_name": "A", "stage": 12, "capacity": " 7 ", "receive_limit_1": -1,
         "receive_limit_2": 0, "login_timeout_seconds": 30, "blocking_address_patterns": ["10.*", 5]})",
     {}},
    {"TrailingComma",
     R"({"port": 40000,})",
     {std::string(
          "The configuration is not valid JSON (missing a name for object member at byte 15)") +
      kAll}},
    {"EmptyFile",
     "",
     {std::string("The configuration is not valid JSON (the document is empty at byte 0)") + kAll}},
    {"TopLevelArray",
     R"([{"port": 40000}])",
     {std::string("The configuration is an array, not an object") + kAll}},
    {"MisspelledKey",
     R"({"capcity": 5})",
     {R"(Unknown key "capcity" is ignored; did you mean "capacity"?)"}},
    {"MisspelledLongKey",
     R"({"blocked_address_patterns": ["1.*"]})",
     {R"(Unknown key "blocked_address_patterns" is ignored; did you mean "blocking_address_patterns"?)"}},
    {"OtherCase", R"({"Port": 1})", {R"(Unknown key "Port" is ignored; did you mean "port"?)"}},
    {"UnrelatedKey", R"({"comment": "x"})", {R"(Unknown key "comment" is ignored)"}},
    {"PortOutOfRange",
     R"({"port": 70000})",
     {R"("port": 70000 is out of range (0 to 65535); the default 39390 is used)"}},
    {"PortFraction",
     R"({"port": 39400.5})",
     {R"("port": 39400.5 is not a whole number; the default 39390 is used)"}},
    {"PortNegative",
     R"({"port": -1})",
     {R"("port": -1 is out of range (0 to 65535); the default 39390 is used)"}},
    {"PortLetters",
     R"({"port": "high"})",
     {R"("port": "high" is not a whole number; the default 39390 is used)"}},
    {"CapacityLiteral",
     R"({"capacity": true})",
     {R"("capacity": true is not a number; the default 20 is used)"}},
    {"LimitArray",
     R"({"receive_limit_2": [1]})",
     {R"("receive_limit_2": an array is not a number; the default 100 is used)"}},
    {"LimitHuge",
     R"({"receive_limit_1": 99999999999999999999})",
     {R"("receive_limit_1": 99999999999999999999 is out of range (-2147483648 to 2147483647); the default 60 is used)"}},
    {"LoginTimeoutExponent",
     R"({"login_timeout_seconds": 1e3})",
     {R"("login_timeout_seconds": 1e3 is not a whole number; the default 60 is used)"}},
    {"NameObject",
     R"({"server_name": {"a": 1}})",
     {R"("server_name": an object is not a string; the text "" is used)"}},
    {"StageNull",
     R"({"stage": null})",
     {R"("stage": null is not a string; the text "null" is used)"}},
    {"PatternsString",
     R"({"blocking_address_patterns": "127.0.0.*"})",
     {R"("blocking_address_patterns": "127.0.0.*" is not an array; no address is blocked)"}},
    {"PatternsObject",
     R"({"blocking_address_patterns": {"home": "127.*"}})",
     {R"("blocking_address_patterns": an object, not an array; the values of its members are the patterns)"}},
    {"PatternsNestedElement",
     R"({"blocking_address_patterns": ["1.*", ["2.*"], "3.*"]})",
     {R"("blocking_address_patterns": element 2 is an array, not a string; it is the empty pattern, which blocks nothing)"}},
    {"KeyTwice",
     R"({"port": 40000, "port": 40001, "port": 40002})",
     {R"(Key "port" is given more than once; the first value counts)"}},
    {"SeveralInFileOrder",
     R"({"capcity": 5, "port": 70000, "blocking_address_patterns": "10.*"})",
     {R"(Unknown key "capcity" is ignored; did you mean "capacity"?)",
      R"("port": 70000 is out of range (0 to 65535); the default 39390 is used)",
      R"("blocking_address_patterns": "10.*" is not an array; no address is blocked)"}},
};
INSTANTIATE_TEST_SUITE_P(Values, ConfigWarnings, ::testing::ValuesIn(kWarnings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigSettingsText, EveryKeyWithItsValue) {
  std::istringstream json(
      R"({"port": 0, "server_name": "A \"B\"", "stage": "s", "capacity": 3, "receive_limit_1": 4,
          "receive_limit_2": 5, "login_timeout_seconds": 6, "blocking_address_patterns": ["1.*", "2.?"],
          "metrics_address": "127.0.0.1:9390", "log_directory": "logs"})");
  EXPECT_EQ(
      Config::Parse(json).SettingsText(),
      R"(port 0, server_name "A \"B\"", stage "s", capacity 3, receive_limit_1 4, )"
      R"(receive_limit_2 5, login_timeout_seconds 6, blocking_address_patterns ["1.*", "2.?"], )"
      R"(metrics_address "127.0.0.1:9390", log_directory "logs")");
}

TEST(ConfigSettingsText, NamesEveryKnownKey) {
  const std::string text = Config().SettingsText();
  for (const std::string& key : Config::KeyNames()) {
    EXPECT_NE(text.find(key + " "), std::string::npos) << key;
  }
}

class ConfigLoadReport : public ::testing::Test {
 protected:
  const test_support::TempDir dir_;
};

TEST_F(ConfigLoadReport, NamesTheFileRead) {
  const std::string path = dir_.Write("config.json", R"({"capcity": 1})");
  ConfigReport report;
  Config::Load(path, &report);
  EXPECT_EQ(report.source, "Read the configuration from " + path);
  EXPECT_THAT(report.warnings,
              ElementsAre(R"(Unknown key "capcity" is ignored; did you mean "capacity"?)"));
}

TEST_F(ConfigLoadReport, SaysWhenThereIsNoFile) {
  const std::string path = dir_.File("config.json");
  ConfigReport report;
  Config::Load(path, &report);
  EXPECT_EQ(report.source, "No configuration file " + path + ": every setting takes its default");
  EXPECT_THAT(report.warnings, IsEmpty());
}

TEST_F(ConfigLoadReport, WarnsWhenTheFileCannotBeRead) {
  const std::string path = dir_.File("config.json");
  std::filesystem::create_directory(path);
  ConfigReport report;
  Config::Load(path, &report);
  EXPECT_EQ(report.source, "No configuration read from " + path);
  EXPECT_THAT(report.warnings, ElementsAre(path + " cannot be read" + kAll));
}

// The shipped example is every key at its default, so an operator can start from it.
TEST(ConfigExample, HoldsEveryKeyAtItsDefault) {
  const std::string path = std::string(VLM_SOURCE_DIR) + "/packaging/config.example.json";
  ConfigReport report;
  const Config example = Config::Load(path, &report);
  EXPECT_EQ(report.source, "Read the configuration from " + path);
  EXPECT_THAT(report.warnings, IsEmpty());
  EXPECT_EQ(example.SettingsText(), Config().SettingsText());

  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> names;
  for (const auto& member : json::Read(text).members) names.push_back(member.first);
  EXPECT_EQ(names, Config::KeyNames());
}

}  // namespace

}  // namespace vlm::config
