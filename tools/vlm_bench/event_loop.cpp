#include "tools/vlm_bench/event_loop.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

namespace vlm::bench {
namespace {

constexpr int kMaxEvents = 256;

void Control(int epoll, int op, Pollable& item, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = &item;
  if (::epoll_ctl(epoll, op, item.Fd(), &event) != 0) {
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
  }
}

}  // namespace

EventLoop::EventLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_ < 0) {
    throw std::system_error(errno, std::generic_category(), "epoll_create1");
  }
}

EventLoop::~EventLoop() { ::close(epoll_); }

void EventLoop::Add(Pollable& item, std::uint32_t events) { Control(epoll_, EPOLL_CTL_ADD, item, events); }

void EventLoop::Modify(Pollable& item, std::uint32_t events) {
  Control(epoll_, EPOLL_CTL_MOD, item, events);
}

void EventLoop::Remove(Pollable& item) {
  epoll_event ignored{};
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, item.Fd(), &ignored);
}

int EventLoop::Poll(int timeoutMs) {
  epoll_event events[kMaxEvents];
  const int n = ::epoll_wait(epoll_, events, kMaxEvents, timeoutMs);
  if (n < 0) {
    // A signal cut the wait short; it counts as a poll without events, so the caller simply comes
    // round again.
    if (errno == EINTR) return 0;
    throw std::system_error(errno, std::generic_category(), "epoll_wait");
  }
  return Dispatch(events, n);
}

int EventLoop::Dispatch(const epoll_event* events, int n) {
  for (int i = 0; i < n; ++i) {
    // A later event of the same batch may point to an object that an earlier callback has just
    // ended, so callbacks must not destroy Pollables on the spot.
    static_cast<Pollable*>(events[i].data.ptr)->OnEvents(events[i].events);
  }
  return n;
}

int EventLoop::Poll(std::chrono::microseconds timeout) {
  // epoll_pwait2 refuses a negative time, and the fallback would turn -5000 into -4 ms, which
  // epoll_wait takes as waiting without limit.
  if (timeout < std::chrono::microseconds::zero()) timeout = {};
  if (finePolling_) {
    epoll_event events[kMaxEvents];
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    // The nanosecond part must stay below one second: 1,500,250 us becomes 1 s and 500,250,000 ns.
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>((timeout - seconds).count() * 1000)};
    const int n = ::epoll_pwait2(epoll_, events, kMaxEvents, &wait, nullptr);
    if (n >= 0) return Dispatch(events, n);
    if (errno == EINTR) return 0;
    // Missing from the kernel, or refused by a seccomp filter that does not know it.
    if (errno != ENOSYS && errno != EPERM) {
      throw std::system_error(errno, std::generic_category(), "epoll_pwait2");
    }
    // Remembered, so later calls go straight to the millisecond wait.
    finePolling_ = false;
  }
  // Rounds up: 1 us waits 1 ms, 1001 us waits 2 ms, and 0 stays a poll that does not block.
  return Poll(static_cast<int>((timeout.count() + 999) / 1000));
}

}  // namespace vlm::bench
