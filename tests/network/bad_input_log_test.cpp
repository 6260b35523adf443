// The table that bounds the full lines of bad input per source address, and the summary text.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "network/bad_input_log.hpp"

namespace vlm::network {
namespace {

using Clock = AddressLineBudget::Clock;
using namespace std::chrono_literals;

boost::asio::ip::address Ip(std::uint32_t n) { return boost::asio::ip::address_v4(n); }

int Taken(AddressLineBudget& budget, const boost::asio::ip::address& address, BadInput kind,
          Clock::time_point now, int tries) {
  int taken = 0;
  for (int i = 0; i < tries; ++i) taken += budget.Take(address, kind, now) ? 1 : 0;
  return taken;
}

TEST(AddressLineBudget, TenLinesOfAKindPerAddressAndWindow) {
  AddressLineBudget budget;
  const Clock::time_point t0{};
  const auto a = boost::asio::ip::make_address("10.0.0.1");
  EXPECT_EQ(Taken(budget, a, BadInput::kTooShortData, t0, 25), 10);
  // Another kind and another address each have their own ten; the IPv6-mapped form of an
  // address is that address.
  EXPECT_EQ(Taken(budget, a, BadInput::kReceiveLimitExceeded, t0, 25), 10);
  EXPECT_EQ(Taken(budget, boost::asio::ip::make_address("10.0.0.2"), BadInput::kTooShortData, t0,
                  25),
            10);
  EXPECT_EQ(Taken(budget, boost::asio::ip::make_address("::ffff:10.0.0.1"),
                  BadInput::kTooShortData, t0, 1),
            0);
  // The window counts from the address's first line, not from its last.
  EXPECT_EQ(Taken(budget, a, BadInput::kTooShortData, t0 + AddressLineBudget::kWindow - 1ms, 1),
            0);
  EXPECT_EQ(Taken(budget, a, BadInput::kTooShortData, t0 + AddressLineBudget::kWindow, 25), 10);
  EXPECT_EQ(budget.Size(), 2u);
}

TEST(AddressLineBudget, WhenFullTheAddressUsedLongestAgoGivesWay) {
  AddressLineBudget budget;
  const Clock::time_point t0{};
  for (std::uint32_t i = 0; i < AddressLineBudget::kAddresses; ++i) {
    Taken(budget, Ip(i), BadInput::kTooShortData, t0, 10);
  }
  // Address 0 is used again, so address 1 is the one used longest ago.
  EXPECT_EQ(Taken(budget, Ip(0), BadInput::kTooShortData, t0, 1), 0);
  EXPECT_EQ(Taken(budget, Ip(100000), BadInput::kTooShortData, t0, 1), 1);
  EXPECT_EQ(budget.Size(), AddressLineBudget::kAddresses);
  // Address 1 was forgotten and starts afresh (address 2 gives way to it); 0 and 3 are still
  // spent.
  EXPECT_EQ(Taken(budget, Ip(1), BadInput::kTooShortData, t0, 1), 1);
  EXPECT_EQ(Taken(budget, Ip(0), BadInput::kTooShortData, t0, 1), 0);
  EXPECT_EQ(Taken(budget, Ip(3), BadInput::kTooShortData, t0, 1), 0);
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
