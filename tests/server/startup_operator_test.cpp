// The program as an operator meets it: its arguments, its log across restarts. Tests that start
// a server are named Startup* so CTest runs them one at a time (see this folder's CMakeLists.txt).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "server/run_modes.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/with_client_object_lock.hpp"
#include "tests/tools/process.hpp"

namespace vlm::server {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::Process;

const std::string kServer = std::string(VLM_BIN_DIR) + "/vlm-server";
const char kBanner[] = "INFO: Velmora Server 0.1.8 Build 20 ";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program in directory to its end.
Finished RunToEnd(const std::vector<std::string>& arguments,
                  const test_support::TempDir& directory) {
  const std::string errPath = directory.File("stderr.txt");
  Finished result;
  {
    Process process(kServer, arguments, directory.Path(), errPath);
    process.CloseInput();
    std::string line;
    while (process.ReadLine(line, 10s)) {
    }
    result.out = process.Output();
    result.status = process.Wait(10s);
  }
  result.err = ReadFile(errPath);
  return result;
}

struct PrintCase {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> outHolds;
  bool wholeOutput = false;  // the one piece is everything printed
};

void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.name; }

class StartupArgumentsPrint : public ::testing::TestWithParam<PrintCase> {};

TEST_P(StartupArgumentsPrint, PrintsOnStandardOutputAndExitsZeroWithoutStarting) {
  const test_support::TempDir directory;
  const Finished run = RunToEnd(GetParam().arguments, directory);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  for (const std::string& piece : GetParam().outHolds) {
    EXPECT_NE(run.out.find(piece), std::string::npos) << piece << " not in:\n" << run.out;
  }
  if (GetParam().wholeOutput) {
    EXPECT_EQ(run.out, GetParam().outHolds.at(0));
  }
  EXPECT_FALSE(fs::exists(directory.File("log"))) << "the server started";
}

const PrintCase kPrints[] = {
    {"Version", {"--version"}, {"VLM Server 0.1.8\n"}, true},
    {"Help", {"--help"}, {"config.json", "log/", "SIGTERM", "-C,--workdir DIR"}},
};
INSTANTIATE_TEST_SUITE_P(Flags, StartupArgumentsPrint, ::testing::ValuesIn(kPrints),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
  const char* name;
  std::vector<std::string> arguments;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class StartupArgumentsBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(StartupArgumentsBad, UsageOnStandardErrorAndStatusTwo) {
  const test_support::TempDir directory;
  const Finished run = RunToEnd(GetParam().arguments, directory);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("Usage: vlm-server"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(directory.File("log"))) << "the server started";
}

const BadCase kBad[] = {
    {"UnknownOption", {"--bogus"}},
    {"Positional", {"config.json"}},
    {"WorkDirectoryWithoutValue", {"-C"}},
    {"WorkDirectoryAbsent", {"-C", "/nonexistent-vlm-directory"}},
    {"VersionWithStrayArgument", {"--version", "now"}},
};
INSTANTIATE_TEST_SUITE_P(Arguments, StartupArgumentsBad, ::testing::ValuesIn(kBad),
                         [](const auto& info) { return std::string(info.param.name); });

// True once a TCP connection to the port on 127.0.0.1 is accepted.
bool Listening(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected =
      fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

std::vector<fs::path> LogFiles(const std::string& directory) {
  std::vector<fs::path> files;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory + "/log", error)) {
    files.push_back(entry.path());
  }
  return files;
}

