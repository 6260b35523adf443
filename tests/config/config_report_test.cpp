// What loading tells the operator: one warning for each thing in config.json it could not use
// as written, and the settings it runs with. The settings themselves are config_test.cpp's.
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <stdexcept>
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

// One config.json text with the complete list of warnings it must give. An empty list is a claim
// too: everything in the text is usable as written.
struct WarningCase {
  const char* name;
  std::string json;
  // Compared whole, so the wording, the number of warnings and their order all count.
  // SeveralInFileOrder pins the order to the one in which the keys stand in the text.
  std::vector<std::string> warnings;
};

// GoogleTest finds this overload through the argument's namespace. Without it a failing case would
// be printed as the raw bytes of the struct.
void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

class ConfigWarnings : public ::testing::TestWithParam<WarningCase> {};

// Parses the same text twice, once with a report and once without, so it checks both the warnings
// and that asking for them has no side effect on the settings.
TEST_P(ConfigWarnings, OneLineForEachThingNotUsedAsWritten) {
  const WarningCase& c = GetParam();
  std::istringstream reported(c.json);
  ConfigReport report;
  const Config config = Config::Parse(reported, &report);
  EXPECT_EQ(report.warnings, c.warnings) << "json: " << c.json;
  // Reporting never changes what is loaded.
  std::istringstream plain(c.json);
  // The second parse needs a stream of its own, since the first one has already been read.
  // SettingsText stands in for a comparison of the two Config objects.
  EXPECT_EQ(config.SettingsText(), Config::Parse(plain).SettingsText());
}

// The ending shared by the warnings that give up the whole file, as opposed to one key. The table
// wraps the text before it in std::string because two character arrays cannot be joined with +.
const char kAll[] = "; every setting takes its default";

// Byte offsets in the syntax errors count from 0. In {"port": 40000,} the brace opens at 0, the
// digits fill 9 to 13 and the comma is at 14, so the name is missed at the closing brace, byte 15.
// Values are quoted as the file spells them: 1e3 stays 1e3, and a string keeps its quotes. Element
// numbers of the patterns count from 1, so the nested array in the middle of three is element 2.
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
    // What every status answer and StageInfo carries: the status record must fit a datagram.
    {"StageLongerThan4096Bytes",
     "{\"stage\": \"" + std::string(70000, 's') + "\"}",
     {"\"stage\": a text of 70000 bytes is longer than 4096 bytes; the default "
      "\"stage:\x83\x6E\x83\x8B\x83\x4A\x83\x5B\x92\xAC\" is used"}},
    {"ServerNameLongerThan4096Bytes",
     "{\"server_name\": \"" + std::string(4097, 'n') + "\"}",
     {R"("server_name": a text of 4097 bytes is longer than 4096 bytes; the default "VLM Server" is used)"}},
    {"ServerNameOf4096Bytes", "{\"server_name\": \"" + std::string(4096, 'n') + "\"}", {}},
    {"PatternsString",
     R"({"blocking_address_patterns": "127.0.0.*"})",
     {R"("blocking_address_patterns": "127.0.0.*" is not an array; no address is blocked)"}},
    {"PatternsObject",
     R"({"blocking_address_patterns": {"home": "127.*"}})",
     {R"("blocking_address_patterns": an object, not an array; the values of its members are the patterns)"}},
    {"PatternsNestedElement",
     R"({"blocking_address_patterns": ["1.*", ["2.*"], "3.*"]})",
     {R"("blocking_address_patterns": element 2 is an array, not a string; it is the empty pattern, which blocks nothing)"}},
    {"MetricsAddressNotAnAddress",
     R"({"metrics_address": "nonsense"})",
     {R"("metrics_address": "nonsense" is not PORT or IPV4:PORT; the metrics endpoint is off)"}},
    {"MetricsAddressObject",
     R"({"metrics_address": {}})",
     {R"("metrics_address": an object is not PORT or IPV4:PORT; the metrics endpoint is off)"}},
    {"BindAddressName",
     R"({"bind_address": "localhost"})",
     {R"("bind_address": "localhost" is not an IPv4 or IPv6 address; the default "0.0.0.0" is used)"}},
    {"BindAddressNumber",
     R"({"bind_address": 0})",
     {R"("bind_address": 0 is not an IPv4 or IPv6 address; the default "0.0.0.0" is used)"}},
    {"KeyTwice",
     R"({"port": 40000, "port": 40001, "port": 40002})",
     {R"(Key "port" is given more than once; the first value counts)"}},
    {"SeveralInFileOrder",
     R"({"capcity": 5, "port": 70000, "blocking_address_patterns": "10.*"})",
     {R"(Unknown key "capcity" is ignored; did you mean "capacity"?)",
      R"("port": 70000 is out of range (0 to 65535); the default 39390 is used)",
      R"("blocking_address_patterns": "10.*" is not an array; no address is blocked)"}},
};
// The case name becomes the last part of the test's name, so names in a table must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Values, ConfigWarnings, ::testing::ValuesIn(kWarnings),
                         [](const auto& info) { return std::string(info.param.name); });

