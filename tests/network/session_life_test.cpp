// The connection's life: which events each state takes, and that every path through it reports
// the closure once and at the step the session's IsOpen relies on.
#include "network/session_life.hpp"

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vlm::network {

const char* NameOf(Life life) {
  switch (life) {
    case Life::kConnecting:
      return "connecting";
    case Life::kOpen:
      return "open";
    case Life::kReadEnded:
      return "read ended";
    case Life::kWriteFailed:
      return "write failed";
    case Life::kClosing:
      return "closing";
    case Life::kClosed:
      return "closed";
  }
  return "?";
}

void PrintTo(Life life, std::ostream* os) { *os << NameOf(life); }

namespace {

using E = LifeEvent;

constexpr LifeEvent kEvents[] = {E::kStart, E::kReadEnd,   E::kWriteFail,
                                 E::kClose, E::kCloseDone, E::kWrite};

struct StoryCase {
  const char* name;
  std::vector<LifeEvent> events;
  // The index of the event that is refused, if one is; the events before it are allowed.
  std::optional<std::size_t> refused;
  // After the allowed events:
  Life life;
  int reports;
};
void PrintTo(const StoryCase& c, std::ostream* os) { *os << c.name; }

class LifeStoryTest : public ::testing::TestWithParam<StoryCase> {};

TEST_P(LifeStoryTest, EndsWhereItShouldHavingReportedAsOftenAsItShould) {
  const StoryCase& c = GetParam();
  Life life = Life::kConnecting;
  int reports = 0;
  for (std::size_t i = 0; i < c.events.size(); ++i) {
    const LifeStep step = StepOf(life, c.events[i]);
    if (c.refused && i == *c.refused) {
      EXPECT_FALSE(step.allowed) << "event " << i << " in " << NameOf(life);
      break;
    }
    ASSERT_TRUE(step.allowed) << "event " << i << " in " << NameOf(life);
    life = step.next;
    reports += step.reports ? 1 : 0;
  }
  EXPECT_EQ(life, c.life);
  EXPECT_EQ(reports, c.reports);
}

INSTANTIATE_TEST_SUITE_P(
    Stories, LifeStoryTest,
    ::testing::Values(
        // A refusal: one blocking write, then the close, and no report with no read pending.
        StoryCase{"RefusedBeforeItStarted", {E::kClose}, std::nullopt, Life::kClosed, 0},
        StoryCase{"PeerEndsAndItsOutputStillGoesOut",
                  {E::kStart, E::kReadEnd, E::kWrite, E::kWrite},
                  std::nullopt,
                  Life::kReadEnded,
                  1},
        // The linger (or a handler) closes after the report: no second one when the aborted
        // write comes back.
        StoryCase{"CloseDuringTheReadSideEnd",
                  {E::kStart, E::kReadEnd, E::kClose, E::kWriteFail},
                  std::nullopt,
                  Life::kClosed,
                  1},
        StoryCase{"SecondCloseChangesNothing",
                  {E::kStart, E::kClose, E::kClose},
                  std::nullopt,
                  Life::kClosing,
                  0},
        StoryCase{"ClosedHereReportsWhenTheAbortedReadComesBack",
                  {E::kStart, E::kClose, E::kClose, E::kReadEnd},
                  std::nullopt,
                  Life::kClosed,
                  1},
        StoryCase{"AbortedWriteBeforeTheAbortedRead",
                  {E::kStart, E::kClose, E::kWriteFail, E::kReadEnd},
                  std::nullopt,
                  Life::kClosed,
                  1},
        StoryCase{"CutOffStepBeforeTheAbortedReadAndWrite",
                  {E::kStart, E::kClose, E::kCloseDone, E::kReadEnd, E::kWriteFail},
                  std::nullopt,
                  Life::kClosed,
                  1},
        StoryCase{"CutOffStepAfterTheAbortedRead",
                  {E::kStart, E::kClose, E::kReadEnd, E::kCloseDone},
                  std::nullopt,
                  Life::kClosed,
                  1},
        StoryCase{"CutOffAfterThePeerEnded",
                  {E::kStart, E::kReadEnd, E::kClose, E::kCloseDone},
                  std::nullopt,
                  Life::kClosed,
                  1},
        // Reads go on after a failed write; the peer's end then ends it without a second
        // report, and so does a banishment.
        StoryCase{"WriteFailsThenThePeerEnds",
                  {E::kStart, E::kWriteFail, E::kReadEnd},
                  std::nullopt,
                  Life::kClosed,
                  1},
        StoryCase{"WriteFailsThenItIsBanished",
                  {E::kStart, E::kWriteFail, E::kClose, E::kReadEnd},
                  std::nullopt,
                  Life::kClosed,
                  1},
        StoryCase{"WriteAfterClosed", {E::kStart, E::kClose, E::kReadEnd, E::kWrite}, 3,
                  Life::kClosed, 1},
        StoryCase{"WriteWhileClosing", {E::kStart, E::kClose, E::kWrite}, 2, Life::kClosing, 0},
        StoryCase{"WriteAfterAFailedWrite", {E::kStart, E::kWriteFail, E::kWrite}, 2,
                  Life::kWriteFailed, 1},
        StoryCase{"WriteBeforeTheStart", {E::kWrite}, 0, Life::kConnecting, 0},
        StoryCase{"ReadEndBeforeTheStart", {E::kReadEnd}, 0, Life::kConnecting, 0},
        StoryCase{"SecondReadEnd", {E::kStart, E::kReadEnd, E::kReadEnd}, 2, Life::kReadEnded,
                  1},
        StoryCase{"SecondWriteFailure", {E::kStart, E::kWriteFail, E::kWriteFail}, 2,
                  Life::kWriteFailed, 1},
        StoryCase{"SecondStart", {E::kStart, E::kStart}, 1, Life::kOpen, 0},
        StoryCase{"StartAfterARefusal", {E::kClose, E::kStart}, 1, Life::kClosed, 0},
        StoryCase{"CutOffStepWithoutAClose", {E::kStart, E::kCloseDone}, 1, Life::kOpen, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Every allowed path of up to eight events: the closure is reported at most once; a started
// life is past the report exactly when PastClosure says so (IsOpen rests on it); and a side
// that has ended never reads or writes again.
TEST(LifePathsTest, ReportOnceAndNeverReopenASide) {
  struct Path {
    Life life;
    bool started;
    int reports;
    bool readEnded;
    bool writeEnded;
  };
  std::vector<Path> paths = {{Life::kConnecting, false, 0, false, false}};
  std::size_t checked = 0;
  for (int length = 0; length < 8; ++length) {
    std::vector<Path> next;
    for (const Path& path : paths) {
      for (const LifeEvent event : kEvents) {
        const LifeStep step = StepOf(path.life, event);
        if (!step.allowed) continue;
        Path p = path;
        p.life = step.next;
        p.started = p.started || event == E::kStart;
        p.reports += step.reports ? 1 : 0;
        ++checked;
        ASSERT_LE(p.reports, 1) << "in " << NameOf(path.life);
        if (p.started) {
          EXPECT_EQ(PastClosure(p.life), p.reports == 1)
              << NameOf(path.life) << " to " << NameOf(p.life);
        } else {
          EXPECT_EQ(p.reports, 0);
        }
        // Sides end for good: reading once it stopped after the start, and writing.
        EXPECT_FALSE(path.readEnded && Reads(p.life))
            << NameOf(path.life) << " to " << NameOf(p.life);
        EXPECT_FALSE(path.writeEnded && Writes(p.life))
            << NameOf(path.life) << " to " << NameOf(p.life);
        p.readEnded = path.readEnded || (p.started && !Reads(p.life));
        p.writeEnded = path.writeEnded || (p.started && !Writes(p.life));
        next.push_back(p);
      }
    }
    paths = std::move(next);
  }
  EXPECT_GT(checked, 1000u);
}

}  // namespace
}  // namespace vlm::network