// A server started with -C from a working directory of its own; its console is read through
// a pipe, so a wait for a line is a wait on the line's arrival. It needs the client's object
// absent, so it holds the lock on it.
class StartupWorkDirectory : public test_support::WithClientObjectTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ClientPresent(kWithClientObjectName))
        << "a leftover " << kWithClientObjectName << " object would select with-client mode";
    port_ = test_support::FreePort();
    serverDir_.Write("config.json", "{\"port\": " + std::to_string(port_) + "}");
  }

  // Returns once the start-up lines are complete in the log file. The settings line is the
  // last of them; the console gets each line just before the file does.
  void Start(const std::vector<std::string>& more = {}) {
    std::vector<std::string> arguments{"-C", serverDir_.Path()};
    arguments.insert(arguments.end(), more.begin(), more.end());
    process_.emplace(kServer, arguments, callerDir_.Path(), callerDir_.File("stderr.txt"));
    ASSERT_NE(process_->WaitFor("INFO: Settings: ", 15s), "") << process_->Output();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!FileHasSettingsLine()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the log file lags the console";
      std::this_thread::sleep_for(10ms);
    }
  }

  bool FileHasSettingsLine() const {
    for (const fs::path& file : LogFiles(serverDir_.Path())) {
      for (const std::string& line : test_support::ReadLines(file.string())) {
        if (line.find(">  INFO: Settings: ") != std::string::npos) return true;
      }
    }
    return false;
  }

  void TearDown() override {
    if (process_) process_->Stop();
  }

  const test_support::TempDir callerDir_;
  const test_support::TempDir serverDir_;
  std::uint16_t port_ = 0;
  std::optional<Process> process_;
};

TEST_F(StartupWorkDirectory, ReadsConfigAndWritesLogThere) {
  Start();
  EXPECT_TRUE(Listening(port_)) << "the port from DIR/config.json is not served";
  const std::vector<fs::path> files = LogFiles(serverDir_.Path());
  ASSERT_EQ(files.size(), 1u);
  const std::vector<std::string> lines = test_support::ReadLines(files[0].string());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(test_support::WithoutTimestamp(lines[0]), kBanner);
  EXPECT_EQ(test_support::WithoutTimestamp(lines[1]), "INFO: Stand-alone Mode");
  EXPECT_FALSE(fs::exists(callerDir_.File("log"))) << "a log in the caller's directory";
}

const std::string kEarlierStart = "2026-01-01T00:00:00>  INFO: an earlier start's line\n";

// A second start within the second of an earlier one finds its log file name taken. The
// earlier start is stood in for by files of every name this start may choose, from a little
// before now to well after, so that one of them is the name it gets.
TEST_F(StartupWorkDirectory, SecondStartWithinOneSecondAppendsToTheEarlierLog) {
  fs::create_directory(serverDir_.File("log"));
  const auto now = boost::posix_time::second_clock::local_time();
  for (int s = -2; s < 12; ++s) {
    std::string stamp =
        boost::posix_time::to_iso_extended_string(now + boost::posix_time::seconds(s));
    stamp[13] = '_';
    stamp[16] = '_';
    serverDir_.Write("log/log_" + stamp + ".txt", kEarlierStart);
  }
  const std::size_t before = LogFiles(serverDir_.Path()).size();
  Start();
  const std::vector<fs::path> files = LogFiles(serverDir_.Path());
  EXPECT_EQ(files.size(), before) << "a new file instead of the earlier start's";

  int continued = 0;
  for (const fs::path& file : files) {
    const std::vector<std::string> lines = test_support::ReadLines(file.string());
    if (lines.size() == 1) continue;
    ++continued;
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0] + "\n", kEarlierStart) << "the earlier start's line is gone";
    const std::string marker = test_support::WithoutTimestamp(lines[1]);
    EXPECT_EQ(marker.rfind("INFO: ---- New start (process ", 0), 0u) << marker;
    EXPECT_EQ(test_support::WithoutTimestamp(lines[2]), kBanner);
    EXPECT_EQ(test_support::WithoutTimestamp(lines[3]), "INFO: Stand-alone Mode");
  }
  EXPECT_EQ(continued, 1);
}

// The lines after the banner and the mode, as an operator reads them, for configurations with
// mistakes in them. %PORT% stands for the free port chosen, %DIR% for the server's directory.
struct SettingsCase {
  const char* name;
  std::string config;
  std::vector<std::string> lines;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

std::string Substituted(std::string text, const std::string& mark, const std::string& value) {
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
    text.replace(at, mark.size(), value);
    at += value.size();
  }
  return text;
}

class StartupSettings : public StartupWorkDirectory,
                        public ::testing::WithParamInterface<SettingsCase> {};

