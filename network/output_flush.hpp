#pragma once
// The write step of an event loop's sessions: every session that got output is written once,
// after the input that is ready in the loop's round, with everything it has queued. While the
// loop writes many sessions, each session is written at most once per hold time, so the frames
// of several messages share one write: on loopback most of a small write's cost is the
// receiver's wake-up, which the sender pays, so fewer writes is what saves the core. The hold
// runs from each session's own last write, not from a step of all of them: a busy loop's
// writes spread over the hold instead of queueing behind one another in one long step, and
// what a session waits is the hold at most, not the hold plus its place in that step.
//
// The hold is as short as it can be while the loop keeps up, and longer while the loop wants
// its whole core (or all of its CPU quota) and falls behind: its frames then wait in its
// queues anyway, and only larger writes free the core.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "network/core_use.hpp"

namespace vlm::network {

class Session;

// The length of the hold, from the share of its core the loop used lately and its writes:
// lengthened while the loop is saturated and behind with small writes, shortened while it
// idles or its writes are large, tried shorter now and then in between. The hold that gives
// the lowest latency is the shortest, as long as the loop keeps up.
// - Behind: its sessions wait to be written for a good part of the hold anyway, in the
//   loop's queue; only then does a longer hold cost them little. A loop that uses its whole
//   core but writes each session when it falls due is kept as it is.
// - Large writes gain little from a longer hold, as their cost is mostly their bytes; and
//   where they come of a closed loop (clients that wait for what they sent to come back), a
//   longer hold only slows it down.
class HoldLength {
 public:
  // What the loop did in one sampling window.
  struct Window {
    std::chrono::nanoseconds cpu;
    std::chrono::nanoseconds wall;
    std::size_t writes = 0;
    std::size_t bytes = 0;
    // Summed over the writes: how long after its step was wanted each one started. A deferred
    // write waited on purpose and adds nothing, so that output the loop puts off by design
    // does not count as the loop being behind.
    std::chrono::nanoseconds waited{};
    // How long the loop's thread was ready to run but had no core: what it wanted beyond what
    // it ran. A loop stopped by its cgroup's quota shows only here.
    std::chrono::nanoseconds runDelay{};
  };

  static constexpr std::chrono::microseconds kShortest{1500};
  static constexpr std::chrono::microseconds kLongest{8000};
  // How often the loop's use of its core is sampled, how long it is smoothed over, and how
  // often the process's CPU quota is read again (a container's limit may be changed live).
  static constexpr std::chrono::milliseconds kWindow{20};
  static constexpr std::chrono::milliseconds kSmoothing{80};
  static constexpr std::chrono::seconds kLimitRefresh{1};
  // Shares of the core the loop wanted (ran or waited for): lengthened at or above kSaturated
  // (in the window and smoothed), shortened below kIdle, and below kRelaxed once kProbe has
  // passed since the hold last changed or was held at the longest by a saturated loop. Under a
  // quota the shares are of the quota: a hold tried shorter past it would not cost the loop
  // some queueing, but a stop of the rest of the quota's period.
  static constexpr double kSaturated = 0.9;
  static constexpr double kRelaxed = 0.8;
  // A step shorter makes about 5/4 the writes. Under a quota (of any size, as the signers share
  // it) it is tried only where those still fit below kSaturated: past the quota the loop is
  // stopped for the rest of the period.
  static constexpr double kRelaxedUnderQuota = 0.7;
  static constexpr double kIdle = 0.5;
  static constexpr std::chrono::milliseconds kProbe{100};
  // Writes this large on average make a window's writes large.
  static constexpr std::size_t kLargeWrite = 4096;
  // The loop is behind when its writes started this share of the hold late on average.
  static constexpr double kBehind = 0.25;

  std::chrono::microseconds Hold() const { return hold_; }
  void Observe(const Window& window);
  // The cores the loop may have at most (a CPU quota); the shares above are of that. A quota
  // of a core or more leaves the loop its one core.
  void Limit(std::optional<double> cores);

