#pragma once
// One epoll instance, run by one worker thread; every descriptor on it is served by that thread
// alone, so the connections need no locks.
#include <chrono>
#include <cstdint>

struct epoll_event;

namespace vlm::bench {

class Pollable {
 public:
  virtual ~Pollable() = default;
  virtual int Fd() const = 0;
  // EPOLLIN / EPOLLOUT / EPOLLERR / EPOLLHUP as epoll reported them.
  virtual void OnEvents(std::uint32_t events) = 0;
};

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  void Add(Pollable& item, std::uint32_t events);
  void Modify(Pollable& item, std::uint32_t events);
  void Remove(Pollable& item);

  // Waits up to timeoutMs and dispatches what is ready; returns the number of events.
  int Poll(int timeoutMs);
  // The same to the microsecond, where the kernel can (epoll_pwait2); else rounded up to the
  // millisecond, so the wait is never shorter than asked.
  int Poll(std::chrono::microseconds timeout);

 private:
  // Hands each of the n events to its Pollable; returns n.
  static int Dispatch(const epoll_event* events, int n);

  int epoll_;
  bool finePolling_ = true;
};

}  // namespace vlm::bench
