#pragma once
// Child processes for the integration tests: started with fork/exec in a working directory,
// standard input and output on pipes, ended by their process id.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace vlm::testing_support {

class Process {
 public:
  // stderr goes to stderrPath (appended), joins stdout when it is "-", or stays the test's when
  // empty; stdout goes to outputPath instead of the pipe when one is given (for a chatty child
  // nobody reads).
  Process(const std::string& program, const std::vector<std::string>& arguments,
          const std::string& directory, const std::string& stderrPath = "",
          const std::string& outputPath = "") {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    const bool errToOut = stderrPath == "-";
    const int errFd =
        stderrPath.empty() || errToOut ? -1 : open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int outFd =
        outputPath.empty() ? -1 : open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (chdir(directory.c_str()) != 0) _exit(127);
      dup2(in[0], 0);
      dup2(outFd >= 0 ? outFd : out[1], 1);
      if (errFd >= 0) dup2(errFd, 2);
      if (errToOut) dup2(outFd >= 0 ? outFd : out[1], 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (errFd >= 0) close(errFd);
    if (outFd >= 0) close(outFd);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }

  ~Process() {
    Kill();
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
  }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  void Write(const std::string& text) {
    if (::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("write to child failed");
    }
  }
  void CloseInput() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  // Stops reading the child's standard output: its next write to it fails.
  void CloseOutput() {
    if (stdout_ >= 0) close(stdout_);
    stdout_ = -1;
  }

  // The next line of standard output, or false at its end or after timeout.
  bool ReadLine(std::string& line, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        output_ += line + "\n";
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd descriptor{stdout_, POLLIN, 0};
      if (poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads lines until one contains `text`; that line, or empty after timeout.
  std::string WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (ReadLine(line, std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now()))) {
      if (line.find(text) != std::string::npos) return line;
    }
    return "";
  }

  // Everything read so far, for failure messages.
  const std::string& Output() const { return output_; }

  // The exit status, or -1 if the process has not ended within timeout. Waits on a process
  // descriptor, which becomes readable when the child ends.
  int Wait(std::chrono::milliseconds timeout) {
    if (exited_) return status_;
    const int descriptor = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (descriptor >= 0) {
      pollfd ended{descriptor, POLLIN, 0};
      poll(&ended, 1, static_cast<int>(timeout.count()));
      close(descriptor);
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    return -1;
  }

  // SIGTERM, a moment to end, then SIGKILL; always reaps the child.
  int Stop() {
    if (exited_) return status_;
    kill(pid_, SIGTERM);
    const int status = Wait(std::chrono::milliseconds(3000));
    if (status >= 0) return status;
    Kill();
    return status_;
  }

 private:
  void Kill() {
    if (exited_ || pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    status_ = 128 + SIGKILL;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::string output_;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace vlm::testing_support
