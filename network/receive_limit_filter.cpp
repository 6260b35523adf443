/*
 * Judges a command by its session's current receive rate and either hands it to the wrapped
 * handler or ends it here; the rate is kept by the session, so one filter can serve many.
 */
#include "network/receive_limit_filter.hpp"

#include <utility>

#include "logging/logger.hpp"
#include "network/session.hpp"

namespace vlm::network {

ReceiveLimitFilter::ReceiveLimitFilter(std::shared_ptr<protocol::CommandHandler> next,
                                       std::int32_t limit1, std::int32_t limit2,
                                       ServerCounters* counters)
    : next_(std::move(next)), limit1_(limit1), limit2_(limit2), counters_(counters) {}

void ReceiveLimitFilter::operator()(protocol::Command command) const {
  if (!command.IsClosure()) {
    // Holding the lock keeps the session alive through the logging and Close below.
    const std::shared_ptr<Session> session = command.session().lock();
    if (!session) return;
    // The frame that carried this command is already counted.
    const double rate = session->ReceiveRate();
    // The higher limit goes first, or the lower test would catch its cases: with limits 1000 and
    // 5000, a rate of 6000 closes, 5000 only drops.
    if (static_cast<double>(limit2_) < rate) {
      if (counters_) counters_->sessionsBanished.Add();
      logging::LogInfo("Banished session: %d", session->User());
      session->Close();
      return;
    }
    if (static_cast<double>(limit1_) < rate) {
      if (counters_) counters_->commandsThrottled.Add();
      // Every drop is counted, but logged only when the session grants a line.
      if (session->TakeBadInputLine(BadInput::kReceiveLimitExceeded)) {
        logging::LogInfo("Receive limit exceeded: %d: %d byte/s", session->User(), rate);
      }
      return;
    }
  }
  // With no handler, or an empty one, the command ends here unreported.
  if (next_ && *next_) (*next_)(std::move(command));
}

}  // namespace vlm::network
