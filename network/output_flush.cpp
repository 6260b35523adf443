#include "network/output_flush.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/error.hpp>

#include "network/session.hpp"

namespace vlm::network {

void HoldLength::Observe(const Window& window) {
  if (window.wall <= std::chrono::nanoseconds::zero()) return;
  const double used = std::chrono::duration<double>(window.cpu + window.runDelay) / window.wall /
                      share_;
  const double waited = std::chrono::duration<double>(window.runDelay) / window.wall;
  // Smoothed over about kSmoothing, so that one noisy window changes nothing.
  const double weight = std::min(1.0, std::chrono::duration<double>(window.wall) / kSmoothing);
  load_ += weight * (used - load_);
  waitedForCore_ += weight * (waited - waitedForCore_);
  sinceChange_ += window.wall;
  // A loop that ran no round for a whole smoothing period was idle: what it meets next has
  // nothing to do with the load that gave it a hold.
  if (window.wall >= kSmoothing && used < kIdle) {
    hold_ = kNone;
    paces_ = false;
    sinceChange_ = {};
    return;
  }
  const bool large = window.writes != 0 && window.bytes / window.writes >= kLargeWrite;
  // Seconds per write or per round.
  const auto each = [](std::chrono::nanoseconds time, std::size_t count) {
    return count == 0 ? 0.0
                      : std::chrono::duration<double>(time).count() / static_cast<double>(count);
  };
  const bool behind =
      window.writes != 0 &&
      each(window.waited, window.writes) + each(window.runDelay, window.rounds) >=
          kBehind * std::chrono::duration<double>(std::max(hold_, kShortest)).count();
  const bool saturated = (load_ >= kSaturated && used >= kSaturated) ||
                         (waitedForCore_ >= kShortOfCore && waited >= kShortOfCore);
  const bool spare = waitedForCore_ < kShortOfCore / 2;
  // A quarter longer or shorter at a time: from the shortest to the longest in eight steps.
  bool changed = true;
  if (saturated && behind && !large) {
    hold_ = hold_ == kNone ? kShortest
                           : std::min<std::chrono::microseconds>(hold_ * 5 / 4, kLongest);
  } else if (hold_ != kNone && (large || (spare && load_ < kIdle))) {
    const std::chrono::microseconds shorter = hold_ * 4 / 5;
    hold_ = shorter < kShortest ? kNone : shorter;
  } else if (spare && load_ < (limited_ ? kRelaxedUnderQuota : kRelaxed) &&
             sinceChange_ >= kProbe && hold_ > kShortest) {
    // Between kIdle and kRelaxed a shorter hold is only tried now and then: where a hold frees
    // the core at all it frees much of it, and one a step shorter may free nothing. The
    // shortest is kept: the core it frees is what keeps the loop from saturating again.
    hold_ = std::max<std::chrono::microseconds>(hold_ * 4 / 5, kShortest);
  } else {
    changed = false;
  }
  if (changed) sinceChange_ = {};
  // Once a held loop has waited for its core, its hold paces the rounds until the hold ends: a
  // hold that freed the core would otherwise turn into each session's, with a wake-up a
  // session. A wait while there is no hold (the signers of a burst of logins) says nothing of
  // the load that gives one.
  if (hold_ == kNone) {
    paces_ = false;
  } else if (!spare) {
    paces_ = true;
  }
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
  running_.clear();
  held_.clear();
  deferred_.clear();
  awaiting_.clear();
  timer_.reset();
}

void OutputFlush::BindLoopThread() {
  loopThread_ = std::this_thread::get_id();
  // Another thread's CPU time says nothing of this one's.
  sampleUse_.reset();
}

void OutputFlush::Schedule(std::shared_ptr<Session> session) {
  assert(OnLoopThread());
  // Only a saturated loop has a hold: the clock is read only then.
  const std::chrono::microseconds hold = Hold();
  if (hold != HoldLength::kNone && !Paces()) {
    const Clock::time_point due = session->lastWritten_ + hold;
    if (due > Clock::now()) {
      held_.push_back(Held{due, heldOrder_++, std::move(session)});
      std::push_heap(held_.begin(), held_.end(), LaterDue{});
      Arm(due);
      return;
    }
  }
  pending_.push_back(std::move(session));
}

void OutputFlush::ScheduleDeferred(std::shared_ptr<Session> session) {
  Queue(deferred_, kDeferHold, std::move(session));
}

void OutputFlush::ScheduleAwaitingAnswer(std::shared_ptr<Session> session) {
  Queue(awaiting_, kAnswerHold, std::move(session));
}

void OutputFlush::Queue(LaterQueue& queue, std::chrono::milliseconds hold,
                        std::shared_ptr<Session> session) {
  assert(OnLoopThread());
  const Clock::time_point due = Clock::now() + hold;
  queue.emplace_back(due, std::move(session));
  Arm(due);
}

void OutputFlush::Arm(Clock::time_point due) {
  if (timerArmed_ && timerDue_ <= due) return;
  if (!timer_) timer_.emplace(io_);
  timerArmed_ = true;
  timerDue_ = due;
  // Moving the expiry cancels the earlier wait, whose handler then does nothing.
  timer_->expires_at(due);
  timer_->async_wait([this](const boost::system::error_code& error) {
    if (error != boost::asio::error::operation_aborted) timerArmed_ = false;
  });
}

void OutputFlush::Write(Session& session, void (Session::*write)()) {
  // What the write about to start takes; a session still writing adds its queue later.
  if (session.WriteDue()) {
    ++sampleWrites_;
    sampleBytes_ += session.sendQueue_.size();
  }
  // Only a hold of each session's reads the stamp, so only then is the clock read. Each is
  // stamped as its own write starts, not with its step: the sessions of a long step then fall
  // due one after another, and later rounds each take a few, instead of all of them falling
  // due together in another long step.
  if (Hold() != HoldLength::kNone && !Paces()) session.lastWritten_ = Clock::now();
  (session.*write)();
}

void OutputFlush::EndRound(Clock::time_point roundStart) {
  assert(OnLoopThread());
  const bool timed = !held_.empty() || !deferred_.empty() || !awaiting_.empty();
  if (pending_.empty() && !timed) return;
  const Clock::time_point now = Clock::now();
  // Sampled where the loop writes only: the window of a loop that read and wrote nothing for a
  // while spans that time, and tells it was idle.
  Sample(now);
  ++sampleRounds_;
  // A failed write reports the closure, whose handler may send to other sessions: those go to
  // pending_ again, for a round of their own.
  running_.swap(pending_);
  const std::size_t writesBefore = sampleWrites_;
  for (const auto& session : running_) Write(*session, &Session::DoWrite);
  // On average a prompt write's output was made halfway through its round, and the write
  // started halfway through the step: the writes before it are what a long step makes wait.
  sampleWaited_ += static_cast<std::int64_t>(sampleWrites_ - writesBefore) *
                   ((now - roundStart) + (Clock::now() - now)) / 2;
  running_.clear();
  if (!timed) return;
  while (!held_.empty() && held_.front().due <= now) {
    std::pop_heap(held_.begin(), held_.end(), LaterDue{});
    Held taken = std::move(held_.back());
    held_.pop_back();
    sampleWaited_ += now - taken.due;
    Write(*taken.session, &Session::DoWrite);
  }
  const auto writeDue = [&](LaterQueue& queue, void (Session::*write)()) {
    while (!queue.empty() && queue.front().first <= now) {
      const std::shared_ptr<Session> session = std::move(queue.front().second);
      queue.pop_front();
      Write(*session, write);
    }
  };
  writeDue(deferred_, &Session::DoDeferredWrite);
  writeDue(awaiting_, &Session::DoAwaitedWrite);
  if (!held_.empty()) Arm(held_.front().due);
  if (!deferred_.empty()) Arm(deferred_.front().first);
  if (!awaiting_.empty()) Arm(awaiting_.front().first);
}

void OutputFlush::Sample(Clock::time_point now) {
  if (sampleUse_ && now - sampleStart_ < HoldLength::kWindow) return;
  if (!limitRead_ || now - *limitRead_ >= HoldLength::kLimitRefresh) {
    if (!quota_) quota_.emplace();
    length_.Limit(quota_->Cores());
    limitRead_ = now;
  }
  const CoreUse use = ThreadCoreUse();
  if (sampleUse_) {
    // A wait that could not be read, now or at the window's start, counts as none.
    const std::chrono::nanoseconds runDelay = use.waited && sampleUse_->waited
                                                  ? *use.waited - *sampleUse_->waited
                                                  : std::chrono::nanoseconds::zero();
    length_.Observe({use.ran - sampleUse_->ran, now - sampleStart_, sampleWrites_, sampleBytes_,
                     sampleRounds_, sampleWaited_, runDelay});
  }
  sampleStart_ = now;
  sampleUse_ = use;
  sampleWrites_ = 0;
  sampleBytes_ = 0;
  sampleRounds_ = 0;
  sampleWaited_ = {};
}

}  // namespace vlm::network
