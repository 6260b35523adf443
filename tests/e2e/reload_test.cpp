// SIGHUP against the real program: config.json is read again, the keys that can change live
// apply to the connections that come after, and the open ones are left as they were.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/free_port.hpp"
#include "tests/support/loopback_tcp.hpp"
#include "tests/support/server_process.hpp"

namespace vlm::e2e {
namespace {

using namespace std::chrono_literals;
using test_support::ServerProcess;

// A connection the server admitted: it has read the ConnectionAccepted frame.
class Admitted {
 public:
  explicit Admitted(std::uint16_t port) : fd_(test_support::ConnectLoopbackTcp(port)) {}
  ~Admitted() { ::close(fd_); }
  Admitted(const Admitted&) = delete;
  Admitted& operator=(const Admitted&) = delete;

  // What the server sent within the timeout, up to the end of the connection.
  std::string Received(std::chrono::milliseconds timeout) {
    std::string bytes;
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
      char buffer[256];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      bytes.append(buffer, static_cast<std::size_t>(n));
      timeout = 100ms;
    }
    return bytes;
  }
  bool Closed() const { return closed_; }
  void Send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

 private:
  int fd_;
  bool closed_ = false;
};

class ProcessReload : public ::testing::Test {
 protected:
  ProcessReload()
      : port_(test_support::FreePort()),
        server_("{\"port\": " + std::to_string(port_) + ", \"server_name\": \"Before\"}") {}

  void SetUp() override {
    ASSERT_TRUE(server_.WaitReady(port_, 15s)) << "the server did not come up";
    ASSERT_TRUE(server_.WaitLogged("INFO: Settings:", 5s));
  }

  // Sends SIGHUP and returns the lines it logged, from the reopened file's line on, once the
  // reload has written its last line (the one that starts with last).
  std::vector<std::string> Hangup(const std::string& last = "") {
    const std::size_t before = server_.LogLines().size();
    server_.Signal(SIGHUP);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::vector<std::string> lines;
    for (;;) {
      const std::vector<std::string> all = server_.LogLines();
      lines.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())),
                   all.end());
      if (!lines.empty() && (last.empty() ? lines.size() >= 2 : lines.back().rfind(last, 0) == 0)) {
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    return lines;
  }

  std::string Status() { return test_support::QueryStatus(port_, 2s).value_or("no answer"); }

  const std::uint16_t port_;
  ServerProcess server_;
};

// A lower capacity, a pattern that blocks the open connection's address and limits it is far
// above: the open connection stays and keeps the limits it was admitted with; the next one is
// turned away; the status record shows the new name and capacity at once; the port, which needs
// a restart, is still the one served.
TEST_F(ProcessReload, LiveKeysApplyToNewConnectionsAndOpenOnesStay) {
  Admitted open(port_);
  ASSERT_EQ(open.Received(2s), "\x0A~");
  std::ofstream(server_.File("config.json"), std::ios::trunc)
      << "{\"port\": " << port_ + 1 << R"(, "server_name": "After", "capacity": 1,
          "receive_limit_1": 0, "receive_limit_2": 0, "blocking_address_patterns": ["127.*"]})";
  const std::vector<std::string> lines = Hangup("WARNING: SIGHUP: port");
  const std::string file = std::filesystem::path(server_.File("config.json")).string();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "INFO: SIGHUP: reopened the log file");
  EXPECT_EQ(lines[1], "INFO: SIGHUP: Read the configuration from " + file);
  EXPECT_EQ(lines[2],
            R"(INFO: SIGHUP: applied server_name "After" (was "Before"), capacity 1 (was 20), )"
            "receive_limit_1 0 (was 60), receive_limit_2 0 (was 100), "
            R"(blocking_address_patterns ["127.*"] (was []); for new connections, open ones )"
            "are not cut");
  EXPECT_EQ(lines[3], "WARNING: SIGHUP: port " + std::to_string(port_ + 1) + " (running with " +
                          std::to_string(port_) + ") takes effect only at a restart");

  const std::string status = Status();
  EXPECT_NE(status.find(R"("nam":"After")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("cnt":1,"cap":1,)"), std::string::npos) << status;

  // A Logout frame: under limits of 0 it would banish the connection that sent it.
  open.Send(std::string("\x01", 1) + "~");
  {
    Admitted later(port_);
    EXPECT_EQ(later.Received(2s), "");
    EXPECT_TRUE(later.Closed());
  }
  ASSERT_TRUE(server_.WaitLogged("INFO: Blocked IP Address: 127.0.0.1", 5s));
  EXPECT_EQ(open.Received(300ms), "");
  EXPECT_FALSE(open.Closed()) << "the reload cut an open connection";
  EXPECT_EQ(server_.CountLogged("INFO: Banished session"), 0u);
  EXPECT_EQ(server_.CountLogged("INFO: Receive limit exceeded"), 0u);
  server_.Signal(SIGTERM);
  EXPECT_EQ(server_.WaitExit(10s), 0);
}

struct UnchangedCase {
  const char* name;
  // The new config.json; nullptr removes it.
  const char* json;
  // The lines after the reopened file's; %FILE% stands for config.json's path.
  std::vector<std::string> lines;
};

void PrintTo(const UnchangedCase& c, std::ostream* os) { *os << c.name; }

class ProcessReloadUnchanged : public ProcessReload,
                               public ::testing::WithParamInterface<UnchangedCase> {};

// Files that change no setting: the reload says why, and the server runs on as it was.
TEST_P(ProcessReloadUnchanged, SaysWhyAndRunsOnAsItWas) {
  const UnchangedCase& c = GetParam();
  const std::string file = server_.File("config.json");
  if (c.json == nullptr) {
    std::filesystem::remove(file);
  } else {
    std::string json = c.json;
    const std::size_t at = json.find("%PORT%");
    if (at != std::string::npos) json.replace(at, 6, std::to_string(port_));
    std::ofstream(file, std::ios::trunc) << json;
  }
  const std::string last = c.lines.back().substr(0, c.lines.back().find("%FILE%"));
  std::vector<std::string> lines = Hangup(last);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "INFO: SIGHUP: reopened the log file");
  lines.erase(lines.begin());
  std::vector<std::string> expected;
  for (std::string line : c.lines) {
    const std::size_t at = line.find("%FILE%");
    if (at != std::string::npos) line.replace(at, 6, file);
    expected.push_back(line);
  }
  EXPECT_EQ(lines, expected);
  EXPECT_NE(Status().find(R"("nam":"Before")"), std::string::npos);
}

std::vector<UnchangedCase> UnchangedCases() {
  return {
      {"SameSettings",
       R"({"server_name": "Before", "port": %PORT%})",
       {"INFO: SIGHUP: Read the configuration from %FILE%", "INFO: SIGHUP: no setting changed"}},
      {"NotJson",
       R"({"server_name": "After",)",
       {"INFO: SIGHUP: Read the configuration from %FILE%",
        "WARNING: The configuration is not valid JSON (missing a name for object member at byte "
        "24); the running settings stay"}},
      {"Removed",
       nullptr,
       {"WARNING: SIGHUP: No configuration file %FILE%: the running settings stay"}},
  };
}
INSTANTIATE_TEST_SUITE_P(Files, ProcessReloadUnchanged, ::testing::ValuesIn(UnchangedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace vlm::e2e
