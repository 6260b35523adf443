#include "network/output_flush.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "network/session.hpp"

namespace vlm::network {

void HoldLength::Observe(const Window& window) {
  if (window.wall <= std::chrono::nanoseconds::zero()) return;
  const double used = std::chrono::duration<double>(window.cpu + window.runDelay) / window.wall /
                      share_;
  // Smoothed over about kSmoothing, so that one noisy window changes nothing.
  const double weight = std::min(1.0, std::chrono::duration<double>(window.wall) / kSmoothing);
  load_ += weight * (used - load_);
  sinceChange_ += window.wall;
  // A loop that ran no step for a whole smoothing period was idle: what it meets next has
  // nothing to do with the load that lengthened the hold.
  if (window.wall >= kSmoothing && used < kIdle) {
    hold_ = kShortest;
    sinceChange_ = {};
    return;
  }
  const bool large = window.writes != 0 && window.bytes / window.writes >= kLargeWrite;
  const bool behind =
      window.writes != 0 &&
      std::chrono::duration<double>(window.waited) / static_cast<double>(window.writes) >=
          kBehind * std::chrono::duration<double>(hold_);
  // A quarter longer or shorter at a time: from the shortest to the longest in eight steps.
  if (load_ >= kSaturated && used >= kSaturated && behind && !large) {
    hold_ = std::min<std::chrono::microseconds>(hold_ * 5 / 4, kLongest);
  } else if (large || load_ < kIdle ||
             (load_ < (limited_ ? kRelaxedUnderQuota : kRelaxed) && sinceChange_ >= kProbe)) {
    // Between kIdle and kRelaxed a shorter hold is only tried now and then: where a hold frees
    // the core at all it frees much of it, and one a step shorter may free nothing.
    if (hold_ == kShortest) return;
    hold_ = std::max<std::chrono::microseconds>(hold_ * 4 / 5, kShortest);
  } else {
    return;
  }
  sinceChange_ = {};
}

void HoldLength::Limit(std::optional<double> cores) {
  limited_ = cores && *cores > 0.0;
  share_ = limited_ ? std::min(*cores, 1.0) : 1.0;
}

OutputFlush::OutputFlush(boost::asio::execution_context& context)
    : service(context),
      io_(static_cast<boost::asio::io_context&>(context)) {}

void OutputFlush::shutdown() {
  pending_.clear();
  held_.clear();
  running_.clear();
  deferred_ = {};
  awaiting_ = {};
  timer_.reset();
}

void OutputFlush::Schedule(std::shared_ptr<Session> session) {
  const Clock::time_point now = Clock::now();
  const Clock::time_point due = session->lastWritten_ + length_.Hold();
  if (due > now && Busy(now)) {
    held_.push_back(Held{due, heldOrder_++, std::move(session)});
    std::push_heap(held_.begin(), held_.end(), LaterDue{});
    Arm(due);
    return;
  }
  pending_.push_back(std::move(session));
  if (pending_.size() == 1) Arm(now);
}

bool OutputFlush::Busy(Clock::time_point now) {
  const std::chrono::microseconds hold = length_.Hold();
  if (now - windowStart_ >= hold) {
    previousWindowWrites_ = now - windowStart_ < 2 * hold ? windowWrites_ : 0;
    windowWrites_ = 0;
    windowStart_ = now;
  }
  return std::max(windowWrites_, previousWindowWrites_) >= kHeldStepSessions;
}

void OutputFlush::Stamp(Session& session) {
  // Distinct sessions: a few sessions written over and over (a small room in a closed loop)
  // gain nothing from waiting, and each wait would slow their exchange.
  if (session.lastWritten_ < windowStart_) ++windowWrites_;
  session.lastWritten_ = Clock::now();
}

void OutputFlush::Count(const Session& session) {
  // What the write about to start takes; a session still writing adds its queue later.
  if (session.writing_ || session.cutOff_ || session.sendQueue_.empty()) return;
  ++sampleWrites_;
  sampleBytes_ += session.sendQueue_.size();
}

void OutputFlush::Sample(Clock::time_point now) {
  if (sampleThread_ && now - sampleStart_ < HoldLength::kWindow) return;
  if (!limitRead_ || now - *limitRead_ >= HoldLength::kLimitRefresh) {
    if (!quota_) quota_.emplace();
    length_.Limit(quota_->Cores());
    limitRead_ = now;
  }
  const CoreUse use = ThreadCoreUse();
  if (sampleThread_ == std::this_thread::get_id()) {
    // A wait that could not be read, now or at the window's start, counts as none.
    const std::chrono::nanoseconds runDelay = use.waited && sampleUse_.waited
                                                  ? *use.waited - *sampleUse_.waited
                                                  : std::chrono::nanoseconds::zero();
    length_.Observe({use.ran - sampleUse_.ran, now - sampleStart_, sampleWrites_, sampleBytes_,
                     sampleWaited_, runDelay});
  }
  sampleThread_ = std::this_thread::get_id();
  sampleStart_ = now;
  sampleUse_ = use;
  sampleWrites_ = 0;
  sampleBytes_ = 0;
  sampleWaited_ = {};
}

void OutputFlush::ScheduleDeferred(std::shared_ptr<Session> session) {
  Queue(deferred_, kDeferHold, std::move(session));
}

void OutputFlush::ScheduleAwaitingAnswer(std::shared_ptr<Session> session) {
  Queue(awaiting_, kAnswerHold, std::move(session));
}

void OutputFlush::Queue(LaterQueue& queue, std::chrono::milliseconds hold,
                        std::shared_ptr<Session> session) {
  const Clock::time_point due = Clock::now() + hold;
  queue.due.emplace_back(due, std::move(session));
  Arm(due);
}

void OutputFlush::TakeDue(LaterQueue& queue, Clock::time_point now) {
  while (!queue.due.empty() && queue.due.front().first <= now) {
    queue.running.push_back(std::move(queue.due.front().second));
    queue.due.pop_front();
  }
}

void OutputFlush::WriteTaken(LaterQueue& queue, void (Session::*write)()) {
  for (const auto& session : queue.running) {
    Stamp(*session);
    Count(*session);
    ((*session).*write)();
  }
  queue.running.clear();
  if (!queue.due.empty()) Arm(queue.due.front().first);
}

void OutputFlush::Arm(Clock::time_point due) {
  if (posted_ || (timerArmed_ && timerDue_ <= due)) return;
  const Clock::time_point now = Clock::now();
  if (due <= now) {
    // Posted behind the handlers already queued, so the rest of this round's input is handled
    // first and its frames join the same writes. Posted twice: the loop polls its sockets once
    // more before it reaches the first post, and the reads that poll finds are queued behind
    // it; the second post lets them in too. With one post, peers whose input came a moment
    // late fell into every other step, and each step carried half of what was waiting. A timer
    // still armed runs a step that finds less to do.
    posted_ = true;
    boost::asio::post(io_, [this, now] {
      boost::asio::post(io_, [this, now] {
        posted_ = false;
        Run(now);
      });
    });
    return;
  }
  if (!timer_) timer_.emplace(io_);
  timerArmed_ = true;
  timerDue_ = due;
  // Moving the expiry cancels the earlier wait, whose handler then does nothing.
  timer_->expires_at(due);
  timer_->async_wait([this, due](const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    timerArmed_ = false;
    Run(due);
  });
}

void OutputFlush::Run(Clock::time_point wanted) {
  const Clock::time_point now = Clock::now();
  Sample(now);
  // A write that fails reports the closure, whose handler may send to other sessions: those
  // go to the next step.
  running_.swap(pending_);
  // A step this late means the loop has no idle time to spread writes into: every session
  // with output goes now, as full as its write can be.
  const Clock::time_point takeUntil =
      now - wanted > kLateStep ? Clock::time_point::max() : now + kHoldSlack;
  while (!held_.empty() && held_.front().due <= takeUntil) {
    std::pop_heap(held_.begin(), held_.end(), LaterDue{});
    running_.push_back(std::move(held_.back().session));
    held_.pop_back();
  }
  TakeDue(deferred_, now);
  TakeDue(awaiting_, now);
  Busy(now);
  // Each stamped when its own write starts: a long step's sessions then fall due one after
  // another, as they were written, and later steps each take a few.
  const std::size_t writesBefore = sampleWrites_;
  for (const auto& session : running_) {
    Stamp(*session);
    Count(*session);
    session->DoWrite();
  }
  // A write's wait: the step's lateness, and half the step on average for its place in it.
  const std::size_t written = sampleWrites_ - writesBefore;
  if (written != 0) {
    sampleWaited_ +=
        static_cast<std::int64_t>(written) * ((now - wanted) + (Clock::now() - now) / 2);
  }
  running_.clear();
  WriteTaken(deferred_, &Session::DoDeferredWrite);
  WriteTaken(awaiting_, &Session::DoAwaitedWrite);
  if (!held_.empty()) Arm(held_.front().due);
}

}  // namespace vlm::network