const std::string kDefaultRest =
    "stage \"stage:\x83\x6E\x83\x8B\x83\x4A\x83\x5B\x92\xAC\", capacity 20, "
    "receive_limit_1 60, receive_limit_2 100, login_timeout_seconds 60, "
    "tcp_keepalive_seconds 120, max_connections_per_address 0, status_answers_per_second 20, "
    "status_answer_burst 40, "
    "output_limit_hard_bytes 1048576, output_limit_soft_bytes 262144, "
    "output_limit_soft_seconds 10, "
    "blocking_address_patterns [], metrics_address \"\", log_directory \"log\", "
    "bind_address \"0.0.0.0\", pid_file \"\"";

TEST_P(StartupSettings, LogsTheFileEachWarningAndTheEffectiveSettings) {
  const SettingsCase& c = GetParam();
  const std::string port = std::to_string(port_);
  serverDir_.Write("config.json", Substituted(c.config, "%PORT%", port));
  Start();
  const std::size_t expected = 2 + c.lines.size();
  const std::vector<fs::path> files = LogFiles(serverDir_.Path());
  ASSERT_EQ(files.size(), 1u);
  std::vector<std::string> lines;
  for (const std::string& line : test_support::ReadLines(files[0].string())) {
    lines.push_back(test_support::WithoutTimestamp(line));
  }
  ASSERT_EQ(lines.size(), expected);
  EXPECT_EQ(lines[0], kBanner);
  EXPECT_EQ(lines[1], "INFO: Stand-alone Mode");
  for (std::size_t i = 0; i < c.lines.size(); ++i) {
    EXPECT_EQ(lines[2 + i],
              Substituted(Substituted(c.lines[i], "%PORT%", port), "%DIR%", serverDir_.Path()));
  }
}

const SettingsCase kSettings[] = {
    {"Clean",
     R"({"port": %PORT%})",
     {"INFO: Read the configuration from %DIR%/config.json",
      "INFO: Settings: TCP port %PORT% and UDP port %PORT% bound; port %PORT%, server_name "
      "\"VLM Server\", " + kDefaultRest}},
    {"Mistakes",
     R"({"port": "%PORT%", "capcity": 5, "capacity": 5.5, "server_name": "Hill",
         "blocking_address_patterns": "127.0.0.*", "receive_limit_2": 70000000000})",
     {"INFO: Read the configuration from %DIR%/config.json",
      R"(WARNING: Unknown key "capcity" is ignored; did you mean "capacity"?)",
      R"(WARNING: "capacity": 5.5 is not a whole number; the default 20 is used)",
      R"(WARNING: "blocking_address_patterns": "127.0.0.*" is not an array; no address is blocked)",
      R"(WARNING: "receive_limit_2": 70000000000 is out of range (-2147483648 to 2147483647); )"
      "the default 100 is used",
      "INFO: Settings: TCP port %PORT% and UDP port %PORT% bound; port %PORT%, server_name "
      "\"Hill\", " + kDefaultRest}},
    // Off with a warning: the game goes on without the endpoint.
    {"MetricsAddressUnusable",
     R"({"port": %PORT%, "metrics_address": "nonsense"})",
     {"INFO: Read the configuration from %DIR%/config.json",
      R"(WARNING: "metrics_address": "nonsense" is not PORT or IPV4:PORT; the metrics endpoint is off)",
      "INFO: Settings: TCP port %PORT% and UDP port %PORT% bound; port %PORT%, server_name "
      "\"VLM Server\", " + kDefaultRest}},
};
INSTANTIATE_TEST_SUITE_P(Configs, StartupSettings, ::testing::ValuesIn(kSettings),
                         [](const auto& info) { return std::string(info.param.name); });

