// The decay rule and the rate of the traffic counters, as plain arithmetic.
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include <ostream>

#include "protocol/traffic_counter.hpp"

namespace vlm::protocol {

namespace {

struct Arrival {
  // Wide enough to describe a frame larger than the 32-bit counter can hold.
  std::size_t bytes;
  std::int64_t at;
};

struct DecayCase {
  const char* name;
  // Initial window start, in seconds like the arrival times.
  std::int64_t created;
  std::vector<Arrival> arrivals;
  std::int32_t counter;
  std::int64_t windowStart;
};
void PrintTo(const DecayCase& c, std::ostream* os) { *os << c.name; }

class DecayTest : public ::testing::TestWithParam<DecayCase> {};

TEST_P(DecayTest, HalvesOnceTheWindowIsThirtySecondsOld) {
  const auto& c = GetParam();
  std::int32_t counter = 0;
  std::int64_t start = c.created;
  for (const auto& a : c.arrivals) protocol::CountWithDecay(counter, start, a.bytes, a.at);
  EXPECT_EQ(counter, c.counter);
  EXPECT_EQ(start, c.windowStart);
}

// The cast comes first because shifting a plain int by 32 is undefined.
constexpr std::int64_t k2To32 = std::int64_t{1} << 32;
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Cases, DecayTest,
    ::testing::Values(
        DecayCase{"TwentyNineSecondsKeepsAll", 0, {{1000, 0}, {10, 29}}, 1010, 0},
        DecayCase{"ThirtySecondsHalves", 0, {{1000, 0}, {10, 30}}, 505, 15},
        DecayCase{"FortySecondsExample", 0, {{1000, 0}, {10, 40}}, 505, 20},
        DecayCase{"HalvingRoundsTowardZero", 0, {{3, 31}}, 1, 16},
        DecayCase{"ZeroBytesStillDecay", 100, {{800, 100}, {0, 200}}, 400, 150},
        DecayCase{"RepeatedDecay", 0, {{1000, 0}, {0, 40}, {0, 80}}, 250, 50},
        DecayCase{"LowBitsAcrossTheWrap", k2To32 - 10, {{100, k2To32 + 25}}, 50, k2To32 + 8},
        // A clock that went back moves the window start back with it and halves nothing: a
        // window of decades would make any flood look idle.
        DecayCase{"ClockBackwards", 1000, {{100, 990}}, 100, 990},
        DecayCase{"ClockBackwardsThenOn", 1000, {{600, 1000}, {100, 990}, {100, 1020}}, 400, 1005},
        DecayCase{"SaturatesInsteadOfWrapping", 0,
                  {{static_cast<std::size_t>(kMax) - 5, 0}, {100, 1}}, kMax, 0},
        DecayCase{"HugeFrameSaturates", 0, {{std::size_t{1} << 40, 0}}, kMax, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct RateCase {
  const char* name;
  std::int32_t counter;
  std::int64_t start;
  std::int64_t now;
  double rate;
};
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class RateTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateTest, DividesByAtLeastFifteenSeconds) {
  const auto& c = GetParam();
  EXPECT_DOUBLE_EQ(protocol::WindowRate(c.counter, c.start, c.now), c.rate);
}

// Elapsed time below 15 seconds counts as 15, so 600 bytes give 40 per second at once, and 700
// bytes over 20 seconds give 35. A clock 10 seconds back also falls under that minimum, 300 / 15 =
// 20, unlike in the decay rule, where it reads as a huge window.
INSTANTIATE_TEST_SUITE_P(
    Cases, RateTest,
    ::testing::Values(RateCase{"SameSecond", 600, 50, 50, 40.0},
                      RateCase{"FirstSeconds", 600, 50, 51, 40.0},
                      RateCase{"FifteenSeconds", 600, 50, 65, 40.0},
                      RateCase{"LaterWindowsExact", 700, 0, 20, 35.0},
                      RateCase{"NothingReceived", 0, 0, 0, 0.0},
                      RateCase{"ClockBackwards", 300, 100, 90, 20.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace vlm::protocol
