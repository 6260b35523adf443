#include "tools/vlm_bench/sender_pacing.hpp"

namespace vlm_bench {

SenderPacing::SenderPacing(int window, double rate, std::int64_t offsetUs)
    : window_(window), periodUs_(rate > 0 ? 1e6 / rate : 0), offsetUs_(offsetUs) {}

std::int64_t SenderPacing::Due(std::int64_t nowUs) {
  if (periodUs_ == 0) {
    return inFlight_ < window_ ? nowUs : -1;
  }
  if (startUs_ < 0) startUs_ = nowUs + offsetUs_;
  const auto at = startUs_ + static_cast<std::int64_t>(static_cast<double>(scheduled_) * periodUs_);
  return at <= nowUs ? at : -1;
}

void SenderPacing::Sent() {
  ++scheduled_;
  ++inFlight_;
}

void SenderPacing::Acknowledged() {
  if (inFlight_ > 0) --inFlight_;
}

}  // namespace vlm_bench
