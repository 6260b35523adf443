#include "tools/vlm_bench/event_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

namespace vlm::bench {
namespace {

class Event : public Pollable {
 public:
  Event() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Event() override { ::close(fd_); }
  int Fd() const override { return fd_; }
  void OnEvents(std::uint32_t events) override {
    // The eventfd is not read here, so it stays readable after the dispatch; each case therefore
    // takes a fresh Event and polls once.
    if ((events & EPOLLIN) != 0) ++calls;
  }
  void Signal() const {
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(fd_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }
  int calls = 0;

 private:
  int fd_;
};

// The microsecond poll turns its timeout into a timespec for the kernel: whole seconds and
// the rest, which must stay below a second whatever the timeout.
TEST(EventLoopTest, MicrosecondPollDispatchesWhatIsReady) {
  using std::chrono::microseconds;
  // The values lie around the carry into seconds: 999'999 us is 0 s and 999'999'000 ns, 1'000'000
  // us is 1 s and 0 ns, 2'500'001 us is 2 s and 500'001'000 ns.
  for (const microseconds timeout : {microseconds(0), microseconds(250), microseconds(999'999),
                                     microseconds(1'000'000), microseconds(2'500'001)}) {
    EventLoop loop;
    Event event;
    loop.Add(event, EPOLLIN);
    event.Signal();
    EXPECT_EQ(loop.Poll(timeout), 1) << timeout.count();
    EXPECT_EQ(event.calls, 1) << timeout.count();
  }
}

TEST(EventLoopTest, MicrosecondPollWithNothingReadyReturnsAfterItsTimeout) {
  EventLoop loop;
  Event event;
  loop.Add(event, EPOLLIN);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(loop.Poll(std::chrono::microseconds(300)), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(300));
  // A negative timeout must not mean waiting forever, as -1 does for epoll_wait; nothing is
  // signalled here, so the test would hang.
  EXPECT_EQ(loop.Poll(std::chrono::microseconds(-5)), 0);
  EXPECT_EQ(event.calls, 0);
}

}  // namespace
}  // namespace vlm::bench