// The numbers are all different, so two settings printed in each other's place cannot go
// unnoticed. The server name holds quotes to show that texts are escaped again on output.
TEST(ConfigSettingsText, EveryKeyWithItsValue) {
  std::istringstream json(
      R"({"port": 0, "server_name": "A \"B\"", "stage": "s", "capacity": 3, "receive_limit_1": 4,
          "receive_limit_2": 5, "login_timeout_seconds": 6, "tcp_keepalive_seconds": 7,
          "max_connections_per_address": 10,
          "status_answers_per_second": 8, "status_answer_burst": 9,
          "output_limit_hard_bytes": 11, "output_limit_soft_bytes": 12,
          "output_limit_soft_seconds": 13,
          "blocking_address_patterns": ["1.*", "2.?"], "metrics_address": "127.0.0.1:9390",
          "log_directory": "logs", "bind_address": "::", "pid_file": "run/vlm.pid"})");
  // The adjacent literals join into one line of text. The comma and blank at the end of a piece
  // belong to that text, so a new key needs them as well.
  EXPECT_EQ(
      Config::Parse(json).SettingsText(),
      R"(port 0, server_name "A \"B\"", stage "s", capacity 3, receive_limit_1 4, )"
      R"(receive_limit_2 5, login_timeout_seconds 6, tcp_keepalive_seconds 7, )"
      R"(max_connections_per_address 10, )"
      R"(status_answers_per_second 8, status_answer_burst 9, )"
      R"(output_limit_hard_bytes 11, output_limit_soft_bytes 12, output_limit_soft_seconds 13, )"
      R"(blocking_address_patterns ["1.*", "2.?"], )"
      R"(metrics_address "127.0.0.1:9390", log_directory "logs", bind_address "::", )"
      R"(pid_file "run/vlm.pid")");
}

// Ties SettingsText to KeyNames: a key added to the list but not to the printed text fails here,
// without this test having to be edited.
TEST(ConfigSettingsText, NamesEveryKnownKey) {
  const std::string text = Config().SettingsText();
  for (const std::string& key : Config::KeyNames()) {
    // The blank after the key requires the name to end there, so a longer key that merely starts
    // with it does not count as a match.
    EXPECT_NE(text.find(key + " "), std::string::npos) << key;
  }
}

// GoogleTest builds a new fixture object for each test, so files written to config.json by one
// test are never seen by another.
class ConfigLoadReport : public ::testing::Test {
 protected:
  const test_support::TempDir dir_;
};

// Load fills both halves of the report: source says where the settings came from, and warnings
// holds the same text that Parse gives for this key.
TEST_F(ConfigLoadReport, NamesTheFileRead) {
  const std::string path = dir_.Write("config.json", R"({"capcity": 1})");
  ConfigReport report;
  Config::Load(path, &report);
  EXPECT_EQ(report.source, "Read the configuration from " + path);
  EXPECT_THAT(report.warnings,
              ElementsAre(R"(Unknown key "capcity" is ignored; did you mean "capacity"?)"));
}

