#include "tools/vlm_bench/latency_histogram.hpp"

#include <algorithm>
#include <cmath>

namespace vlm::bench {

int LatencyHistogram::BucketOf(std::uint64_t value) {
  constexpr std::uint64_t kLinear = 2u << kSubBits;
  if (value < kLinear) return static_cast<int>(value);
  // For 1000 the top bit is 9, so shift is 3, mantissa 125 and bucket 256 + 61 = 317;
  // MidpointOf(317) gives back 125 * 8 + 4 = 1004.
  const int top = 63 - __builtin_clzll(value);
  const int shift = top - kSubBits;
  const auto mantissa = static_cast<int>(value >> shift);  // kSubBits + 1 bits, top bit set
  const int bucket = ((shift + 1) << kSubBits) + (mantissa - (1 << kSubBits));
  return std::min(bucket, kBuckets - 1);
}

std::int64_t LatencyHistogram::MidpointOf(int bucket) {
  constexpr int kLinear = 2 << kSubBits;
  if (bucket < kLinear) return bucket;
  const int shift = (bucket >> kSubBits) - 1;
  const std::int64_t mantissa = (bucket & ((1 << kSubBits) - 1)) + (1 << kSubBits);
  return (mantissa << shift) + ((std::int64_t{1} << shift) >> 1);
}

void LatencyHistogram::Record(std::int64_t nanoseconds) {
  // A negative time is recorded as 0.
  const std::int64_t value = std::max<std::int64_t>(nanoseconds, 0);
  ++counts_[BucketOf(static_cast<std::uint64_t>(value))];
  ++count_;
  max_ = std::max(max_, value);
}

void LatencyHistogram::Merge(const LatencyHistogram& other) {
  for (int i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
  count_ += other.count_;
  max_ = std::max(max_, other.max_);
}

std::int64_t LatencyHistogram::Percentile(double q) const {
  if (count_ == 0) return 0;
  const auto rank = std::max<std::int64_t>(
      1, static_cast<std::int64_t>(std::ceil(std::clamp(q, 0.0, 1.0) * static_cast<double>(count_))));
  // The top rank is the largest recording, which is kept exactly.
  if (rank >= count_) return max_;
  std::int64_t seen = 0;
  for (int i = 0; i < kBuckets; ++i) {
    seen += counts_[i];
    // The midpoint of the highest filled bucket can lie above every recording, hence the cap at
    // max_.
    if (seen >= rank) return std::min(MidpointOf(i), max_);
  }
  return max_;
}

}  // namespace vlm::bench
