#pragma once
// The write step of an event loop's sessions: every session that got output is written once,
// after the input that is ready in the loop's round, with everything it has queued. While
// fan-outs keep coming, the loop writes at most once per hold time, so the frames of several
// messages share one write per session: on loopback most of a small write's cost is the
// receiver's wake-up, which the sender pays, so fewer writes is what saves the core.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace network {

class Session;

class OutputFlush : public boost::asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  // The longest a frame waits for the next write step. Only output that comes within this
  // time of a step that wrote at least kHeldStepSessions sessions waits at all; after a quiet
  // spell or a small step it is written at the end of its round.
  static constexpr std::chrono::microseconds kHold{1500};
  static constexpr std::size_t kHeldStepSessions = 16;
  // The longest deferred output waits for a write that its session makes anyway. A storm of
  // logins sends every session a notice per logout; written on their own, the notices to
  // sessions that get nothing else would cost a write per session and step.
  static constexpr std::chrono::milliseconds kDeferHold{10};

  inline static boost::asio::execution_context::id id;

  explicit OutputFlush(boost::asio::execution_context& context);

  // Writes the session's queue in the next write step, which comes after the input of this
  // round and, after a large step, no earlier than kHold after it. The session is kept alive
  // until then.
  void Schedule(std::shared_ptr<Session> session);
  // Writes the session's queue in the first write step kDeferHold or more from now, unless an
  // earlier step writes it; kept alive until then.
  void ScheduleDeferred(std::shared_ptr<Session> session);

 private:
  void shutdown() override;
  // Makes sure a step runs no later than due.
  void Arm(Clock::time_point due);
  void Run();

  boost::asio::io_context& io_;
  // Made on first use and dropped at shutdown: the timer's own service is newer than this one
  // and is destroyed first.
  std::optional<boost::asio::steady_timer> timer_;
  std::vector<std::shared_ptr<Session>> pending_;
  std::vector<std::shared_ptr<Session>> running_;
  // In the order they were deferred, which is the order they fall due.
  std::deque<std::pair<Clock::time_point, std::shared_ptr<Session>>> deferred_;
  std::vector<std::shared_ptr<Session>> runningDeferred_;
  // A step is posted to run as soon as the loop gets to it.
  bool posted_ = false;
  // A step waits for the timer, due then.
  bool timerArmed_ = false;
  Clock::time_point timerDue_{};
  // When the last step that wrote at least kHeldStepSessions sessions ran.
  Clock::time_point lastRun_{};
};

}  // namespace network
