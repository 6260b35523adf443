// The table that bounds the full lines of bad input per source address, and the summary text.
#include <gtest/gtest.h>

#include <string>

#include "network/bad_input_log.hpp"

namespace vlm::network {
namespace {

using Clock = AddressLineBudget::Clock;
using namespace std::chrono_literals;

int Taken(AddressLineBudget& budget, const std::string& address, BadInput kind,
          Clock::time_point now, int tries) {
  int taken = 0;
  for (int i = 0; i < tries; ++i) taken += budget.Take(address, kind, now) ? 1 : 0;
  return taken;
}

TEST(AddressLineBudget, TenLinesOfAKindPerAddressAndWindow) {
  AddressLineBudget budget;
  const Clock::time_point t0{};
  EXPECT_EQ(Taken(budget, "10.0.0.1", BadInput::kTooShortData, t0, 25), 10);
  // Another kind and another address each have their own ten.
  EXPECT_EQ(Taken(budget, "10.0.0.1", BadInput::kReceiveLimitExceeded, t0, 25), 10);
  EXPECT_EQ(Taken(budget, "10.0.0.2", BadInput::kTooShortData, t0, 25), 10);
  // The window counts from the address's first line, not from its last.
  EXPECT_EQ(Taken(budget, "10.0.0.1", BadInput::kTooShortData,
                  t0 + AddressLineBudget::kWindow - 1ms, 1),
            0);
  EXPECT_EQ(Taken(budget, "10.0.0.1", BadInput::kTooShortData, t0 + AddressLineBudget::kWindow,
                  25),
            10);
  EXPECT_EQ(budget.Size(), 2u);
}

TEST(AddressLineBudget, WhenFullTheOldestAddressGivesWay) {
  AddressLineBudget budget;
  const Clock::time_point t0{};
  for (std::size_t i = 0; i < AddressLineBudget::kAddresses; ++i) {
    Taken(budget, "a" + std::to_string(i), BadInput::kTooShortData, t0 + 1ms * i, 10);
  }
  const Clock::time_point later = t0 + 1ms * AddressLineBudget::kAddresses;
  // a0 renews its window, so a1 is the oldest now.
  EXPECT_EQ(Taken(budget, "a0", BadInput::kTooShortData, t0 + AddressLineBudget::kWindow, 10),
            10);
  EXPECT_EQ(Taken(budget, "new", BadInput::kTooShortData, later + AddressLineBudget::kWindow, 1),
            1);
  EXPECT_EQ(budget.Size(), AddressLineBudget::kAddresses);
  // a1 was forgotten and starts afresh (a2 gives way to it); a0 and a3 are still spent.
  EXPECT_EQ(Taken(budget, "a1", BadInput::kTooShortData, later, 1), 1);
  EXPECT_EQ(Taken(budget, "a0", BadInput::kTooShortData, later + AddressLineBudget::kWindow, 1),
            0);
  EXPECT_EQ(Taken(budget, "a3", BadInput::kTooShortData, later, 1), 0);
  EXPECT_EQ(budget.Size(), AddressLineBudget::kAddresses);
}

struct SummaryCase {
  BadInput kind;
  bool atClose;
  const char* level;
  const char* text;
};

class BadInputSummaryTest : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(BadInputSummaryTest, NamesTheLineTheCountAndTheConnection) {
  const SummaryCase& c = GetParam();
  EXPECT_STREQ(BadInputLevel(c.kind), c.level);
  EXPECT_EQ(BadInputSummary(c.kind, 1490, c.atClose, "10.0.0.5", 51234, 7), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BadInputSummaryTest,
    ::testing::Values(
        SummaryCase{BadInput::kTooShortData, false, "ERROR: ",
                    "Too short data: 1490 more times in the last second (from 10.0.0.5 port "
                    "51234, user 7)"},
        SummaryCase{BadInput::kDroppedFrame, true, "ERROR: ",
                    "Dropped a frame: 1490 more times until the connection closed (from "
                    "10.0.0.5 port 51234, user 7)"},
        SummaryCase{BadInput::kReceiveLimitExceeded, false, "INFO: ",
                    "Receive limit exceeded: 1490 more times in the last second (from 10.0.0.5 "
                    "port 51234, user 7)"},
        SummaryCase{BadInput::kInvalidSessionId, true, "ERROR: ",
                    "Invalid session id: 1490 more times until the connection closed (from "
                    "10.0.0.5 port 51234, user 7)"}));

}  // namespace
}  // namespace vlm::network
