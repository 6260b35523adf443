#pragma once
// A connection's life and the one table of what may change it (docs/design.md, "A
// connection's life"). Invariants: a started life reports its closure exactly once, on the step
// that ends its first side; it is past that report exactly when it is read-ended, write-failed
// or closed; nothing is written before the start or once the write side has ended.
#include <cstdint>

namespace vlm::network {

enum class Life : std::uint8_t {
  // Made ahead of its connection and not started: nothing is read or written.
  kConnecting,
  // Started: reads and writes.
  kOpen,
  // The peer ended its side, or a read failed: what is queued is still written, under the linger.
  kReadEnded,
  // A write failed: nothing more is written; reading goes on until the peer ends its side.
  kWriteFailed,
  // The server closed the socket; its aborted read (or write) has not come back yet.
  kClosing,
  // Neither side reads or writes again.
  kClosed,
};

enum class LifeEvent : std::uint8_t {
  kStart,
  // A read met the end of the stream or failed, aborted ones included.
  kReadEnd,
  // A write failed, aborted ones included.
  kWriteFail,
  // The server closes the socket: Close, a cut-off, the login deadline, the linger, an overlong
  // frame. Closing again is allowed and changes nothing.
  kClose,
  // The step a cut-off posts, which reports the closure if no aborted read or write has yet.
  kCloseDone,
  // A write is to start. It changes nothing; it is allowed only while the write side lives.
  kWrite,
};

struct LifeStep {
  bool allowed = false;
  Life next = Life::kClosed;
  // This step is the closure: the handler is told now, or when a hold of commands ends.
  bool reports = false;
};

constexpr LifeStep StepOf(Life from, LifeEvent event) {
  constexpr LifeStep kRefused{};
  const auto to = [](Life next, bool reports = false) { return LifeStep{true, next, reports}; };
  switch (event) {
    case LifeEvent::kStart:
      return from == Life::kConnecting ? to(Life::kOpen) : kRefused;
    case LifeEvent::kReadEnd:
      switch (from) {
        case Life::kOpen:
          return to(Life::kReadEnded, true);
        case Life::kWriteFailed:
          return to(Life::kClosed);
        case Life::kClosing:
          return to(Life::kClosed, true);
        case Life::kClosed:
          // The close came back through its write or the cut-off's step first.
          return to(Life::kClosed);
        default:
          // No read before the start, and none after the read side ended.
          return kRefused;
      }
    case LifeEvent::kWriteFail:
      switch (from) {
        case Life::kOpen:
          return to(Life::kWriteFailed, true);
        case Life::kReadEnded:
          return to(Life::kClosed);
        case Life::kClosing:
          return to(Life::kClosed, true);
        case Life::kClosed:
          return to(Life::kClosed);
        default:
          // No write before the start, and none after a failed one.
          return kRefused;
      }
    case LifeEvent::kClose:
      switch (from) {
        case Life::kOpen:
        case Life::kClosing:
          return to(Life::kClosing);
        default:
          // Not started, so nothing to report; or already reported.
          return to(Life::kClosed);
      }
    case LifeEvent::kCloseDone:
      if (from == Life::kClosing) return to(Life::kClosed, true);
      return from == Life::kClosed ? to(Life::kClosed) : kRefused;
    case LifeEvent::kWrite:
      return from == Life::kOpen || from == Life::kReadEnded ? to(from) : kRefused;
  }
  return kRefused;
}

// Reads go on: frames are handled and the next read is armed.
constexpr bool Reads(Life life) { return life == Life::kOpen || life == Life::kWriteFailed; }
// Frames queued now will be written.
constexpr bool Writes(Life life) { return StepOf(life, LifeEvent::kWrite).allowed; }
// Past the closure report, for a started life.
constexpr bool PastClosure(Life life) {
  return life == Life::kReadEnded || life == Life::kWriteFailed || life == Life::kClosed;
}

}  // namespace vlm::network
