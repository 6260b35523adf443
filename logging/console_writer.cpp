#include "logging/console_writer.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace vlm::logging {

ConsoleWriter::ConsoleWriter(int fd) {
  struct stat shared {};
  if (::fstat(fd, &shared) != 0) {
    failed_ = true;
    return;
  }
  if (S_ISSOCK(shared.st_mode)) {
    // A log collector's stream socket (journald's, for one).
    mode_ = Mode::kSocket;
  } else if (S_ISFIFO(shared.st_mode) || S_ISCHR(shared.st_mode)) {
    // O_NONBLOCK set on the shared description would reach the shell and every other process
    // on the same pipe or terminal; opening the object again gives a description of our own.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    fd_ = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat own {};
    if (fd_ >= 0 && ::fstat(fd_, &own) == 0 && own.st_dev == shared.st_dev &&
        own.st_ino == shared.st_ino) {
      mode_ = Mode::kNonBlocking;
      return;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    mode_ = Mode::kPolled;
  }
  fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) failed_ = true;
}

ConsoleWriter::~ConsoleWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t ConsoleWriter::WriteSome(const char* data, std::size_t size) {
  std::size_t done = 0;
  while (!failed_ && done < size) {
    ssize_t n = 0;
    switch (mode_) {
      case Mode::kSocket:
        n = ::send(fd_, data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
      case Mode::kPolled: {
        pollfd descriptor{fd_, POLLOUT, 0};
        if (::poll(&descriptor, 1, 0) <= 0) return done;
        // Writable means room for PIPE_BUF bytes at least; more could wait for the reader.
        n = ::write(fd_, data + done, std::min<std::size_t>(size - done, PIPE_BUF));
        break;
      }
      case Mode::kNonBlocking:
      case Mode::kPlain:
        n = ::write(fd_, data + done, size - done);
        break;
    }
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return done;
    } else {
      failed_ = true;
    }
  }
  return done;
}

}  // namespace vlm::logging
