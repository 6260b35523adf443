/*
 * Rations full bad-input lines by source address and has the surplus summed up periodically. Take
 * counts lines per address and kind. Sessions with counted lines queue in due_, and one timer
 * shared by them all has each that is still alive write its own summaries.
 */
#include "network/bad_input_log.hpp"

#include <utility>

#include <boost/format.hpp>

#include "network/session.hpp"

namespace vlm::network {
namespace {

struct KindText {
  const char* level;
  const char* text;
};

// In the order of BadInput.
constexpr std::array<KindText, kBadInputKinds> kKinds{{
    {"ERROR: ", "Too short data"},
    {"ERROR: ", "Dropped a frame"},
    {"INFO: ", "Receive limit exceeded"},
    {"ERROR: ", "Invalid session id"},
}};

}  // namespace

std::string BadInputSummary(BadInput kind, std::uint64_t count, bool atClose,
                            const std::string& address, std::uint16_t port, std::int32_t user) {
  return (boost::format("%s: %d more times %s (from %s port %d, user %d)") %
          kKinds[static_cast<std::size_t>(kind)].text % count %
          (atClose ? "until the connection closed" : "in the last second") % address % port %
          user)
      .str();
}

const char* BadInputLevel(BadInput kind) { return kKinds[static_cast<std::size_t>(kind)].level; }

bool AddressLineBudget::Take(const boost::asio::ip::address& address, BadInput kind,
                             Clock::time_point now) {
  Entry& entry = table_.Touch(address);
  // The window is fixed, not sliding, and its end clears all kinds together: ten lines of a kind
  // by 5 s block that kind until 60 s.
  if (!entry.windowStart || now - *entry.windowStart >= kWindow) {
    entry.windowStart = now;
    entry.taken = {};
  }
  std::uint32_t& taken = entry.taken[static_cast<std::size_t>(kind)];
  if (taken >= kLinesInFull) return false;
  ++taken;
  return true;
}

// The downcast is unchecked, so the context must be an io_context.
BadInputLog::BadInputLog(boost::asio::execution_context& context)
    : service(context), io_(static_cast<boost::asio::io_context&>(context)) {}

void BadInputLog::shutdown() {
  due_.clear();
  timer_.reset();
}

void BadInputLog::ScheduleSummary(std::weak_ptr<Session> session) {
  due_.push_back(std::move(session));
  // Setting the timer again for a later session would cancel the wait and postpone everyone's
  // summaries.
  if (due_.size() != 1) return;
  // Every session in due_ came after the timer was set, so what each counted lies within the
  // last period when it fires.
  if (!timer_) timer_.emplace(io_);
  timer_->expires_after(kSummaryPeriod);
  timer_->async_wait([this](const boost::system::error_code& error) {
    if (!error) WriteSummaries();
  });
}

void BadInputLog::WriteSummaries() {
  std::vector<std::weak_ptr<Session>> due;
  // Emptied before the writes, so a session scheduled during the loop is first in due_ and sets
  // the timer again.
  due.swap(due_);
  for (const std::weak_ptr<Session>& weak : due) {
    if (const std::shared_ptr<Session> session = weak.lock()) session->WriteBadInputSummaries(false);
  }
}

}  // namespace vlm::network
