#pragma once
// The real program in a scratch working directory of its own, with the config.json a test
// gives it: its log, its memory high-water mark, signals, and how it ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_lines.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlm::test_support {

// The status record, if the server answers a status query on its UDP port within timeout.
inline std::optional<std::string> QueryStatus(std::uint16_t port,
                                              std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) throw std::runtime_error("cannot open a UDP socket");
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(port);
  const char query = static_cast<char>(0xE0);
  ::sendto(fd, &query, 1, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
  pollfd descriptor{fd, POLLIN, 0};
  std::optional<std::string> status;
  if (::poll(&descriptor, 1, static_cast<int>(timeout.count())) > 0) {
    char buffer[2048];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) status = std::string(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return status;
}

enum class Console {
  kFile,        // console.txt in the scratch directory
  kClosedPipe,  // a pipe whose reader has gone, as when the program it was piped into exits
  kUnreadPipe,  // a pipe that nobody reads, as a paused terminal or a stalled log collector
};

class ServerProcess {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ServerProcess(const std::string& configJson, Console consoleKind = Console::kFile) {
    dir_.Write("config.json", configJson);
    const std::string program = std::string(VLM_BIN_DIR) + "/vlm-server";
    const std::string workDir = dir_.Path();
    const std::string console = dir_.File("console.txt");
    const bool piped = consoleKind != Console::kFile;
    int pipeEnds[2] = {-1, -1};
    if (piped && ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    started_ = Clock::now();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int out =
          piped ? pipeEnds[1] : ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || ::chdir(workDir.c_str()) != 0) ::_exit(127);
      // The signals' default actions, whatever the test runner's are.
      ::signal(SIGPIPE, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGHUP, SIG_DFL);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (piped) {
      ::close(pipeEnds[1]);
      // Held unread for the process's life.
      if (consoleKind == Console::kUnreadPipe) {
        unreadEnd_ = pipeEnds[0];
      } else {
        ::close(pipeEnds[0]);
      }
    }
    pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }

  ~ServerProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (pidFd_ >= 0) ::close(pidFd_);
    if (unreadEnd_ >= 0) ::close(unreadEnd_);
  }

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // A path in the scratch working directory.
  std::string File(const std::string& name) const { return dir_.File(name); }
  void Signal(int signal) const { ::kill(pid_, signal); }

  // The raw wait status once the process has ended within timeout.
  std::optional<int> WaitStatus(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        exitedAt_ = Clock::now();
        break;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      if (pidFd_ >= 0) {
        // Readable once the process has ended.
        pollfd descriptor{pidFd_, POLLIN, 0};
        ::poll(&descriptor, 1, static_cast<int>(left.count()));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return status_;
  }

  // The exit status once the process has ended by itself within timeout; -1 if a signal
  // ended it.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
    const std::optional<int> status = WaitStatus(timeout);
    if (!status) return std::nullopt;
    if (!WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
  }

  void Terminate() {
    Signal(SIGTERM);
    WaitExit(std::chrono::seconds(5));
  }

  // Waits until the server answers a status query on its UDP port, so its sockets are up.
  bool WaitReady(std::uint16_t port, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (QueryStatus(port, std::chrono::milliseconds(100))) return true;
      if (WaitExit(std::chrono::milliseconds(0))) return false;
    }
    return false;
  }

  // Lines of the one log file without their time stamps.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::error_code error;
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::directory_iterator(dir_.File("log"), error)) {
      for (const std::string& line : ReadLines(entry.path().string())) {
        lines.push_back(WithoutTimestamp(line));
      }
    }
    return lines;
  }

  // Waits until at least count lines have been logged.
  std::vector<std::string> WaitLines(std::size_t count, std::chrono::milliseconds timeout) const {
    const Clock::time_point deadline = Clock::now() + timeout;
    std::vector<std::string> lines = LogLines();
    while (lines.size() < count && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lines = LogLines();
    }
    return lines;
  }

  // Waits until a line starting with prefix has been logged.
  // The server writes its log in blocks, so a line may reach the file a little after the
  // event it tells of: this waits for `count` lines with the prefix.
  bool WaitLogged(const std::string& prefix, std::chrono::milliseconds timeout,
                  std::size_t count = 1) const {
    const Clock::time_point deadline = Clock::now() + timeout;
    do {
      if (CountLogged(prefix) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < deadline);
    return false;
  }

  std::size_t CountLogged(const std::string& prefix) const {
    std::size_t n = 0;
    for (const std::string& line : LogLines()) {
      if (line.compare(0, prefix.size(), prefix) == 0) ++n;
    }
    return n;
  }

  // The process's peak resident set so far, in kB (VmHWM of /proc/PID/status).
  long PeakResidentKb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    throw std::runtime_error("no VmHWM for process " + std::to_string(pid_));
  }

  Clock::time_point Started() const { return started_; }
  Clock::time_point ExitedAt() const { return exitedAt_; }

 private:
  const TempDir dir_;
  pid_t pid_ = -1;
  int pidFd_ = -1;
  int unreadEnd_ = -1;
  std::optional<int> status_;
  Clock::time_point started_;
  Clock::time_point exitedAt_;
};

}  // namespace vlm::test_support
