#include "network/output_flush.hpp"

#include <utility>

#include <boost/asio/post.hpp>

#include "network/session.hpp"

namespace network {

OutputFlush::OutputFlush(boost::asio::execution_context& context)
    : service(context),
      io_(static_cast<boost::asio::io_context&>(context)) {}

void OutputFlush::shutdown() {
  pending_.clear();
  running_.clear();
  timer_.reset();
}

void OutputFlush::Schedule(std::shared_ptr<Session> session) {
  pending_.push_back(std::move(session));
  if (scheduled_) return;
  scheduled_ = true;
  const Clock::time_point due = lastRun_ + kHold;
  if (Clock::now() >= due) {
    // Posted behind the handlers already queued, so the rest of this round's input is handled
    // first and its frames join the same writes.
    boost::asio::post(io_, [this] { Run(); });
  } else {
    if (!timer_) timer_.emplace(io_);
    timer_->expires_at(due);
    timer_->async_wait([this](const boost::system::error_code&) { Run(); });
  }
}

void OutputFlush::Run() {
  scheduled_ = false;
  if (pending_.size() >= kHeldStepSessions) lastRun_ = Clock::now();
  // A write that fails reports the closure, whose handler may send to other sessions: those
  // go to the next step.
  running_.swap(pending_);
  for (const auto& session : running_) session->DoWrite();
  running_.clear();
}

}  // namespace network
