#pragma once
// The clock of a session's own timers (the login deadline, the linger of output to a peer that
// has ended its side, the once-a-second summary of its bad input): the steady clock. In fuzz
// builds it runs ahead of the steady clock by as much as a fuzz target's input has moved it
// on, so a deadline that an input lets pass fires without the fuzzer waiting it out.
#include <chrono>

#include <boost/asio/basic_waitable_timer.hpp>

#ifdef VLM_FUZZ_BUILD
#include <atomic>
#endif

namespace vlm::network {

#ifdef VLM_FUZZ_BUILD
class SessionTimerClock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<SessionTimerClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    return time_point(std::chrono::steady_clock::now().time_since_epoch() +
                      duration(offset_.load(std::memory_order_relaxed)));
  }
  // Timers that fall due meanwhile fire the next time the event loop looks at its timers.
  static void Advance(duration by) { offset_.fetch_add(by.count()); }

 private:
  inline static std::atomic<rep> offset_{0};
};
#else
using SessionTimerClock = std::chrono::steady_clock;
#endif

using SessionTimer = boost::asio::basic_waitable_timer<SessionTimerClock>;

}  // namespace vlm::network
