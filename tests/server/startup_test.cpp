// The real program in a scratch working directory: its first log lines, the mode it picks, how
// it ends. Every test here shares the client object's fixed name, so CTest runs them one at a
// time (see this folder's CMakeLists.txt).
#include <gtest/gtest.h>

#include <ostream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/interprocess/shared_memory_object.hpp>

#include "server/run_modes.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const char kBanner[] = "INFO: Velmora Server 0.1.8 Build 20 ";

// A socket of the given type bound to 127.0.0.1; port 0 picks a free one.
class BoundSocket {
 public:
  BoundSocket(int type, std::uint16_t port) : fd_(::socket(AF_INET, type, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        (type == SOCK_STREAM && ::listen(fd_, 1) != 0)) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot bind a test socket");
    }
    port_ = ntohs(address.sin_port);
  }
  ~BoundSocket() { ::close(fd_); }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

  int Fd() const { return fd_; }
  std::uint16_t Port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

using test_support::FreePort;

// The status record, if the server answers a status query on its UDP port within timeout.
std::optional<std::string> QueryStatus(std::uint16_t port, std::chrono::milliseconds timeout) {
  BoundSocket socket(SOCK_DGRAM, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(port);
  const char query = static_cast<char>(0xE0);
  ::sendto(socket.Fd(), &query, 1, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
  pollfd descriptor{socket.Fd(), POLLIN, 0};
  if (::poll(&descriptor, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buffer[2048];
  const ssize_t n = ::recv(socket.Fd(), buffer, sizeof buffer, 0);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// The program running in a scratch directory of its own with a config.json naming the port.
enum class Console {
  kFile,        // console.txt in the scratch directory
  kClosedPipe,  // a pipe whose reader has gone, as when the program it was piped into exits
};

class ServerProcess {
 public:
  explicit ServerProcess(std::uint16_t port, Console consoleKind = Console::kFile) {
    std::ofstream(dir_.File("config.json")) << "{\"port\": " << port << "}";

    const std::string program = std::string(VLM_BIN_DIR) + "/vlm-server";
    const std::string workDir = dir_.Path();
    const std::string console = dir_.File("console.txt");
    int pipeEnds[2] = {-1, -1};
    if (consoleKind == Console::kClosedPipe && ::pipe(pipeEnds) != 0) {
      throw std::runtime_error("pipe failed");
    }
    started_ = Clock::now();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int out = consoleKind == Console::kClosedPipe
                          ? pipeEnds[1]
                          : ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || ::chdir(workDir.c_str()) != 0) ::_exit(127);
      if (consoleKind == Console::kClosedPipe) ::close(pipeEnds[0]);
      // The signal's default action, whatever the test runner's is.
      ::signal(SIGPIPE, SIG_DFL);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (consoleKind == Console::kClosedPipe) {
      ::close(pipeEnds[0]);
      ::close(pipeEnds[1]);
    }
  }

  ~ServerProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status once the process has ended by itself within timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!status_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = status;
        exitedAt_ = Clock::now();
        break;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    if (!WIFEXITED(*status_)) return -1;
    return WEXITSTATUS(*status_);
  }

  void Terminate() {
    ::kill(pid_, SIGTERM);
    WaitExit(5s);
  }

  // Lines of the one log file without their time stamps.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_.File("log"), error)) {
      for (const std::string& line : test_support::ReadLines(entry.path().string())) {
        lines.push_back(test_support::WithoutTimestamp(line));
      }
    }
    return lines;
  }

  // Waits until at least count lines have been logged.
  std::vector<std::string> WaitLines(std::size_t count, std::chrono::milliseconds timeout) const {
    const Clock::time_point deadline = Clock::now() + timeout;
    std::vector<std::string> lines = LogLines();
    while (lines.size() < count && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      lines = LogLines();
    }
    return lines;
  }

  Clock::time_point Started() const { return started_; }
  Clock::time_point ExitedAt() const { return exitedAt_; }

 private:
  const test_support::TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  Clock::time_point started_;
  Clock::time_point exitedAt_;
};

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

// Stands for the local game client: creates the object, removes it when told and at the end.
class GameClientObject {
 public:
  GameClientObject() {
    boost::interprocess::shared_memory_object object(boost::interprocess::create_only,
                                                     kWithClientObjectName.c_str(),
                                                     boost::interprocess::read_write);
  }
  ~GameClientObject() { Remove(); }
  void Remove() {
    boost::interprocess::shared_memory_object::remove(kWithClientObjectName.c_str());
  }
};

TEST(StartupStandAlone, BannerFirstThenTheModeAndTheServerAnswers) {
  ASSERT_FALSE(ClientPresent(kWithClientObjectName))
      << "a leftover " << kWithClientObjectName << " object would select with-client mode";
  const std::uint16_t port = FreePort();
  ServerProcess server(port);
  const std::vector<std::string> lines = server.WaitLines(2, 10s);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], kBanner);
  EXPECT_EQ(lines[1], "INFO: Stand-alone Mode");

  std::optional<std::string> status;
  const Clock::time_point deadline = Clock::now() + 10s;
  while (!status && Clock::now() < deadline) status = QueryStatus(port, 200ms);
  ASSERT_TRUE(status) << "no status record from the running server";
  EXPECT_EQ(status->rfind("{\"nam\":\"VLM Server\",\"ver\":\"0.1.8\",", 0), 0u) << *status;

  EXPECT_FALSE(server.WaitExit(0ms)) << "stand-alone mode runs until ended from outside";
  server.Terminate();
}