// Port 0 lets the system choose; the log is the only place that says which port it chose.
TEST_F(StartupWorkDirectory, PortZeroLogsThePortBound) {
  serverDir_.Write("config.json", R"({"port": 0})");
  Start();
  const std::string& console = process_->Output();
  const std::string head = "INFO: Settings: TCP port ";
  const std::size_t at = console.find(head);
  ASSERT_NE(at, std::string::npos) << console;
  const std::string line = console.substr(at, console.find('\n', at) - at);
  const int bound = std::stoi(line.substr(head.size()));
  EXPECT_GT(bound, 0);
  EXPECT_NE(line.find("and UDP port " + std::to_string(bound) + " bound; port 0, "),
            std::string::npos)
      << line;
  EXPECT_TRUE(Listening(static_cast<std::uint16_t>(bound))) << "nothing listens on " << bound;
}

// A file that is not JSON gives every default, the default port among them; when that port is
// taken the start fails, and the warning still tells why the server tried it. The server runs
// in a network namespace of its own where the default port is held, so the host's is never
// touched.
TEST_F(StartupWorkDirectory, BrokenFileWarnsAlsoWhenTheDefaultPortIsTaken) {
  serverDir_.Write("config.json", R"({"port": )" + std::to_string(port_) + ",}");
  Process process(VLM_LOOPBACK_ONLY_HOST,
                  {"--hold-udp", "39390", kServer, "-C", serverDir_.Path()}, callerDir_.Path(),
                  callerDir_.File("stderr.txt"));
  const int status = process.Wait(15s);
  if (status == 77) {
    GTEST_SKIP() << "no network namespace of the test's own: "
                 << ReadFile(callerDir_.File("stderr.txt"));
  }
  ASSERT_EQ(status, 1) << ReadFile(callerDir_.File("stderr.txt"));
  const std::vector<fs::path> files = LogFiles(serverDir_.Path());
  ASSERT_EQ(files.size(), 1u);
  std::vector<std::string> lines;
  for (const std::string& line : test_support::ReadLines(files[0].string())) {
    lines.push_back(test_support::WithoutTimestamp(line));
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], kBanner);
  EXPECT_EQ(lines[1], "ERROR: bind UDP 0.0.0.0:39390: Address already in use");
  // The comma is the last byte but one; the reader stops at the brace after it.
  const std::size_t offset = std::string(R"({"port": )").size() + std::to_string(port_).size() + 1;
  EXPECT_EQ(lines[2], "WARNING: The configuration is not valid JSON (missing a name for object "
                      "member at byte " + std::to_string(offset) +
                          "); every setting takes its default");
  EXPECT_EQ(lines[3], "INFO: Stop Server");
}

// --check-config reads the file as a start would and says what it found, without binding the
// port (the test holds it) or writing a log. %DIR% stands for the directory, %PORT% for a port.
struct CheckCase {
  const char* name;
  const char* config;  // nullptr: no config.json
  int status;
  std::string output;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class StartupCheckConfig : public ::testing::TestWithParam<CheckCase> {};

// Every setting after the port, at its default.
const std::string kCheckDefaultsAfterPort = "server_name \"VLM Server\", " + kDefaultRest;

TEST_P(StartupCheckConfig, PrintsWhatTheFileGivesAndBindsNothing) {
  const CheckCase& c = GetParam();
  const test_support::TempDir directory;
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  if (c.config != nullptr) directory.Write("config.json", Substituted(c.config, "%PORT%", port));

  const Finished run = RunToEnd({"--check-config", "-C", directory.Path()}, directory);
  ::close(held);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.out, Substituted(Substituted(c.output, "%PORT%", port), "%DIR%", directory.Path()));
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(fs::exists(directory.File("log"))) << "a check wrote a log";
}