// Nothing is created at the path here. A missing file is an ordinary way to run, so it is told in
// source and adds no warning.
TEST_F(ConfigLoadReport, SaysWhenThereIsNoFile) {
  const std::string path = dir_.File("config.json");
  ConfigReport report;
  Config::Load(path, &report);
  EXPECT_EQ(report.source, "No configuration file " + path + ": every setting takes its default");
  EXPECT_THAT(report.warnings, IsEmpty());
}

// Something is at the path but cannot be read as a file. That must not be reported like a missing
// file: source has other words, and a warning says that the defaults are in use.
TEST_F(ConfigLoadReport, WarnsWhenTheFileCannotBeRead) {
  const std::string path = dir_.File("config.json");
  std::filesystem::create_directory(path);
  ConfigReport report;
  Config::Load(path, &report);
  EXPECT_EQ(report.source, "No configuration read from " + path);
  EXPECT_THAT(report.warnings, ElementsAre(path + " cannot be read" + kAll));
}

// What Load makes of files that are not plain JSON files, or not plain files at all. Each case
// names what it prepares at the path; a case the old reader would hang on has a guard that
// ends the hang, so a fault shows as a failure rather than as a test that never ends.
struct FileCase {
  const char* name;
  // Makes the file at path, in dir; returns what the file must give: its capacity setting.
  std::int32_t (*make)(const std::string& path, const test_support::TempDir& dir);
  // "" when the file is read, else the warning's text after the path.
  std::string refusal;
};

// Prints the name only; the function pointer and the refusal text would say little in a failure
// message.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds the parameter without a second ::testing::Test base. TestWithParam would
// bring one along, next to the one that ConfigLoadReport already has.
class ConfigLoadFileKinds : public ConfigLoadReport,
                            public ::testing::WithParamInterface<FileCase> {};

// The case first prepares the path and returns the capacity to expect, then Load runs on a thread
// of its own under a time limit. The refusal text decides which pair of source and warnings must
// follow.
TEST_P(ConfigLoadFileKinds, ReadsOnlyRegularFilesWithinTheBound) {
  const std::string path = dir_.File("config.json");
  const std::int32_t capacity = GetParam().make(path, dir_);
  ConfigReport report;
  // The async policy is needed: a deferred task would not start until get(), and wait_for would
  // return at once without having tested anything. The lambda refers to path and report, which
  // stay alive because get() is called before they go out of scope.
  auto loading = std::async(std::launch::async, [&] { return Config::Load(path, &report); });
  if (loading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // A reader blocked on a FIFO: a writer that comes and goes lets it go on.
    ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
    // A non-fatal failure, so that the test goes on to get() and collects the thread.
    ADD_FAILURE() << "Load waited on the file";
  }
  // Waits for the thread and passes on an exception from Load. The report may be looked at only
  // after this, since Load writes to it on the other thread.
  const Config config = loading.get();
  EXPECT_EQ(config.Capacity(), capacity);
  if (GetParam().refusal.empty()) {
    EXPECT_EQ(report.source, "Read the configuration from " + path);
    EXPECT_THAT(report.warnings, IsEmpty());
  } else {
    EXPECT_EQ(report.source, "No configuration read from " + path);
    EXPECT_THAT(report.warnings, ElementsAre(path + " " + GetParam().refusal + kAll));
  }
}

// Binary mode keeps the bytes exactly as given. The stream is a temporary that is closed at the
// end of the statement, so the whole file is on disk before Load opens it.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Pads a small valid object with blanks, which JSON allows after the value, so that size alone
// decides the outcome. For capacity 9 the object takes 15 bytes, and a size of 1048576 adds
// 1048561 blanks. The size must not be below the length of the object, or resize would cut it.
std::string CapacityFile(std::int32_t capacity, std::size_t size) {
  std::string json = R"({"capacity": )" + std::to_string(capacity) + "}";
  json.resize(size, ' ');
  return json;
}

