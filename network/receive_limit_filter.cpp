#include "network/receive_limit_filter.hpp"

#include <utility>

#include "logging/logger.hpp"
#include "network/session.hpp"

namespace network {

ReceiveLimitFilter::ReceiveLimitFilter(std::shared_ptr<CommandHandler> next, std::int32_t limit1,
                                       std::int32_t limit2, ServerCounters* counters,
                                       const UserLookup* users)
    : next_(std::move(next)),
      limit1_(limit1),
      limit2_(limit2),
      counters_(counters),
      users_(users) {}

std::int32_t ReceiveLimitFilter::UserOf(const Session& session) const {
  return users_ != nullptr && *users_ ? (*users_)(session) : 0;
}

void ReceiveLimitFilter::operator()(Command command) const {
  if (!command.IsClosure()) {
    const std::shared_ptr<Session> session = command.session().lock();
    if (!session) return;
    // The frame that carried this command is already counted.
    const double rate = session->ReceiveRate();
    if (static_cast<double>(limit2_) < rate) {
      if (counters_) counters_->sessionsBanished.Add();
      LogInfo("Banished session: %d", UserOf(*session));
      session->Close();
      return;
    }
    if (static_cast<double>(limit1_) < rate) {
      if (counters_) counters_->commandsThrottled.Add();
      LogInfo("Receive limit exceeded: %d: %d byte/s", UserOf(*session), rate);
      return;
    }
  }
  if (next_ && *next_) (*next_)(std::move(command));
}

}  // namespace network
