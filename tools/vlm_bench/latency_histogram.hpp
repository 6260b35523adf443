#pragma once
// Latencies in nanoseconds, log-linear buckets: exact below 128 ns, then 64 buckets per power
// of two, so a reported percentile is within 1.6% of a recorded value. Fixed size, mergeable.
#include <array>
#include <cstdint>

namespace vlm::bench {

class LatencyHistogram {
 public:
  void Record(std::int64_t nanoseconds);
  void Merge(const LatencyHistogram& other);

  std::int64_t Count() const { return count_; }
  std::int64_t Max() const { return max_; }
  // The value below which the fraction q (0 to 1) of the recordings lie; 0 when empty.
  std::int64_t Percentile(double q) const;

 private:
  static constexpr int kSubBits = 6;
  static constexpr int kBuckets = (64 - kSubBits) << kSubBits;

  static int BucketOf(std::uint64_t value);
  static std::int64_t MidpointOf(int bucket);

  std::array<std::int64_t, kBuckets> counts_{};
  std::int64_t count_ = 0;
  std::int64_t max_ = 0;
};

}  // namespace vlm::bench