// The lambdas must capture nothing, because make is a plain function pointer. Refused files give
// 20, the default capacity.
const FileCase kFileKinds[] = {
    {"ByteOrderMark",
     [](const std::string& path, const test_support::TempDir&) {
       WriteFile(path, "\xEF\xBB\xBF{\"capacity\": 7}");
       return 7;
     },
     ""},
    {"SymlinkToARegularFile",
     [](const std::string& path, const test_support::TempDir& dir) {
       // The real file lies beside the link in the same directory. Load has to follow the link and
       // judge its target, not the link itself.
       std::filesystem::create_symlink(dir.Write("mounted.json", R"({"capacity": 8})"), path);
       return 8;
     },
     ""},
    {"AtTheBound",
     [](const std::string& path, const test_support::TempDir&) {
       WriteFile(path, CapacityFile(9, Config::kMaxFileBytes));
       return 9;
     },
     ""},
    {"OverTheBound",
     [](const std::string& path, const test_support::TempDir&) {
       // One byte more than the case before, and still valid JSON holding capacity 9. Getting 20
       // therefore shows that the file was refused whole and not cut at the bound.
       WriteFile(path, CapacityFile(9, Config::kMaxFileBytes + 1));
       return 20;
     },
     "is larger than 1048576 bytes"},
    {"Fifo",
     [](const std::string& path, const test_support::TempDir&) {
       // Throws because an ASSERT macro cannot be used in a function that returns a value.
       // GoogleTest reports the exception as a failure of this case.
       if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
       return 20;
     },
     "is a FIFO, not a regular file"},
    {"SymlinkToAnEndlessDevice",
     [](const std::string& path, const test_support::TempDir&) {
       // Reading this device never reaches an end, so a loader that reads until end of file would
       // not come back.
       std::filesystem::create_symlink("/dev/zero", path);
       return 20;
     },
     "is a character device, not a regular file"},
};
INSTANTIATE_TEST_SUITE_P(Files, ConfigLoadFileKinds, ::testing::ValuesIn(kFileKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// A syntax error's offset counts the file's bytes, the skipped mark among them.
TEST(ConfigByteOrderMark, OffsetsCountTheMark) {
  // The same text without the mark fails at byte 15; the three bytes of the mark move that to 18.
  std::istringstream json("\xEF\xBB\xBF{\"port\": 40000,}");
  ConfigReport report;
  Config::Parse(json, &report);
  EXPECT_THAT(report.warnings,
              ElementsAre(std::string("The configuration is not valid JSON (missing a name for "
                                      "object member at byte 18)") +
                          kAll));
}

// The shipped example is every key at its default, so an operator can start from it.
TEST(ConfigExample, HoldsEveryKeyAtItsDefault) {
  // VLM_SOURCE_DIR must be defined when this is compiled and name the source tree, so the test
  // does not depend on the directory it is run from.
  const std::string path = std::string(VLM_SOURCE_DIR) + "/packaging/config.example.json";
  ConfigReport report;
  const Config example = Config::Load(path, &report);
  EXPECT_EQ(report.source, "Read the configuration from " + path);
  EXPECT_THAT(report.warnings, IsEmpty());
  EXPECT_EQ(example.SettingsText(), Config().SettingsText());

  // Equal settings cannot show a key that is absent from the example, because it would take its
  // default anyway. So the file is read again as bare JSON and its member names are compared.
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being read as the declaration
  // of a function.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> names;
  for (const auto& member : json::Read(text).members) names.push_back(member.first);
  // Compares the order as well, so the example has to list its keys in the order of KeyNames.
  EXPECT_EQ(names, Config::KeyNames());
}

}  // namespace

}  // namespace vlm::config
