#include "tools/vlm_bench/sender_pacing.hpp"

#include <gtest/gtest.h>

namespace vlm::bench {
namespace {

TEST(SenderPacingTest, NextIsTheScheduledSendOnceTheScheduleStarted) {
  // 100 per second: every 10 ms, the first one offset by 3 ms from the first Due.
  SenderPacing pacing(16, 100.0, 3000);
  EXPECT_EQ(pacing.Next(), -1);
  EXPECT_EQ(pacing.Due(1'000'000), -1);
  EXPECT_EQ(pacing.Next(), 1'003'000);
  EXPECT_EQ(pacing.Due(1'003'000), 1'003'000);
  pacing.Sent();
  EXPECT_EQ(pacing.Next(), 1'013'000);
  // A late generator: Next stays in the past until the schedule caught up.
  EXPECT_EQ(pacing.Due(1'050'000), 1'013'000);
  pacing.Sent();
  EXPECT_EQ(pacing.Next(), 1'023'000);
}

TEST(SenderPacingTest, ClosedLoopHasNoSchedule) {
  SenderPacing pacing(2, 0.0, 0);
  EXPECT_EQ(pacing.Due(5), 5);
  pacing.Sent();
  EXPECT_EQ(pacing.Next(), -1);
}

TEST(SenderPacingTest, EarliestNextSkipsPacingsWithoutASchedule) {
  SenderPacing closed(1, 0.0, 0);
  SenderPacing unstarted(1, 10.0, 0);
  SenderPacing early(1, 10.0, 0);
  SenderPacing late(1, 10.0, 500);
  early.Due(1000);
  late.Due(1000);
  const struct {
    std::int64_t earliest;
    const SenderPacing* pacing;
    std::int64_t expected;
  } cases[] = {
      {-1, &closed, -1},  {-1, &unstarted, -1}, {700, &closed, 700}, {-1, &early, 1000},
      {1200, &early, 1000}, {900, &late, 900},  {1000, &late, 1000}, {-1, &late, 1500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EarliestNext(c.earliest, *c.pacing), c.expected) << c.earliest << " -> " << c.expected;
  }
}

}  // namespace
}  // namespace vlm::bench
