// The answer rate per source of status queries, on a clock the test moves: what a server
// browser or a polling script does passes untouched, a flood is cut to the burst and the rate.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "server/status_answer_rate.hpp"

namespace vlm::server {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

const boost::asio::ip::address kA = boost::asio::ip::make_address("192.0.2.1");
const boost::asio::ip::address kB = boost::asio::ip::make_address("192.0.2.2");

// Queries from one source, `count` of them `gap` apart.
struct Queries {
  int count;
  std::chrono::microseconds gap;
};

struct RateCase {
  const char* name;
  double perSecond;
  double burst;
  std::vector<Queries> queries;
  int answered;
  // Where the refill over a run of queries is a sum of fractions, one less may pass.
  int leeway = 0;
};
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class StatusAnswerRateTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(StatusAnswerRateTest, AnswersTheBurstAndThenTheRate) {
  const auto& c = GetParam();
  auto now = std::make_shared<TimePoint>(TimePoint() + 1000s);
  StatusAnswerRate rate(c.perSecond, c.burst, [now] { return *now; });
  int answered = 0;
  for (const Queries& q : c.queries) {
    for (int i = 0; i < q.count; ++i) {
      *now += q.gap;
      answered += rate.Allow(kA) ? 1 : 0;
    }
  }
  EXPECT_LE(answered, c.answered);
  EXPECT_GE(answered, c.answered - c.leeway);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusAnswerRateTest,
    ::testing::Values(
        RateCase{"BurstAtOnce", 20, 40, {{40, 0us}}, 40},
        RateCase{"OneOverTheBurst", 20, 40, {{41, 0us}}, 40},
        // A script polling 20 times a second, for a minute, after a burst of 40.
        RateCase{"BurstThenTheRateForAMinute", 20, 40, {{40, 0us}, {1200, 50000us}}, 1240},
        RateCase{"ServerBrowserEverySecond", 20, 40, {{600, 1000000us}}, 600},
        // 1,000 in one second: the burst and one second's refill.
        RateCase{"ThousandInOneSecond", 20, 40, {{1001, 1000us}}, 60, 1},
        RateCase{"ThousandAtOnce", 20, 40, {{1000, 0us}}, 40},
        // Quiet refills the bucket, but never beyond the burst.
        RateCase{"RefillStopsAtTheBurst", 20, 40, {{40, 0us}, {1, 3600s}, {100, 0us}}, 80},
        RateCase{"OffAnswersEverything", 0, 40, {{1000, 0us}}, 1000},
        RateCase{"BurstOfAtLeastOne", 20, 0, {{10, 0us}}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatusAnswerRateTest, EachSourceHasItsOwnBucket) {
  const TimePoint now = TimePoint() + 1000s;
  StatusAnswerRate rate(20, 40, [now] { return now; });
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(rate.Allow(kA));
  EXPECT_FALSE(rate.Allow(kA));
  EXPECT_TRUE(rate.Allow(kB));
  // An IPv4 source reached through an IPv6 socket is the same source.
  EXPECT_FALSE(rate.Allow(boost::asio::ip::make_address("::ffff:192.0.2.1")));
}

// The table is bounded: a new source takes the place of the one heard from longest ago, which
// starts again with a full burst when it comes back.
TEST(StatusAnswerRateTest, AFullTableForgetsTheSourceHeardFromLongestAgo) {
  const TimePoint now = TimePoint() + 1000s;
  StatusAnswerRate rate(20, 2, [now] { return now; }, 2);
  const auto c = boost::asio::ip::make_address("192.0.2.3");
  EXPECT_TRUE(rate.Allow(kA));
  EXPECT_TRUE(rate.Allow(kA));
  EXPECT_FALSE(rate.Allow(kA));
  EXPECT_TRUE(rate.Allow(kB));
  EXPECT_TRUE(rate.Allow(kB));
  EXPECT_FALSE(rate.Allow(kA)) << "A is remembered";
  EXPECT_TRUE(rate.Allow(c)) << "B, heard from longest ago, gives way";
  EXPECT_FALSE(rate.Allow(kA)) << "A, heard from after B, is still remembered";
  EXPECT_TRUE(rate.Allow(kB)) << "B starts again with a full burst";
  EXPECT_TRUE(rate.Allow(kB));
  EXPECT_FALSE(rate.Allow(kB));
}

}  // namespace
}  // namespace vlm::server
