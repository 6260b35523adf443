#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "network/output_flush.hpp"

namespace vlm::network {

namespace {

using network::HoldLength;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// The loop ran share of its core for duration, sampled once a window, with so many writes of
// bytesPerWrite a window in so many rounds, each waiting waitOfHold of the hold (of the
// shortest while there is none) in its round, and waited for its core another waitedShare.
struct Phase {
  double share;
  milliseconds duration;
  std::size_t bytesPerWrite = 300;
  std::size_t writes = 1000;
  double waitOfHold = 1.0;
  double waitedShare = 0.0;
  std::size_t rounds = 1000;
};

struct HoldCase {
  const char* name;
  std::vector<Phase> phases;
  microseconds atLeast;
  microseconds atMost;
  // The process's CPU quota in cores.
  std::optional<double> limit = std::nullopt;
  // Whether the hold paces the loop's rounds (rather than each session's writes), where the
  // case says.
  std::optional<bool> paces = std::nullopt;
};
void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class HoldLengthTest : public ::testing::TestWithParam<HoldCase> {};

void Feed(HoldLength& length, const Phase& phase) {
  const std::chrono::nanoseconds wall = HoldLength::kWindow;
  for (milliseconds fed{}; fed < phase.duration; fed += HoldLength::kWindow) {
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::max(length.Hold(), HoldLength::kShortest) * phase.waitOfHold);
    length.Observe({std::chrono::duration_cast<std::chrono::nanoseconds>(wall * phase.share),
                    wall, phase.writes, phase.writes * phase.bytesPerWrite, phase.rounds,
                    static_cast<std::int64_t>(phase.writes) * wait,
                    std::chrono::duration_cast<std::chrono::nanoseconds>(wall * phase.waitedShare)});
  }
}

TEST_P(HoldLengthTest, FollowsTheLoopsUseOfItsCore) {
  HoldLength length;
  length.Limit(GetParam().limit);
  for (const Phase& phase : GetParam().phases) Feed(length, phase);
  EXPECT_GE(length.Hold(), GetParam().atLeast);
  EXPECT_LE(length.Hold(), GetParam().atMost);
  if (GetParam().paces) {
    EXPECT_EQ(length.Paces(), *GetParam().paces);
  }
}

constexpr microseconds kNone = HoldLength::kNone;
constexpr microseconds kShortest = HoldLength::kShortest;
constexpr microseconds kLongest = HoldLength::kLongest;
// Six steps down from the longest: more than kProbe allows in five probes.
constexpr microseconds kSixStepsDown = kLongest * 4 * 4 * 4 * 4 * 4 * 4 / (5 * 5 * 5 * 5 * 5 * 5);
const Phase kSaturate{1.0, milliseconds(1000)};

INSTANTIATE_TEST_SUITE_P(
    Cases, HoldLengthTest,
    ::testing::Values(
        HoldCase{"StartsWithNone", {}, kNone, kNone},
        HoldCase{"ALoopWithTimeToSpareHasNone", {{0.7, milliseconds(2000)}}, kNone, kNone},
        // Its own work fills its core: each session is held.
        HoldCase{"SaturatedLengthensUpToTheLongest",
                 {kSaturate},
                 kLongest,
                 kLongest,
                 std::nullopt,
                 false},
        HoldCase{"SaturatedBrieflyLengthensAFewStepsOnly",
                 {{1.0, milliseconds(240)}},
                 kShortest,
                 kShortest * 5 * 5 * 5 * 5 * 5 / (4 * 4 * 4 * 4 * 4)},
        // Smoothed: one window of a whole core among idle ones changes nothing.
        HoldCase{"OneNoisyWindowChangesNothing",
                 {{0.3, milliseconds(200)}, {1.0, milliseconds(20)}, {0.3, milliseconds(200)}},
                 kNone,
                 kNone},
        HoldCase{"IdleEndsTheHold", {kSaturate, {0.1, milliseconds(1000)}}, kNone, kNone},
        // A step a window, not a step a probe: eight steps in well under eight probes.
        HoldCase{"IdleShortensEveryWindow", {kSaturate, {0.1, milliseconds(240)}}, kNone, kNone},
        // Between the idle and the relaxed share, one step shorter per kProbe.
        HoldCase{"RelaxedShortensSlowly",
                 {kSaturate, {0.7, HoldLength::kProbe * 5}},
                 kSixStepsDown,
                 kLongest * 4 / 5},
        // Probed down to the shortest, which stays: without it the loop would saturate again.
        HoldCase{"RelaxedShortensDownToTheShortestOnly",
                 {kSaturate, {0.7, HoldLength::kProbe * 10}},
                 kShortest,
                 kShortest},
        // Just under saturation, the hold that got the loop there stays.
        HoldCase{"NearlySaturatedKeepsTheHold",
                 {kSaturate, {0.85, milliseconds(2000)}},
                 kLongest,
                 kLongest},
        // Output written soon after it was made: a hold would only make it wait longer.
        HoldCase{"SaturatedButKeepingUpHasNone",
                 {{1.0, milliseconds(1000), 300, 1000, 0.1}},
                 kNone,
                 kNone},
        // A closed loop's large writes: waiting longer would only slow its clients down.
        HoldCase{"SaturatedWithLargeWritesHasNone",
                 {{1.0, milliseconds(1000), HoldLength::kLargeWrite}},
                 kNone,
                 kNone},
        HoldCase{"LargeWritesShortenAtOnceWhateverTheLoad",
                 {kSaturate, {1.0, milliseconds(200), HoldLength::kLargeWrite}},
                 kNone,
                 kNone},
        // A loop busy with something else than writing: a hold frees nothing.
        HoldCase{"SaturatedWithoutWritesHasNone",
                 {{1.0, milliseconds(1000), HoldLength::kLargeWrite, 0}},
                 kNone,
                 kNone},
        // Other threads on its core: the loop runs half the time and waits the other half.
        HoldCase{"WaitingForTheCoreCountsAsWantingIt",
                 {{0.5, milliseconds(1000), 300, 1000, 1.0, 0.5}},
                 kLongest,
                 kLongest},
        HoldCase{"WaitingForTheCoreButKeepingUpHasNone",
                 {{0.5, milliseconds(1000), 300, 1000, 0.1, 0.5}},
                 kNone,
                 kNone},
        // Many servers on a few cores: this one wants little, but waits for a core half the
        // time, a millisecond before each of its rounds, which carry one message each. The
        // hold grows until that wait is less than a quarter of it.
        HoldCase{"ShortOfASharedCoreLengthensAndPaces",
                 {{0.05, milliseconds(1000), 20, 200, 0.03, 0.5, 10}},
                 microseconds(3000),
                 microseconds(4000) * 5 / 4,
                 std::nullopt,
                 true},
        HoldCase{"ASharedCoreWithTimeToSpareHasNone",
                 {{0.05, milliseconds(1000), 20, 200, 0.03, 0.1, 10}},
                 kNone,
                 kNone},
        // Once the hold has freed the cores the wait is shorter, but not short: the hold stays.
        HoldCase{"AHoldThatFreedASharedCoreStays",
                 {{0.05, milliseconds(1000), 20, 200, 0.03, 0.5, 10},
                  {0.03, milliseconds(2000), 20, 100, 0.03, 0.15, 10}},
                 microseconds(3000),
                 microseconds(4000) * 5 / 4},
        // A hold that freed the core keeps pacing the rounds while it lasts.
        HoldCase{"APacedHoldPacesUntilItEnds",
                 {{0.05, milliseconds(1000), 20, 200, 0.03, 0.5, 10},
                  {0.6, milliseconds(150), 20, 200, 0.03, 0.05, 10}},
                 kShortest,
                 kLongest,
                 std::nullopt,
                 true},
        // Logins whose signers shared the loop's core made it wait before any hold; the load
        // that saturates it after them is its own work, so its hold is each session's.
        HoldCase{"AWaitWithoutAHoldDoesNotPaceALaterOne",
                 {{0.3, milliseconds(300), 20, 50, 0.03, 0.5, 40},
                  {0.3, milliseconds(200), 20, 50, 0.03, 0.0, 40},
                  kSaturate},
                 kShortest,
                 kLongest,
                 std::nullopt,
                 false},
        HoldCase{"ASharedCoreNoLongerShortEndsTheHold",
                 {{0.05, milliseconds(1000), 20, 200, 0.03, 0.5, 10},
                  {0.03, milliseconds(1000), 20, 100, 0.03, 0.05, 10}},
                 kNone,
                 kNone},
        // A quota of 0.6 cores, spent 60 ms into each 100 ms period.
        HoldCase{"StoppedByItsQuotaLengthensAndPaces",
                 {{0.6, milliseconds(1000), 300, 1000, 1.0, 0.4}},
                 kLongest,
                 kLongest,
                 0.6,
                 true},
        // 0.45 cores would be spare time on a whole core, and a step shorter would overrun
        // the quota.
        HoldCase{"AHoldThatFitsTheQuotaStays",
                 {kSaturate, {0.45, milliseconds(2000)}},
                 kLongest,
                 kLongest,
                 0.6},
        HoldCase{"WellUnderTheQuotaShortensSlowly",
                 {kSaturate, {0.39, HoldLength::kProbe * 5}},
                 kSixStepsDown,
                 kLongest * 4 / 5,
                 0.6},
        HoldCase{"AQuotaOfSeveralCoresLeavesTheLoopOne",
                 {kSaturate, {0.65, HoldLength::kProbe * 5}},
                 kSixStepsDown,
                 kLongest * 4 / 5,
                 4.0},
        // The signers spend a quota too, so even a whole core of one is probed with care.
        HoldCase{"AQuotaOfOneCoreProbesWithCare",
                 {kSaturate, {0.75, milliseconds(2000)}},
                 kLongest,
                 kLongest,
                 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HoldLengthEdgeTest, AnIdleGapEndsTheHold) {
  HoldLength length;
  const std::chrono::nanoseconds window = HoldLength::kWindow;
  for (int i = 0; i < 50; ++i) length.Observe({window, window, 1000, 300'000, 100, 1000 * window});
  ASSERT_EQ(length.Hold(), HoldLength::kLongest);
  // No step ran for a second: one sample of it.
  length.Observe({std::chrono::milliseconds(10), std::chrono::seconds(1), 10, 3000, 10, {}});
  EXPECT_EQ(length.Hold(), HoldLength::kNone);
}

TEST(HoldLengthEdgeTest, AWindowOfNoTimeIsIgnored) {
  HoldLength length;
  for (int i = 0; i < 100; ++i) length.Observe({std::chrono::seconds(1), {}, 10, 100, 10});
  EXPECT_EQ(length.Hold(), HoldLength::kNone);
  // Nothing of them is left in the smoothed load either.
  Feed(length, kSaturate);
  EXPECT_EQ(length.Hold(), HoldLength::kLongest);
}

// The smoothed load stays saturated for a few windows after the loop stops being so; those
// windows lengthen the hold no further.
TEST(HoldLengthEdgeTest, AWindowShortOfSaturationDoesNotLengthen) {
  HoldLength length;
  Feed(length, {1.0, milliseconds(240)});
  const microseconds reached = length.Hold();
  ASSERT_GT(reached, HoldLength::kShortest);
  ASSERT_LT(reached, HoldLength::kLongest);
  Feed(length, {0.85, milliseconds(40)});
  EXPECT_EQ(length.Hold(), reached);
}

}  // namespace

}  // namespace vlm::network
