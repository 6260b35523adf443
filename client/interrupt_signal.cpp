#include "client/interrupt_signal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vlm::client {
namespace {

// The handler can reach nothing else; the read end is never drained, so it stays readable.
volatile sig_atomic_t gReceived = 0;
int gPipe[2] = {-1, -1};

void OnSignal(int number) {
  if (gReceived == 0) gReceived = number;
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(gPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void InterruptSignal::Install() {
  if (gPipe[0] >= 0) return;
  if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking call returns and its caller sees the pipe
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int InterruptSignal::Descriptor() { return gPipe[0]; }

int InterruptSignal::Received() { return gReceived; }

}  // namespace vlm::client
