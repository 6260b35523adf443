#pragma once
// The write step of an event loop's sessions (the loop: network/event_loop.hpp) and the hold
// of a saturated loop; docs/design.md ("The write step and the hold") says why it is so.
// Contract: output scheduled in a round reaches its socket in that round's step, in one write
// of everything its session queued, unless the loop holds it (HoldLength), and then no later
// than the hold after the session's last write. Invariant: a session waits in each queue here
// once at most (its Session flags say where), and all of it is touched on the loop's thread.
#include <cassert>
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

// The hold of a saturated loop: the least time from one write of a session to the next, or,
// while it paces, from the start of one round to the next. Fed once a window with what the
// loop wanted of its core (busy time: CPU time plus run delay, against the quota where one is
// set) and its writes. Invariant: kNone while the loop keeps up; given, and lengthened, only
// while it is saturated and behind with small writes.
class HoldLength {
 public:
  // What the loop did in one sampling window.
  struct Window {
    std::chrono::nanoseconds cpu;
    std::chrono::nanoseconds wall;
    std::size_t writes = 0;
    std::size_t bytes = 0;
    // Rounds that wrote: each of them waited for the core, on average, runDelay / rounds.
    std::size_t rounds = 0;
    // Summed over the writes: how long each waited in its round, from its output to its write.
    // The hold before a round is waited on purpose and adds nothing.
    std::chrono::nanoseconds waited{};
    // How long the loop's thread was ready to run but had no core: what it wanted beyond what
    // it ran. A loop stopped by its cgroup's quota shows only here.
    std::chrono::nanoseconds runDelay{};
  };

  static constexpr std::chrono::microseconds kNone{0};
  static constexpr std::chrono::microseconds kShortest{1500};
  static constexpr std::chrono::microseconds kLongest{8000};
  // How often the loop's use of its core is sampled, how long it is smoothed over, and how
  // often the process's CPU quota is read again (a container's limit may be changed live).
  static constexpr std::chrono::milliseconds kWindow{20};
  static constexpr std::chrono::milliseconds kSmoothing{80};
  static constexpr std::chrono::seconds kLimitRefresh{1};
  // Shares of the core the loop wanted (ran or waited for): saturated at or above kSaturated
  // (in the window and smoothed); shortened below kIdle, and below kRelaxed once kProbe has
  // passed since the hold last changed. Under a quota the shares are of the quota: a hold
  // tried shorter past it would not cost the loop some queueing, but a stop of the rest of the
  // quota's period.
  static constexpr double kSaturated = 0.9;
  static constexpr double kRelaxed = 0.8;
  // A step shorter makes about 5/4 the writes. Under a quota (of any size, as the signers share
  // it) it is tried only where those still fit below kSaturated.
  static constexpr double kRelaxedUnderQuota = 0.7;
  static constexpr double kIdle = 0.5;
  // Shares of the time the loop waited for a core: short of its core at or above kShortOfCore
  // (in the window and smoothed); a hold is shortened only below half of it.
  static constexpr double kShortOfCore = 0.25;
  static constexpr std::chrono::milliseconds kProbe{100};
  // Writes this large on average make a window's writes large.
  static constexpr std::size_t kLargeWrite = 4096;
  // The loop is behind when its writes waited this share of the hold (of the shortest, while
  // there is none) on average, in their rounds and for the core before them.
  static constexpr double kBehind = 0.25;

  // kNone, or from kShortest to kLongest.
  std::chrono::microseconds Hold() const { return hold_; }
  // The hold paces the loop's rounds rather than each session's writes: since it was last
  // none, the loop has waited for its core, by the smoothed share, half of kShortOfCore or more.
  bool Paces() const { return paces_; }
  void Observe(const Window& window);
  // The cores the loop may have at most (a CPU quota); the shares above are of that. A quota
  // of a core or more leaves the loop its one core.
  void Limit(std::optional<double> cores);

 private:
  std::chrono::microseconds hold_ = kNone;
  // What the loop wanted of its core, smoothed, and the share it may have; what it waited for
  // a core, smoothed.
  double load_ = 0.0;
  double waitedForCore_ = 0.0;
  bool paces_ = false;
  double share_ = 1.0;
  // Under a quota of any size: its signers spend it too.
  bool limited_ = false;
  std::chrono::nanoseconds sinceChange_{};
};