const CheckCase kChecks[] = {
    {"Usable",
     R"({"port": %PORT%})",
     0,
     "Read the configuration from %DIR%/config.json\n"
     "Settings: port %PORT%, " + kCheckDefaultsAfterPort + "\n"},
    {"NoFile",
     nullptr,
     0,
     "No configuration file %DIR%/config.json: every setting takes its default\n"
     "Settings: port 39390, " + kCheckDefaultsAfterPort + "\n"},
    {"Mistakes",
     R"({"port": %PORT%, "capcity": 5, "capacity": "many"})",
     1,
     "Read the configuration from %DIR%/config.json\n"
     "WARNING: Unknown key \"capcity\" is ignored; did you mean \"capacity\"?\n"
     "WARNING: \"capacity\": \"many\" is not a whole number; the default 20 is used\n"
     "Settings: port %PORT%, " + kCheckDefaultsAfterPort + "\n"},
    {"NotJson",
     R"({"capacity": 5,})",
     1,
     "Read the configuration from %DIR%/config.json\n"
     "WARNING: The configuration is not valid JSON (missing a name for object member at byte "
     "15); every setting takes its default\n"
     "Settings: port 39390, " + kCheckDefaultsAfterPort + "\n"},
};
INSTANTIATE_TEST_SUITE_P(Files, StartupCheckConfig, ::testing::ValuesIn(kChecks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The pid file, from the option or the key (relative to the working directory), holds the
// process id from the start until the stop, and is written in one step.
struct PidFileCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string configMore;
  std::string path;
  std::string notWritten = "";
};

void PrintTo(const PidFileCase& c, std::ostream* os) { *os << c.name; }

class StartupPidFile : public StartupWorkDirectory,
                       public ::testing::WithParamInterface<PidFileCase> {};

TEST_P(StartupPidFile, HoldsTheProcessIdWhileItRunsAndGoesAtTheStop) {
  const PidFileCase& c = GetParam();
  serverDir_.Write("config.json", "{\"port\": " + std::to_string(port_) + c.configMore + "}");
  Start(c.arguments);
  EXPECT_EQ(ReadFile(serverDir_.File(c.path)), std::to_string(process_->Pid()) + "\n");
  EXPECT_FALSE(fs::exists(serverDir_.File(c.path + ".new")));
  if (!c.notWritten.empty()) {
    EXPECT_FALSE(fs::exists(serverDir_.File(c.notWritten)));
  }
  EXPECT_NE(process_->Output().find("INFO: Wrote the pid file " + c.path + "\n"),
            std::string::npos)
      << process_->Output();
  EXPECT_EQ(process_->Stop(), 0);
  EXPECT_FALSE(fs::exists(serverDir_.File(c.path))) << "the pid file outlived the server";
}

const PidFileCase kPidFiles[] = {
    {"Option", {"--pid-file", "vlm.pid"}, "", "vlm.pid"},
    {"Key", {}, R"(, "pid_file": "run.pid")", "run.pid"},
    {"OptionWinsOverKey", {"--pid-file", "a.pid"}, R"(, "pid_file": "b.pid")", "a.pid", "b.pid"},
};
INSTANTIATE_TEST_SUITE_P(Sources, StartupPidFile, ::testing::ValuesIn(kPidFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// A file that another process has taken over since is left to it.
TEST_F(StartupWorkDirectory, PidFileOfAnotherProcessIsLeftAtTheStop) {
  Start({"--pid-file", "vlm.pid"});
  serverDir_.Write("vlm.pid", "1\n");
  EXPECT_EQ(process_->Stop(), 0);
  EXPECT_EQ(ReadFile(serverDir_.File("vlm.pid")), "1\n");
}

// A pid file that cannot be written ends the start before anything is bound: whoever asked for
// it would otherwise find no process to signal.
TEST_F(StartupWorkDirectory, PidFileThatCannotBeWrittenEndsTheStart) {
  Process process(kServer, {"-C", serverDir_.Path(), "--pid-file", "absent/vlm.pid"},
                  callerDir_.Path(), callerDir_.File("stderr.txt"));
  ASSERT_EQ(process.Wait(15s), 1);
  const std::vector<fs::path> files = LogFiles(serverDir_.Path());
  ASSERT_EQ(files.size(), 1u);
  std::vector<std::string> lines;
  for (const std::string& line : test_support::ReadLines(files[0].string())) {
    lines.push_back(test_support::WithoutTimestamp(line));
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], kBanner);
  EXPECT_EQ(lines[1], "ERROR: pid file absent/vlm.pid: cannot create absent/vlm.pid.new: No "
                      "such file or directory");
  EXPECT_EQ(lines[2], "INFO: Stop Server");
  EXPECT_FALSE(Listening(port_));
}

}  // namespace vlm::server
