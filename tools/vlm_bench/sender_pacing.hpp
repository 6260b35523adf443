#pragma once
// When one sender may send: closed loop (at most `window` messages not yet acknowledged) or
// open loop (`rate` per second on a fixed schedule, each message stamped with its scheduled
// time, so that a late generator shows up as latency instead of hiding it).
#include <cstdint>

namespace vlm::bench {

class SenderPacing {
 public:
  // rate 0 is closed loop. offsetUs spreads the senders' schedules over one period.
  SenderPacing(int window, double rate, std::int64_t offsetUs);

  // The send time of the next message if one is due at nowUs, else -1.
  std::int64_t Due(std::int64_t nowUs);
  // When the next message of an open-loop schedule falls due; -1 in closed loop or before the
  // first Due, when nothing is scheduled yet.
  std::int64_t Next() const;
  void Sent();
  // The sender saw its own message come back (closed loop).
  void Acknowledged();
  std::int64_t InFlight() const { return inFlight_; }

 private:
  int window_;
  double periodUs_;
  std::int64_t offsetUs_;
  std::int64_t startUs_ = -1;
  std::int64_t scheduled_ = 0;
  std::int64_t inFlight_ = 0;
};

// The earlier of earliest and the pacing's next send, either of them -1 for none.
std::int64_t EarliestNext(std::int64_t earliest, const SenderPacing& pacing);

}  // namespace vlm::bench
