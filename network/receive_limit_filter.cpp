#include "network/receive_limit_filter.hpp"

#include <utility>

#include "logging/logger.hpp"
#include "network/session.hpp"

namespace network {

ReceiveLimitFilter::ReceiveLimitFilter(std::shared_ptr<CommandHandler> next, std::int32_t limit1,
                                       std::int32_t limit2)
    : next_(std::move(next)), limit1_(limit1), limit2_(limit2) {}

void ReceiveLimitFilter::operator()(Command command) const {
  if (!command.IsClosure()) {
    const std::shared_ptr<Session> session = command.session().lock();
    if (!session) return;
    // The frame that carried this command is already counted.
    const double rate = session->ReceiveRate();
    if (static_cast<double>(limit2_) < rate) {
      LogInfo("Banished session: %d", session->UserId());
      session->Close();
      return;
    }
    if (static_cast<double>(limit1_) < rate) {
      LogInfo("Receive limit exceeded: %d: %d byte/s", session->UserId(), rate);
      return;
    }
  }
  if (next_ && *next_) (*next_)(std::move(command));
}

}  // namespace network
