#pragma once
// Writes to a console (standard output, or whatever a descriptor is) without ever waiting for
// it: a pipe nobody reads, a terminal paused with Ctrl-S or a log collector under pressure takes
// what it can, and the rest stays with the caller. It writes through a descriptor of its own, so
// the non-blocking mode never leaks into the shared descriptor that other processes (the shell,
// a parent) may be using too.
#include <cstddef>

namespace vlm::logging {

class ConsoleWriter {
 public:
  // Takes a descriptor of its own for fd; the caller keeps fd. An fd that cannot be used leaves
  // the writer failed, as after a write error.
  explicit ConsoleWriter(int fd);
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Writes a prefix of the bytes and returns its length: all of them, or fewer when the console
  // takes no more just now. A failed console (the reader has gone, the descriptor is bad) takes
  // nothing from then on.
  std::size_t WriteSome(const char* data, std::size_t size);
  bool Failed() const { return failed_; }
  // The descriptor to poll for POLLOUT while bytes wait; -1 when there is no use in waiting.
  int PollDescriptor() const { return failed_ ? -1 : fd_; }

 private:
  enum class Mode {
    kSocket,       // send() with MSG_DONTWAIT: non-blocking per call
    kNonBlocking,  // a description of its own, opened with O_NONBLOCK
    kPolled,       // shared description: poll first, then no more than the kernel takes at once
    kPlain,        // a regular file: writes do not wait on a reader
  };

  int fd_ = -1;
  Mode mode_ = Mode::kPlain;
  bool failed_ = false;
};

}  // namespace vlm::logging