class OutputFlush : public boost::asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  // The longest deferred output waits for a write that its session makes anyway. A storm of
  // logins sends every session a notice per logout; written on their own, the notices to
  // sessions that get nothing else would cost a write per session and round.
  static constexpr std::chrono::milliseconds kDeferHold{10};
  // The longest deferred output waits for a session that waits for its answer from off the
  // loop (its login's signature): the answer takes it along. Its signature may wait behind
  // many others, so a cap still keeps its queue to this much of the room's traffic.
  static constexpr std::chrono::milliseconds kAnswerHold{100};

  inline static boost::asio::execution_context::id id;

  explicit OutputFlush(boost::asio::execution_context& context);

  // Each keeps the session alive until its write, and is called on the loop's thread only.
  // Writes the session's queue at the end of this round; while the hold is a session's, no
  // sooner than the hold after the session's last write.
  void Schedule(std::shared_ptr<Session> session);
  // Writes the session's queue in the first round kDeferHold or more from now, unless an
  // earlier write takes it along.
  void ScheduleDeferred(std::shared_ptr<Session> session);
  // The same with kAnswerHold, for a session whose answer is being made off the loop.
  void ScheduleAwaitingAnswer(std::shared_ptr<Session> session);

  // The write step, which the loop runs at the end of each round (begun at roundStart): every
  // session scheduled for this round, and every held or deferred one that has fallen due.
  void EndRound(Clock::time_point roundStart);
  // Output that must not wait for the next event: written output failed and made more.
  bool Due() const { return !pending_.empty(); }
  // The calling thread runs the loop from now on (a loop may be run by another thread later:
  // tests do).
  void BindLoopThread();
  // Sessions and this step are touched on the loop's thread only; true before a loop runs.
  bool OnLoopThread() const {
    return !loopThread_ || *loopThread_ == std::this_thread::get_id();
  }
  // The hold of this loop now, kNone while it keeps up, and whether it paces the rounds:
  // HoldLength's, unless a test pinned them.
  std::chrono::microseconds Hold() const { return pinnedHold_ ? *pinnedHold_ : length_.Hold(); }
  bool Paces() const { return pinnedHold_ ? pinnedPaces_ : length_.Paces(); }
  // For tests: this hold whatever the loop's load, or the loop's own again with nullopt.
  void PinHold(std::optional<std::chrono::microseconds> hold, bool paces = false) {
    pinnedHold_ = hold;
    pinnedPaces_ = paces;
  }

 private:
  void shutdown() override;
  // Makes sure the loop wakes no later than due.
  void Arm(Clock::time_point due);
  // Starts the write of one session that the step took, and counts it.
  void Write(Session& session, void (Session::*write)());
  // Feeds the loop thread's use of its core and its writes to the hold, once per window.
  void Sample(Clock::time_point now);

  // The prompt output of this round: each session once (Session::writePosted_), in the order
  // it was scheduled; empty after the step, unless a failed write made more.
  std::vector<std::shared_ptr<Session>> pending_;
  std::vector<std::shared_ptr<Session>> running_;
  // Prompt output that waits for the hold after its session's last write: a heap, the first
  // due on top. Empty but while the hold is a session's, and for what such a hold just left.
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
  std::vector<Held> held_;
  std::uint64_t heldOrder_ = 0;
  // Output that waits one fixed time: in the order it was queued, which is the order it falls
  // due.
  using LaterQueue = std::deque<std::pair<Clock::time_point, std::shared_ptr<Session>>>;
  void Queue(LaterQueue& queue, std::chrono::milliseconds hold, std::shared_ptr<Session> session);
  LaterQueue deferred_;
  LaterQueue awaiting_;

  boost::asio::io_context& io_;
  // Wakes the loop when held or deferred output falls due; its handler does nothing else, the
  // round's step writes what is due. Made on first use and dropped at shutdown: the timer's own
  // service is newer than this one and is destroyed first.
  std::optional<boost::asio::steady_timer> timer_;
  bool timerArmed_ = false;
  Clock::time_point timerDue_{};
  std::optional<std::thread::id> loopThread_;

  HoldLength length_;
  std::optional<std::chrono::microseconds> pinnedHold_;
  bool pinnedPaces_ = false;
  // The sampling window: its start, the time the loop's thread had run and waited for its
  // core by then; its writes, their bytes and their waits, and the rounds that wrote.
  Clock::time_point sampleStart_{};
  std::optional<CoreUse> sampleUse_;
  std::size_t sampleWrites_ = 0;
  std::size_t sampleBytes_ = 0;
  std::size_t sampleRounds_ = 0;
  std::chrono::nanoseconds sampleWaited_{};
  // Where the process's CPU quota is set, found on the first sample, and when it was last read.
  std::optional<CgroupQuota> quota_;
  std::optional<Clock::time_point> limitRead_;
};

}  // namespace vlm::network
