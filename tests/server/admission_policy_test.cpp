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

const std::string kAccepted("\x0A");
const std::string kRefused("\x0F");

// --- The decision ----------------------------------------------------------------------------

struct DecisionCase {
  const char* name;
  std::int32_t activeSessions;
  network::Admission answer;
  std::uint64_t refused;
  std::uint64_t blocked;
};
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class AdmissionDecisionTest : public ::testing::TestWithParam<DecisionCase> {};

// Capacity 2 and a pattern that matches only 10.0.0.7.
TEST_P(AdmissionDecisionTest, AnswersAndCountsEachRefusalOnce) {
  const auto& c = GetParam();
  network::ServerCounters counters;
  const server::AdmissionPolicy policy(
      ConfigFromJson(R"({"capacity": 2, "blocking_address_patterns": ["10.0.0.7"]})"), counters);
  const std::string address = c.blocked > 0 ? "10.0.0.7" : "10.0.0.8";
  EXPECT_EQ(policy(address, c.activeSessions), c.answer);
  EXPECT_EQ(counters.connectionsRefused.Value(), c.refused);
  EXPECT_EQ(counters.connectionsBlocked.Value(), c.blocked);
  EXPECT_EQ(counters.connectionsAccepted.Value(), 0u) << "the server counts what it admits";
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, AdmissionDecisionTest,
    ::testing::Values(DecisionCase{"RoomLeft", 1, network::Admission::kAccept, 0, 0},
                      DecisionCase{"Full", 2, network::Admission::kRefuse, 1, 0},
                      DecisionCase{"OverFull", 5, network::Admission::kRefuse, 1, 0},
                      DecisionCase{"BlockedWithRoom", 0, network::Admission::kClose, 0, 1},
                      DecisionCase{"BlockedWinsOverFull", 2, network::Admission::kClose, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Capacity --------------------------------------------------------------------------------

class CapacityTest : public ::testing::TestWithParam<int> {};

TEST_P(CapacityTest, RefusesBeyondCapacityAndAdmitsAgainAfterAClosure) {
  const int capacity = GetParam();
  LogTail log;
  RunningServer server("{\"port\": 0, \"capacity\": " + std::to_string(capacity) + "}");
  server::AdmitByConfiguration(server.Server(), server.Server().Configuration());
  server.Start();
  Recorder& recorder = server.Recorded();

  std::vector<std::unique_ptr<Peer>> admitted;
  for (int i = 0; i < capacity; ++i) {
    admitted.push_back(std::make_unique<Peer>(server.Port()));
    ASSERT_EQ(admitted.back()->ReadFrame(), kAccepted) << "peer " << i;
  }
  Peer refused(server.Port());
  EXPECT_EQ(refused.ReadFrame(), kRefused);
  EXPECT_TRUE(refused.WaitClosed());
  EXPECT_TRUE(refused.Pending().empty());
  const int active = std::max(capacity, 0);
  ASSERT_TRUE(log.WaitFor("INFO: Refused Session"));
  EXPECT_TRUE(log.WaitFor("INFO: Active connection: " + std::to_string(active), capacity > 0 ? 2 : 1));
  EXPECT_EQ(recorder.CountCode(protocol::kLogout), 0u) << "a refused session reports nothing";

  if (capacity > 0) {
    // Once the closure is reported the slot is free, whether or not the entry was pruned.
    admitted.front()->Close();
    ASSERT_TRUE(recorder.WaitCode(protocol::kLogout));
    Peer again(server.Port());
    EXPECT_EQ(again.ReadFrame(), kAccepted);
  }
  EXPECT_EQ(log.CountMentions("INFO: Refused Session"), 1);
}

INSTANTIATE_TEST_SUITE_P(Capacities, CapacityTest, ::testing::Values(-1, 0, 1, 3));

// --- Blocked addresses -----------------------------------------------------------------------

struct BlockCase {
  const char* name;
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
