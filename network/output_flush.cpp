#include "network/output_flush.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "network/session.hpp"

namespace network {

OutputFlush::OutputFlush(boost::asio::execution_context& context)
    : service(context),
      io_(static_cast<boost::asio::io_context&>(context)) {}

void OutputFlush::shutdown() {
  pending_.clear();
  held_.clear();
  running_.clear();
  deferred_.clear();
  runningDeferred_.clear();
  timer_.reset();
}

void OutputFlush::Schedule(std::shared_ptr<Session> session) {
  const Clock::time_point now = Clock::now();
  const Clock::time_point due = session->lastWritten_ + kHold;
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
  if (now - windowStart_ >= kHold) {
    previousWindowWrites_ = now - windowStart_ < 2 * kHold ? windowWrites_ : 0;
    windowWrites_ = 0;
    windowStart_ = now;
  }
  return windowWrites_ + previousWindowWrites_ >= kHeldStepSessions;
}

void OutputFlush::ScheduleDeferred(std::shared_ptr<Session> session) {
  const Clock::time_point due = Clock::now() + kDeferHold;
  deferred_.emplace_back(due, std::move(session));
  Arm(due);
}

void OutputFlush::Arm(Clock::time_point due) {
  if (posted_ || (timerArmed_ && timerDue_ <= due)) return;
  if (due <= Clock::now()) {
    // Posted behind the handlers already queued, so the rest of this round's input is handled
    // first and its frames join the same writes. Posted twice: the loop polls its sockets once
    // more before it reaches the first post, and the reads that poll finds are queued behind
    // it; the second post lets them in too. With one post, peers whose input came a moment
    // late fell into every other step, and each step carried half of what was waiting. A timer
    // still armed runs a step that finds less to do.
    posted_ = true;
    boost::asio::post(io_, [this] {
      boost::asio::post(io_, [this] {
        posted_ = false;
        Run();
      });
    });
    return;
  }
  if (!timer_) timer_.emplace(io_);
  timerArmed_ = true;
  timerDue_ = due;
  // Moving the expiry cancels the earlier wait, whose handler then does nothing.
  timer_->expires_at(due);
  timer_->async_wait([this](const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    timerArmed_ = false;
    Run();
  });
}

void OutputFlush::Run() {
  const Clock::time_point now = Clock::now();
  // A write that fails reports the closure, whose handler may send to other sessions: those
  // go to the next step.
  running_.swap(pending_);
  while (!held_.empty() && held_.front().due <= now + kHoldSlack) {
    std::pop_heap(held_.begin(), held_.end(), LaterDue{});
    running_.push_back(std::move(held_.back().session));
    held_.pop_back();
  }
  while (!deferred_.empty() && deferred_.front().first <= now) {
    runningDeferred_.push_back(std::move(deferred_.front().second));
    deferred_.pop_front();
  }
  Busy(now);
  windowWrites_ += running_.size() + runningDeferred_.size();
  // Each stamped when its own write starts: a long step's sessions then fall due one after
  // another, as they were written, and later steps each take a few.
  for (const auto& session : running_) {
    session->lastWritten_ = Clock::now();
    session->DoWrite();
  }
  running_.clear();
  for (const auto& session : runningDeferred_) {
    session->lastWritten_ = Clock::now();
    session->DoDeferredWrite();
  }
  runningDeferred_.clear();
  if (!held_.empty()) Arm(held_.front().due);
  if (!deferred_.empty()) Arm(deferred_.front().first);
}

}  // namespace network