TEST(StartupStandAlone, KeepsServingWhenItsConsoleIsAPipeWithoutReader) {
  ASSERT_FALSE(ClientPresent(kWithClientObjectName));
  const std::uint16_t port = FreePort();
  ServerProcess server(port, Console::kClosedPipe);

  std::optional<std::string> status;
  const Clock::time_point deadline = Clock::now() + 10s;
  while (!status && Clock::now() < deadline && !server.WaitExit(0ms)) {
    status = QueryStatus(port, 200ms);
  }
  EXPECT_FALSE(server.WaitExit(0ms)) << "the server ended when its console could not be written";
  EXPECT_TRUE(status) << "no status record from the server";
  // The log file still has every line.
  const std::vector<std::string> lines = server.LogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], kBanner);
  EXPECT_EQ(lines[1], "INFO: Stand-alone Mode");
  server.Terminate();
}

TEST(StartupWithClient, StopsAtTheFirstCheckAfterTheObjectIsGone) {
  const std::uint16_t port = FreePort();
  std::optional<GameClientObject> client;
  client.emplace();
  ServerProcess server(port);

  std::optional<std::string> status;
  // Making the server key takes a few seconds at worst.
  const Clock::time_point deadline = Clock::now() + 15s;
  while (!status && Clock::now() < deadline) status = QueryStatus(port, 100ms);
  ASSERT_TRUE(status) << "the server did not come up";
  client.reset();

  const std::optional<int> exitCode = server.WaitExit(4000ms + 4s);
  ASSERT_TRUE(exitCode) << "still running after the client went away";
  EXPECT_EQ(*exitCode, 0);
  // Removed before the first check, so the stop comes one whole period after the start.
  EXPECT_GE(server.ExitedAt() - server.Started(), 3900ms);

  const std::vector<std::string> lines = server.LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], kBanner);
  EXPECT_TRUE(Contains(lines, "INFO: stop server"));
  EXPECT_FALSE(Contains(lines, "INFO: Stop Server"));
  EXPECT_FALSE(Contains(lines, "INFO: Stand-alone Mode"));
}

struct BusyCase {
  const char* name;
  int socketType;
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class StartupPortInUse : public ::testing::TestWithParam<BusyCase> {};

TEST_P(StartupPortInUse, LogsTheBindErrorAndStopsWithStatusZero) {
  const std::uint16_t port = FreePort();
  BoundSocket busy(GetParam().socketType, port);
  ServerProcess server(port);

  const std::optional<int> exitCode = server.WaitExit(15s);
  ASSERT_TRUE(exitCode) << "the server kept running on a port in use";
  EXPECT_EQ(*exitCode, 0);
  const std::vector<std::string> lines = server.LogLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], kBanner);
  EXPECT_EQ(lines[1].rfind("ERROR: bind: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "INFO: Stop Server");
}

INSTANTIATE_TEST_SUITE_P(Sockets, StartupPortInUse,
                         ::testing::Values(BusyCase{"Tcp", SOCK_STREAM},
                                           BusyCase{"Udp", SOCK_DGRAM}),
                         [](const ::testing::TestParamInfo<BusyCase>& info) {
                           return info.param.name;
                         });

}  // namespace