 private:
  std::chrono::microseconds hold_ = kShortest;
  // What the loop wanted of its core, smoothed, and the share it may have.
  double load_ = 0.0;
  double share_ = 1.0;
  // Under a quota of any size: its signers spend it too.
  bool limited_ = false;
  std::chrono::nanoseconds sinceChange_{};
};

class OutputFlush : public boost::asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  // The longest a frame waits for its session's next write is the hold, HoldLength's. Output
  // waits only while the loop is busy writing (at least kHeldStepSessions distinct sessions
  // written within the last hold or so) and only for a session written within the hold;
  // otherwise it is written at the end of its round.
  static constexpr std::size_t kHeldStepSessions = 16;
  // A step also writes the held sessions that fall due this soon after it, so that a busy loop
  // runs a step per few sessions rather than one per session.
  static constexpr std::chrono::microseconds kHoldSlack{100};
  // A step that runs this long after it was wanted writes every held session too: the loop is
  // saturated, and spreading its writes would only make them smaller.
  static constexpr std::chrono::microseconds kLateStep{300};
  // The longest deferred output waits for a write that its session makes anyway. A storm of
  // logins sends every session a notice per logout; written on their own, the notices to
  // sessions that get nothing else would cost a write per session and step.
  static constexpr std::chrono::milliseconds kDeferHold{10};
  // The longest deferred output waits for a session that waits for its answer from off the
  // loop (its login's signature): the answer takes it along. Its signature may wait behind
  // many others, so a cap still keeps its queue to this much of the room's traffic.
  static constexpr std::chrono::milliseconds kAnswerHold{100};

  inline static boost::asio::execution_context::id id;

  explicit OutputFlush(boost::asio::execution_context& context);

  // Writes the session's queue in the next write step, which comes after the input of this
  // round and, while the loop is busy, no earlier than the hold (less kHoldSlack) after the
  // session's last write. The session is kept alive until then.
  void Schedule(std::shared_ptr<Session> session);
  // Writes the session's queue in the first write step kDeferHold or more from now, unless an
  // earlier step writes it; kept alive until then.
  void ScheduleDeferred(std::shared_ptr<Session> session);
  // The same with kAnswerHold, for a session whose answer is being made off the loop.
  void ScheduleAwaitingAnswer(std::shared_ptr<Session> session);

 private:
  void shutdown() override;
  // Makes sure a step runs no later than due.
  void Arm(Clock::time_point due);
  // One step, which was due at wanted.
  void Run(Clock::time_point wanted);
  // Whether the loop wrote enough sessions lately for output to wait; rolls the count on.
  bool Busy(Clock::time_point now);
  // Marks a session written now, and counts it once per window.
  void Stamp(Session& session);
  // Counts the write that a session's step starts.
  void Count(const Session& session);
  // Feeds the loop thread's use of its core and its writes to the hold's length, once per
  // sampling window.
  void Sample(Clock::time_point now);

  struct Held {
    Clock::time_point due;
    // Ties keep the order of scheduling.
    std::uint64_t order;
    std::shared_ptr<Session> session;
  };
  struct LaterDue {
    bool operator()(const Held& a, const Held& b) const {
      return a.due != b.due ? a.due > b.due : a.order > b.order;
    }
  };

  boost::asio::io_context& io_;
  // Made on first use and dropped at shutdown: the timer's own service is newer than this one
  // and is destroyed first.
  std::optional<boost::asio::steady_timer> timer_;
  // Due in the next step.
  std::vector<std::shared_ptr<Session>> pending_;
  // Waiting for the hold after their last write: a heap, the first due on top.
  std::vector<Held> held_;
  std::uint64_t heldOrder_ = 0;
  std::vector<std::shared_ptr<Session>> running_;
  // Output that waits one fixed time: in the order it was queued, which is the order it falls
  // due, and what the running step took of it.
  struct LaterQueue {
    std::deque<std::pair<Clock::time_point, std::shared_ptr<Session>>> due;
    std::vector<std::shared_ptr<Session>> running;
  };
  void Queue(LaterQueue& queue, std::chrono::milliseconds hold, std::shared_ptr<Session> session);
  static void TakeDue(LaterQueue& queue, Clock::time_point now);
  // Writes what TakeDue took, each session through write, and arms the next that falls due.
  void WriteTaken(LaterQueue& queue, void (Session::*write)());
  LaterQueue deferred_;
  LaterQueue awaiting_;
  // A step is posted to run as soon as the loop gets to it.
  bool posted_ = false;
  // A step waits for the timer, due then.
  bool timerArmed_ = false;
  Clock::time_point timerDue_{};
  // Distinct sessions written since windowStart_, and in the window of a hold before it.
  Clock::time_point windowStart_{};
  std::size_t windowWrites_ = 0;
  std::size_t previousWindowWrites_ = 0;
  HoldLength length_;
  // The sampling window: its start, the time the loop's thread had run and waited for its
  // core by then, and that thread, as a loop may be run by another thread later (tests do);
  // its writes, their bytes and their waits.
  Clock::time_point sampleStart_{};
  CoreUse sampleUse_{};
  std::optional<std::thread::id> sampleThread_;
  std::size_t sampleWrites_ = 0;
  std::size_t sampleBytes_ = 0;
  std::chrono::nanoseconds sampleWaited_{};
  // Where the process's CPU quota is set, found on the first sample, and when it was last read.
  std::optional<CgroupQuota> quota_;
  std::optional<Clock::time_point> limitRead_;
};

}  // namespace vlm::network
