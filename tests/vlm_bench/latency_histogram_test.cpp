#include "tools/vlm_bench/latency_histogram.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace vlm::bench {
namespace {

TEST(LatencyHistogram, EmptyReportsZero) {
  const LatencyHistogram histogram;
  EXPECT_EQ(histogram.Count(), 0);
  EXPECT_EQ(histogram.Percentile(0.99), 0);
  EXPECT_EQ(histogram.Max(), 0);
}

TEST(LatencyHistogram, SmallValuesAreExact) {
  LatencyHistogram histogram;
  // With 100 values from 0, the quantile 0.5 picks the 50th smallest, which is 49, and 0.99 the
  // 99th, which is 98.
  for (std::int64_t v = 0; v < 100; ++v) histogram.Record(v);
  EXPECT_EQ(histogram.Percentile(0.5), 49);
  EXPECT_EQ(histogram.Percentile(0.99), 98);
  EXPECT_EQ(histogram.Percentile(1.0), 99);
}

struct PercentileCase {
  double q;
  std::int64_t expected;  // of the values 1 us .. 100 ms in 1 us steps
};

class LatencyHistogramPercentile : public testing::TestWithParam<PercentileCase> {};

TEST_P(LatencyHistogramPercentile, WithinTheBucketPrecision) {
  LatencyHistogram histogram;
  // Recorded in nanoseconds. Of 100000 values, q = 0.5 picks the 50000th, 50'000'000 ns; q =
  // 0.00001 picks the very first, 1'000 ns.
  for (std::int64_t us = 1; us <= 100000; ++us) histogram.Record(us * 1000);
  const std::int64_t got = histogram.Percentile(GetParam().q);
  const double error = static_cast<double>(got - GetParam().expected) /
                       static_cast<double>(GetParam().expected);
  // The error is relative: 1/64 allows the median to be off by less than 781'250 ns, but the
  // smallest value by less than 16 ns.
  EXPECT_LT(error < 0 ? -error : error, 1.0 / 64) << got;
}

INSTANTIATE_TEST_SUITE_P(Uniform, LatencyHistogramPercentile,
                         testing::Values(PercentileCase{0.5, 50'000'000},
                                         PercentileCase{0.9, 90'000'000},
                                         PercentileCase{0.99, 99'000'000},
                                         PercentileCase{0.999, 99'900'000},
                                         PercentileCase{0.00001, 1'000}));

TEST(LatencyHistogram, MaxIsExactAndBoundsEveryPercentile) {
  LatencyHistogram histogram;
  histogram.Record(1'000);
  histogram.Record(123'456'789);
  EXPECT_EQ(histogram.Max(), 123'456'789);
  // The top percentile must give the recorded maximum itself, not an edge of the bucket it fell
  // into.
  EXPECT_EQ(histogram.Percentile(1.0), 123'456'789);
}

TEST(LatencyHistogram, MergeEqualsRecordingIntoOne) {
  LatencyHistogram a;
  LatencyHistogram b;
  LatencyHistogram both;
  // Values not divisible by 3 go to a, the rest to b, so the two parts differ in size but
  // interleave over the same range.
  for (std::int64_t v = 1; v < 5000; ++v) {
    (v % 3 ? a : b).Record(v * 997);
    both.Record(v * 997);
  }
  a.Merge(b);
  EXPECT_EQ(a.Count(), both.Count());
  EXPECT_EQ(a.Max(), both.Max());
  for (const double q : {0.1, 0.5, 0.9, 0.99}) EXPECT_EQ(a.Percentile(q), both.Percentile(q));
}

TEST(LatencyHistogram, NegativeTimesCountAsZero) {
  LatencyHistogram histogram;
  histogram.Record(-5);
  // The negative value is still counted; dropping it would leave the count at 0.
  EXPECT_EQ(histogram.Count(), 1);
  EXPECT_EQ(histogram.Percentile(0.5), 0);
}

}  // namespace
}  // namespace vlm::bench
