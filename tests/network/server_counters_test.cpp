#include "network/server_counters.hpp"

#include <cstdint>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

namespace vlm::network {

namespace {

struct HistogramCase {
  const char* name;
  std::vector<double> observations;
  std::vector<std::uint64_t> cumulative;  // per bound, then the total
  double sum;
};

void PrintTo(const HistogramCase& c, std::ostream* os) { *os << c.name; }

class LoopHistogramTest : public ::testing::TestWithParam<HistogramCase> {};

// A value equal to a bound belongs to that bound's bucket, as Prometheus's "le" has it.
TEST_P(LoopHistogramTest, CumulativeCountsAndSum) {
  const HistogramCase& c = GetParam();
  // Three bounds mean every row needs four cumulative entries; changing the bounds means reworking
  // the whole table.
  network::LoopHistogram histogram({0.001, 0.01, 0.1});
  for (const double seconds : c.observations) histogram.Observe(seconds);
  const network::LoopHistogram::Snapshot snapshot = histogram.Read();
  EXPECT_EQ(snapshot.upperBounds, (std::vector<double>{0.001, 0.01, 0.1}));
  EXPECT_EQ(snapshot.cumulativeCounts, c.cumulative);
  // Adding decimal fractions as doubles rounds, so the sum is compared within a tolerance.
  EXPECT_NEAR(snapshot.sum, c.sum, 1e-9);
}

// In "Spread", one value fits 0.001, one more fits 0.01, both 0.05s fit 0.1 and 0.5 fits none: 1,
// 2, 4, then 5 in total.
const HistogramCase kHistogramCases[] = {
    {"Empty", {}, {0, 0, 0, 0}, 0},
    {"OnABound", {0.001}, {1, 1, 1, 1}, 0.001},
    {"JustAboveABound", {0.0011}, {0, 1, 1, 1}, 0.0011},
    {"AboveTheLastBound", {5}, {0, 0, 0, 1}, 5},
    {"Zero", {0}, {1, 1, 1, 1}, 0},
    {"Spread", {0.0005, 0.005, 0.05, 0.5, 0.05}, {1, 2, 4, 5}, 0.6055},
};
// Row names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Cases, LoopHistogramTest, ::testing::ValuesIn(kHistogramCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace vlm::network
