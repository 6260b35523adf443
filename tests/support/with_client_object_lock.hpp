#pragma once
// The local client's shared-memory object has one fixed name for the whole machine, so tests
// that create it, or that start the real program and need it absent, clash with such tests of
// any other checkout running at the same time. Each of them holds this lock for its duration:
// an exclusive flock on one well-known file, which makes them take turns across checkouts.
// The lock goes with the descriptor, also when the process ends without its destructor.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace vlm::test_support {

class WithClientObjectLock {
 public:
  static constexpr const char* kPath = "/tmp/vlm-server-with-client-object.lock";

  // Blocks until the lock is held; the tests holding it take seconds.
  WithClientObjectLock() {
    // Read-only is enough for flock, and opens a file that another user made without write
    // access for others. Opened without O_CREAT first: /tmp refuses O_CREAT on another
    // user's file.
    fd_ = ::open(kPath, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 && errno == ENOENT) {
      fd_ = ::open(kPath, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
      // Whoever runs tests next on this machine must be able to open it, whatever our umask.
      if (fd_ >= 0) ::fchmod(fd_, 0666);
    }
    if (fd_ < 0) Fail("open");
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) Fail("flock");
    }
  }
  ~WithClientObjectLock() { ::close(fd_); }

  WithClientObjectLock(const WithClientObjectLock&) = delete;
  WithClientObjectLock& operator=(const WithClientObjectLock&) = delete;

 private:
  [[noreturn]] void Fail(const char* what) {
    const std::string message =
        std::string(what) + " " + kPath + ": " + std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error(message);
  }

  int fd_ = -1;
};

// Fixtures whose tests hold the lock from before the derived fixture is built until after it
// is gone.
class WithClientObjectTest : public ::testing::Test {
 private:
  WithClientObjectLock lock_;
};

template <typename Param>
class WithClientObjectParamTest : public ::testing::TestWithParam<Param> {
 private:
  WithClientObjectLock lock_;
};

}  // namespace vlm::test_support
