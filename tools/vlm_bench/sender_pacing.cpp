#include "tools/vlm_bench/sender_pacing.hpp"

#include <algorithm>

namespace vlm::bench {

SenderPacing::SenderPacing(int window, double rate, std::int64_t offsetUs)
    : window_(window), periodUs_(rate > 0 ? 1e6 / rate : 0), offsetUs_(offsetUs) {}

std::int64_t SenderPacing::Due(std::int64_t nowUs) {
  if (periodUs_ == 0) {
    return inFlight_ < window_ ? nowUs : -1;
  }
  if (startUs_ < 0) startUs_ = nowUs + offsetUs_;
  const std::int64_t at = Next();
  return at <= nowUs ? at : -1;
}

std::int64_t SenderPacing::Next() const {
  if (periodUs_ == 0 || startUs_ < 0) return -1;
  // Multiplied from the start so that truncation never accumulates: at 3000 per second, after 10
  // sends the next is due 3333 us in, not 3330.
  return startUs_ + static_cast<std::int64_t>(static_cast<double>(scheduled_) * periodUs_);
}

void SenderPacing::Sent() {
  ++scheduled_;
  ++inFlight_;
}

void SenderPacing::Acknowledged() {
  if (inFlight_ > 0) --inFlight_;
}

std::int64_t EarliestNext(std::int64_t earliest, const SenderPacing& pacing) {
  const std::int64_t next = pacing.Next();
  if (next < 0) return earliest;
  return earliest < 0 ? next : std::min(earliest, next);
}

}  // namespace vlm::bench
