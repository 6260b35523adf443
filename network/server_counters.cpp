#include "network/server_counters.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vlm::network {

// Sized from the member, not the moved-from parameter: upperBounds_ must stay declared before
// buckets_.
LoopHistogram::LoopHistogram(std::vector<double> upperBounds)
    : upperBounds_(std::move(upperBounds)), buckets_(upperBounds_.size() + 1) {}

void LoopHistogram::Observe(double seconds) {
  // First bound not below the value: with bounds 1 and 2, 1 lands in bucket 0, 1.5 in 1, 3 in the
  // extra one.
  const auto bound = std::lower_bound(upperBounds_.begin(), upperBounds_.end(), seconds);
  buckets_[static_cast<std::size_t>(bound - upperBounds_.begin())].Add();
  // The sum is unsigned, so a negative duration is counted in a bucket but not summed.
  if (seconds > 0) sumNanoseconds_.Add(static_cast<std::uint64_t>(std::llround(seconds * 1e9)));
}

LoopHistogram::Snapshot LoopHistogram::Read() const {
  Snapshot snapshot;
  snapshot.upperBounds = upperBounds_;
  std::uint64_t running = 0;
  for (const LoopCounter& bucket : buckets_) {
    running += bucket.Value();
    snapshot.cumulativeCounts.push_back(running);
  }
  snapshot.sum = static_cast<double>(sumNanoseconds_.Value()) / 1e9;
  return snapshot;
}

}  // namespace vlm::network
