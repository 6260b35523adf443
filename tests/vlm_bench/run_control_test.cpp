#include "tools/vlm_bench/run_control.hpp"

#include <gtest/gtest.h>

namespace vlm::bench {
namespace {

// A worker that read kMeasure, was preempted, and sends its last measured message after the
// drain began: until it has finished that round, the messages counted so far may all have
// arrived while its message is still to come.
TEST(RunControlTest, DrainWaitsForEveryWorkersRoundInDrain) {
  RunControl control(2);
  for (int worker = 0; worker < 2; ++worker) {
    Bump(control.Counters(worker).measuredSent, 3);
    Bump(control.Counters(worker).measuredDelivered, 12);
  }
  control.Counters(0).phaseSeen.store(Phase::kDrain);
  control.Counters(1).phaseSeen.store(Phase::kMeasure);
  EXPECT_EQ(control.Totals().slowestPhase, Phase::kMeasure);
  EXPECT_FALSE(Drained(control.Totals(), 4));

  // Its round ends with one more message sent, which has not arrived yet.
  Bump(control.Counters(1).measuredSent);
  control.Counters(1).phaseSeen.store(Phase::kDrain);
  EXPECT_FALSE(Drained(control.Totals(), 4));

  Bump(control.Counters(0).measuredDelivered, 4);
  EXPECT_TRUE(Drained(control.Totals(), 4));
}

struct DrainCase {
  const char* name;
  Phase slowest;
  std::int64_t sent;
  std::int64_t delivered;
  std::int64_t inProgress;
  bool drained;
};

class DrainedTest : public testing::TestWithParam<DrainCase> {};

TEST_P(DrainedTest, Decides) {
  const DrainCase& c = GetParam();
  CounterTotals totals;
  totals.slowestPhase = c.slowest;
  totals.measuredSent = c.sent;
  totals.measuredDelivered = c.delivered;
  totals.inProgress = c.inProgress;
  EXPECT_EQ(Drained(totals, 5), c.drained);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DrainedTest,
    testing::Values(DrainCase{"AllArrived", Phase::kDrain, 10, 50, 0, true},
                    DrainCase{"OneMissing", Phase::kDrain, 10, 49, 0, false},
                    DrainCase{"AWorkerStillMeasuring", Phase::kMeasure, 10, 50, 0, false},
                    DrainCase{"AWorkerEnded", Phase::kStop, 10, 50, 0, true},
                    DrainCase{"ALoopUnderWay", Phase::kDrain, 10, 50, 1, false},
                    DrainCase{"NothingMeasured", Phase::kDrain, 0, 0, 0, true}),
    [](const testing::TestParamInfo<DrainCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::bench
