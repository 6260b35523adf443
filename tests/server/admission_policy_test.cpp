// Admission by the configured capacity and blocking patterns, through a server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "network/server_counters.hpp"
#include "protocol/commands.hpp"
#include "server/admission_policy.hpp"
#include "tests/network/transport_support.hpp"

namespace vlm::transport_test {
namespace {

// Checks who is let in, first by calling the policy and then over TCP. The decision tests hand a
// policy an address and two session counts and read the counters afterwards, so they need no
// socket. The TCP tests install the policy with AdmitByConfiguration before Start, connect peers
// and compare the frame each one reads with the one-byte frames defined here, along with the log
// and the recorded commands. Server and peers run side by side, so the tests wait for a frame, a
// log line or a logout record before a later step relies on it.
const std::string kAccepted("\x0A");
// A refused peer reads this byte and is then closed, whereas a blocked peer is closed without
// reading anything.
const std::string kRefused("\x0F");

// --- The decision ----------------------------------------------------------------------------

struct DecisionCase {
  const char* name;
  std::int32_t activeSessions;
  network::Admission answer;
  std::uint64_t refused;
  std::uint64_t blocked;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type; failure messages then show the case name.
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class AdmissionDecisionTest : public ::testing::TestWithParam<DecisionCase> {};

// Capacity 2 and a pattern that matches only 10.0.0.7.
TEST_P(AdmissionDecisionTest, AnswersAndCountsEachRefusalOnce) {
  const auto& c = GetParam();
  // Fresh for each case and declared before the policy that counts into it, so it outlives the
  // policy and its totals come from a single call.
  network::ServerCounters counters;
  const server::AdmissionPolicy policy(
      ConfigFromJson(R"({"capacity": 2, "blocking_address_patterns": ["10.0.0.7"]})"), counters);
  const std::string address = c.blocked > 0 ? "10.0.0.7" : "10.0.0.8";
  // Every session from this one address: without a cap per address, that changes nothing.
  EXPECT_EQ(policy(address, c.activeSessions, c.activeSessions), c.answer);
  EXPECT_EQ(counters.connectionsRefused.Value(), c.refused);
  EXPECT_EQ(counters.connectionsBlocked.Value(), c.blocked);
  EXPECT_EQ(counters.connectionsAccepted.Value(), 0u) << "the server counts what it admits";
}

// With capacity 2, one active session leaves room, while 2 and 5 are both refused, so the limit
// holds at and above the capacity. At 2 sessions the blocked address still gets kClose with
// refused 0 and blocked 1: the pattern decides first, and the connection is counted under that one
// reason.
INSTANTIATE_TEST_SUITE_P(
    Decisions, AdmissionDecisionTest,
    ::testing::Values(DecisionCase{"RoomLeft", 1, network::Admission::kAccept, 0, 0},
                      DecisionCase{"Full", 2, network::Admission::kRefuse, 1, 0},
                      DecisionCase{"OverFull", 5, network::Admission::kRefuse, 1, 0},
                      DecisionCase{"BlockedWithRoom", 0, network::Admission::kClose, 0, 1},
                      DecisionCase{"BlockedWinsOverFull", 2, network::Admission::kClose, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Capacity 4, at most 2 connections per address, and a pattern that matches only 10.0.0.7.
struct CapCase {
  const char* name;
  // Kept as text because it is spliced into the JSON without quotes, so "0" and "-1" are read as
  // numbers.
  std::string cap;  // the max_connections_per_address member
  std::string address;
  std::int32_t activeSessions;
  // The part of activeSessions that comes from this address, so it must not exceed that number.
  std::int32_t fromAddress;
  network::Admission answer;
  std::uint64_t refusedPerAddress;
  std::uint64_t refused;
};
void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }

class AdmissionCapTest : public ::testing::TestWithParam<CapCase> {};

TEST_P(AdmissionCapTest, RefusesAnAddressThatHoldsItsShare) {
  const auto& c = GetParam();
  network::ServerCounters counters;
  // The adjacent literals join before the + applies. For cap "2" the text ends in
  // "max_connections_per_address": 2}.
  const server::AdmissionPolicy policy(ConfigFromJson(R"({"capacity": 4, "blocking_address_patterns":)"
                                              R"( ["10.0.0.7"], "max_connections_per_address": )" +
                                              c.cap + "}"),
                               counters);
  EXPECT_EQ(policy(c.address, c.activeSessions, c.fromAddress), c.answer);
  EXPECT_EQ(counters.connectionsRefusedPerAddress.Value(), c.refusedPerAddress);
  EXPECT_EQ(counters.connectionsRefused.Value(), c.refused);
}

// The rows fix the order pattern, cap, capacity. With 4 sessions active, 2 of them from the
// address, both limits are reached, yet only refusedPerAddress rises; with 1 from the address the
// cap has room and refused rises instead. A blocked address at its cap touches neither counter. A
// cap of 0 or -1 admits an address that already holds 3.
INSTANTIATE_TEST_SUITE_P(
    Decisions, AdmissionCapTest,
    ::testing::Values(
        CapCase{"UnderTheCap", "2", "10.0.0.8", 3, 1, network::Admission::kAccept, 0, 0},
        CapCase{"AtTheCap", "2", "10.0.0.8", 2, 2, network::Admission::kRefuse, 1, 0},
        CapCase{"CapCountsBeforeCapacity", "2", "10.0.0.8", 4, 2, network::Admission::kRefuse, 1,
                0},
        CapCase{"FullUnderTheCap", "2", "10.0.0.8", 4, 1, network::Admission::kRefuse, 0, 1},
        CapCase{"BlockedBeforeTheCap", "2", "10.0.0.7", 2, 2, network::Admission::kClose, 0, 0},
        CapCase{"ZeroIsNoCap", "0", "10.0.0.8", 3, 3, network::Admission::kAccept, 0, 0},
        CapCase{"NegativeIsNoCap", "-1", "10.0.0.8", 3, 3, network::Admission::kAccept, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Peers from two loopback addresses: the one over its cap is refused as a full server refuses,
// with a line a minute that counts what it left out, while the other is admitted.
TEST(AdmissionCapOverTcp, RefusesOneAddressOverItsCapAndAdmitsAnother) {
  LogTail log;
  RunningServer server("{\"port\": 0, \"max_connections_per_address\": 2}");
  // The third argument hands over the test's own clock, which lets the test step the time between
  // log lines instead of waiting.
  server::AdmitByConfiguration(server.Server(), server.Server().Configuration(),
                               server.Clock().Clock());
  server.Start();
  const std::uint16_t port = server.Port();
  Peer first(port, "127.0.0.2");
  ASSERT_EQ(first.ReadFrame(), kAccepted);
  Peer second(port, "127.0.0.2");
  ASSERT_EQ(second.ReadFrame(), kAccepted);
  const std::string line =
      "INFO: Refused Session from 127.0.0.2: 2 connections from that address already "
      "(max_connections_per_address)";
  // The first of these three refusals writes the log line and the other two are only counted,
  // which gives the "2 more" expected further down.
  for (int i = 0; i < 3; ++i) {
    Peer over(port, "127.0.0.2");
    EXPECT_EQ(over.ReadFrame(), kRefused);
    EXPECT_TRUE(over.WaitClosed());
  }
  Peer other(port, "127.0.0.3");
  EXPECT_EQ(other.ReadFrame(), kAccepted);
  ASSERT_TRUE(log.WaitFor(line));
  EXPECT_EQ(log.CountMentions("Refused Session"), 1);

  // A step of 60 seconds makes the next refusal due for a line again. Its suffix counts the two
  // that were left out, not the refusal that writes it.
  server.Clock().Set(server.Clock().Now() + 60);
  {
    Peer over(port, "127.0.0.2");
    EXPECT_EQ(over.ReadFrame(), kRefused);
  }
  EXPECT_TRUE(log.WaitFor(line + "; 2 more refused since the last line"));
  EXPECT_EQ(server.Run([&] {
    return server.Server().Counters().connectionsRefusedPerAddress.Value();
  }),
            4u);

  // A connection that closes frees its place.
  first.Close();
  // The place is free only once the server has noticed the closure. Connecting before that could
  // still find two connections from the address and be refused.
  ASSERT_TRUE(server.Recorded().WaitCode(protocol::kLogout));
  Peer again(port, "127.0.0.2");
  EXPECT_EQ(again.ReadFrame(), kAccepted);
}

// --- Capacity --------------------------------------------------------------------------------

class CapacityTest : public ::testing::TestWithParam<int> {};

TEST_P(CapacityTest, RefusesBeyondCapacityAndAdmitsAgainAfterAClosure) {
  const int capacity = GetParam();
  LogTail log;
  RunningServer server("{\"port\": 0, \"capacity\": " + std::to_string(capacity) + "}");
  server::AdmitByConfiguration(server.Server(), server.Server().Configuration());
  server.Start();
  Recorder& recorder = server.Recorded();

  // Holding the peers here keeps their connections open and the slots taken. For -1 and 0 the loop
  // adds none, so the very first peer is the refused one.
  std::vector<std::unique_ptr<Peer>> admitted;
  for (int i = 0; i < capacity; ++i) {
    admitted.push_back(std::make_unique<Peer>(server.Port()));
    ASSERT_EQ(admitted.back()->ReadFrame(), kAccepted) << "peer " << i;
  }
  Peer refused(server.Port());
  EXPECT_EQ(refused.ReadFrame(), kRefused);
  EXPECT_TRUE(refused.WaitClosed());
  EXPECT_TRUE(refused.Pending().empty());
  // A negative capacity admits nobody, so the log then reports 0 active connections and not -1.
  const int active = std::max(capacity, 0);
  ASSERT_TRUE(log.WaitFor("INFO: Refused Session"));
  // With room for someone, the line with this number appears at the last admission and again at
  // the refusal, hence 2. With capacity -1 or 0 only the refusal writes it.
  EXPECT_TRUE(log.WaitFor("INFO: Active connection: " + std::to_string(active), capacity > 0 ? 2 : 1));
  EXPECT_EQ(recorder.CountCode(protocol::kLogout), 0u) << "a refused session reports nothing";

  if (capacity > 0) {
    // Once the closure is reported the slot is free, whether or not the entry was pruned.
    admitted.front()->Close();
    ASSERT_TRUE(recorder.WaitCode(protocol::kLogout));
    Peer again(server.Port());
    EXPECT_EQ(again.ReadFrame(), kAccepted);
  }
  // Checked last so that it also covers the peer admitted after the closure, which must not add a
  // second refusal.
  EXPECT_EQ(log.CountMentions("INFO: Refused Session"), 1);
}

INSTANTIATE_TEST_SUITE_P(Capacities, CapacityTest, ::testing::Values(-1, 0, 1, 3));

// --- Blocked addresses -----------------------------------------------------------------------

struct BlockCase {
  const char* name;
  // A whole JSON array, spliced unquoted into the configuration.
  std::string patternsJson;
  bool blocked;
};
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class BlockedAddressTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockedAddressTest, ClosesMatchingPeersWithoutAWord) {
  LogTail log;
  RunningServer server("{\"port\": 0, \"blocking_address_patterns\": " + GetParam().patternsJson + "}");
  server::AdmitByConfiguration(server.Server(), server.Server().Configuration());
  server.Start();
  Recorder& recorder = server.Recorded();
  Peer peer(server.Port());
  if (GetParam().blocked) {
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_EQ(peer.Pending(), "");
    EXPECT_TRUE(log.WaitFor("INFO: Blocked IP Address: 127.0.0.1"));
    EXPECT_TRUE(log.WaitFor("INFO: Active connection: 0"));
  } else {
    EXPECT_EQ(peer.ReadFrame(), kAccepted);
    EXPECT_EQ(log.CountMentions("Blocked IP Address"), 0);
  }
  // Holds on both branches: a blocked peer leaves no closure report, and an admitted one is still
  // open and has sent nothing.
  EXPECT_EQ(recorder.All().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, BlockedAddressTest,
    ::testing::Values(BlockCase{"LastByteWildcard", "[\"127.0.0.*\"]", true},
                      BlockCase{"QuestionNeedsOneMoreCharacter", "[\"127.0.0.2?\"]", false},
                      BlockCase{"EndsInDotOne", "[\"*.1\"]", true},
                      BlockCase{"ExactAddress", "[\"127.0.0.1\"]", true},
                      BlockCase{"EmptyPatternBlocksNothing", "[\"\"]", false},
                      BlockCase{"LeadingZerosNeverMatch", "[\"127.000.000.001\"]", false},
                      BlockCase{"SecondPatternMatches", "[\"10.*\", \"127.*\"]", true},
                      BlockCase{"NoPatterns", "[]", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlm::transport_test
