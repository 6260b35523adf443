// The server on loopback: accept cycle and the answers of an admission policy, the registry's
// send operations, the status record, stopping, construction errors, and connections that fail
// on the way in.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <ostream>

#include "crypto/session_cipher.hpp"
#include "protocol/commands.hpp"
#include "protocol/encoding.hpp"
#include "protocol/frame_codec.hpp"
#include "tests/network/transport_support.hpp"

namespace vlm::transport_test {
namespace {

const std::string kAccepted("\x0A");
const std::string kRefused("\x0F");

TEST(ServerTest, AcceptsGreetsAndCountsEveryConnection) {
  LogTail log;
  RunningServer server("{\"port\": 0}");
  server.Start();
  Peer first(server.Port());
  EXPECT_EQ(first.ReadFrame(), kAccepted);
  Peer second(server.Port());
  EXPECT_EQ(second.ReadFrame(), kAccepted);
  EXPECT_TRUE(log.WaitFor("INFO: Active connection: 2"));
  EXPECT_EQ(log.CountMentions("INFO: Active connection: 1"), 1);
  EXPECT_EQ(server.Run([&] { return server.Server().CountActive(); }), 2);
}

// --- Admission answers ------------------------------------------------------------------------

struct AnswerCase {
  const char* name;
  std::optional<network::Admission> answer;  // none: no policy installed
  std::string greeting;                      // what the peer reads before the server closes
  bool closed;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class AdmissionAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

// The transport's own settings never refuse: capacity 0 and a pattern that matches the peer
// only mean something to a policy.
TEST_P(AdmissionAnswerTest, CarriesOutThePolicysAnswer) {
  const auto& c = GetParam();
  using Asked = std::vector<std::pair<std::string, std::int32_t>>;
  Asked asked;  // before the server, whose loop writes it
  RunningServer server(R"({"port": 0, "capacity": 0, "blocking_address_patterns": ["127.*"]})");
  if (c.answer) {
    server.Server().SetAdmissionPolicy(
        [&asked, answer = *c.answer](const std::string& address, std::int32_t active,
                                     std::int32_t) {
          asked.emplace_back(address, active);
          return answer;
        });
  }
  server.Start();
  Recorder& recorder = server.Recorded();
  Peer peer(server.Port());
  if (!c.greeting.empty()) {
    EXPECT_EQ(peer.ReadFrame(), c.greeting);
  }
  if (c.closed) {
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_EQ(peer.Pending(), "");
    EXPECT_EQ(recorder.All().size(), 0u) << "an unadmitted peer reports nothing";
  } else {
    Peer second(server.Port());
    EXPECT_EQ(second.ReadFrame(), kAccepted);
  }
  const std::uint64_t accepted =
      server.Run([&] { return server.Server().Counters().connectionsAccepted.Value(); });
  EXPECT_EQ(accepted, c.closed ? 0u : 2u);
  if (c.answer) {
    const auto seen = server.Run([&] { return asked; });
    const Asked expected = c.closed ? Asked{{"127.0.0.1", 0}}
                                    : Asked{{"127.0.0.1", 0}, {"127.0.0.1", 1}};
    EXPECT_EQ(seen, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AdmissionAnswerTest,
    ::testing::Values(AnswerCase{"NoPolicyAdmitsEveryone", std::nullopt, kAccepted, false},
                      AnswerCase{"Accept", network::Admission::kAccept, kAccepted, false},
                      AnswerCase{"Refuse", network::Admission::kRefuse, kRefused, true},
                      AnswerCase{"Close", network::Admission::kClose, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Registry send operations ----------------------------------------------------------------

enum class Op { All, To, Others, OthersOfUnadmitted };

struct SendCase {
  const char* name;
  std::size_t peers;
  Op op;
  std::vector<std::size_t> targets;  // peer indexes: the list for To, the excluded for Others
  std::vector<bool> receives;
  // Peers whose sessions are closed just before the send, still in the registry: they take
  // nothing and are not counted.
  std::vector<std::size_t> closed = {};
};
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class RegistrySendTest : public ::testing::TestWithParam<SendCase> {};

TEST_P(RegistrySendTest, DeliversToTheRightSessions) {
  const auto& c = GetParam();
  RunningServer server("{\"port\": 0}");
  server.Start();
  Recorder& recorder = server.Recorded();

  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<std::weak_ptr<network::Session>> sessions;
  for (std::size_t i = 0; i < c.peers; ++i) {
    peers.push_back(std::make_unique<Peer>(server.Port()));
    ASSERT_EQ(peers.back()->ReadFrame(), kAccepted);
    peers.back()->Write("h~");
    ASSERT_TRUE(recorder.WaitCount(i + 1));
    sessions.push_back(recorder.All().back().session);
  }

  const protocol::Command probe(protocol::kJsonMessageDelivery, "probe");
  const protocol::Command marker(protocol::kJsonMessageDelivery, "marker");
  std::size_t sent = 0;
  server.Run([&] {
    auto& s = server.Server();
    for (const std::size_t i : c.closed) sessions[i].lock()->Close();
    switch (c.op) {
      case Op::All:
        sent = s.SendAll(probe);
        break;
      case Op::To: {
        std::vector<std::shared_ptr<network::Session>> listed;
        for (const std::size_t target : c.targets) listed.push_back(sessions[target].lock());
        sent = s.SendTo(probe, listed);
        break;
      }
      case Op::Others:
        sent = s.SendOthers(probe, *sessions[c.targets.at(0)].lock());
        break;
      case Op::OthersOfUnadmitted: {
        const network::Server::ServerSession unadmitted(s.IoContext());
        sent = s.SendOthers(probe, unadmitted);
        break;
      }
    }
    // Everybody gets the marker; whoever got the probe got it first.
    s.SendAll(marker);
  });
  EXPECT_EQ(sent, static_cast<std::size_t>(std::count(c.receives.begin(), c.receives.end(), true)));
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (std::count(c.closed.begin(), c.closed.end(), i) != 0) {
      EXPECT_TRUE(peers[i]->WaitClosed()) << "peer " << i;
      EXPECT_EQ(peers[i]->Pending(), "") << "peer " << i;
      continue;
    }
    const auto first = peers[i]->ReadFrame();
    ASSERT_TRUE(first) << "peer " << i;
    EXPECT_EQ(*first, c.receives[i] ? "\x15probe" : "\x15marker") << "peer " << i;
    if (c.receives[i]) {
      EXPECT_EQ(peers[i]->ReadFrame(), std::optional<std::string>("\x15marker"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrySendTest,
    ::testing::Values(
        SendCase{"SendAllReachesEveryone", 3, Op::All, {}, {true, true, true}},
        SendCase{"SendToTheListedOnly", 4, Op::To, {3, 1}, {false, true, false, true}},
        SendCase{"SendToNobody", 2, Op::To, {}, {false, false}},
        SendCase{"SendOthersSkipsTheExcluded", 3, Op::Others, {1}, {true, false, true}},
        SendCase{"SendOthersOfFirst", 3, Op::Others, {0}, {false, true, true}},
        SendCase{"SendOthersOfUnadmittedReachesEveryone", 2, Op::OthersOfUnadmitted, {},
                 {true, true}},
        SendCase{"SendAllCountsNoClosedSession", 3, Op::All, {}, {true, false, true}, {1}},
        SendCase{"SendToCountsNoClosedSession", 3, Op::To, {0, 2}, {false, false, true}, {0}},
        SendCase{"SendOthersCountsNoClosedSession", 3, Op::Others, {0}, {false, true, false},
                 {2}}),
    [](const auto& info) { return std::string(info.param.name); });

// A frame that takes a session over its send queue's bound cuts it off instead of being
// queued; such a session did not take it.
TEST(ServerTest, SessionsCutOffByTheFrameAreNotCounted) {
  RunningServer server("{\"port\": 0}");
  server.Start();
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 2; ++i) {
    peers.push_back(std::make_unique<Peer>(server.Port()));
    ASSERT_EQ(peers.back()->ReadFrame(), kAccepted);
  }
  ASSERT_TRUE(WaitOn(server.Server().IoContext(),
                     [&] { return server.Server().CountActive() == 2; }));
  std::mt19937 random(3);
  std::string body(config::Config::kDefaultOutputLimitHardBytes + 1024, '\0');
  for (auto& c : body) c = static_cast<char>(random());
  const protocol::Command huge(protocol::kJsonMessageDelivery, body);
  EXPECT_EQ(server.Run([&] { return server.Server().SendAll(huge); }), 0u);
  EXPECT_EQ(server.Run([&] { return server.Server().SendAll(huge); }), 0u);
  for (auto& peer : peers) EXPECT_TRUE(peer->WaitClosed());
}

// The configured output limits reach every admitted session: with a hard bound of 100,000
// bytes a frame of 100,001 cuts a session off, and with the soft bound at 50,000 and 0 seconds
// one of 50,001 does.
TEST(ServerTest, OutputLimitsComeFromTheConfiguration) {
  struct Case {
    const char* json;
    std::size_t body;
    std::size_t receivers;
  };
  for (const Case& c : {Case{"\"output_limit_hard_bytes\": 100000", 99000, 1},
                        Case{"\"output_limit_hard_bytes\": 100000", 100001, 0},
                        Case{"\"output_limit_soft_bytes\": 50000, \"output_limit_soft_seconds\": 0",
                             49000, 1},
                        Case{"\"output_limit_soft_bytes\": 50000, \"output_limit_soft_seconds\": 0",
                             50001, 0}}) {
    SCOPED_TRACE(std::string(c.json) + ", body " + std::to_string(c.body));
    RunningServer server(std::string("{\"port\": 0, ") + c.json + "}");
    server.Start();
    Peer peer(server.Port());
    ASSERT_EQ(peer.ReadFrame(), kAccepted);
    ASSERT_TRUE(
        WaitOn(server.Server().IoContext(), [&] { return server.Server().CountActive() == 1; }));
    std::mt19937 random(5);
    std::string body(c.body, '\0');
    for (auto& b : body) b = static_cast<char>(random());
    const protocol::Command frame(protocol::kJsonMessageDelivery, body);
    EXPECT_EQ(server.Run([&] { return server.Server().SendAll(frame); }), c.receivers);
    if (c.receivers == 0) {
      EXPECT_TRUE(peer.WaitClosed());
    }
  }
}

// A reload's output limits are those of the connections admitted after it; an open one keeps
// the limits it was admitted with.
TEST(ServerTest, ReconfiguredOutputLimitsApplyToLaterConnections) {
  RunningServer server("{\"port\": 0, \"output_limit_hard_bytes\": 100000}");
  server.Start();
  Peer before(server.Port());
  ASSERT_EQ(before.ReadFrame(), kAccepted);
  server.Run([&] {
    server.Server().Reconfigure(ConfigFromJson("{\"port\": 0, \"output_limit_hard_bytes\": 200000}"));
  });
  Peer after(server.Port());
  ASSERT_EQ(after.ReadFrame(), kAccepted);
  ASSERT_TRUE(
      WaitOn(server.Server().IoContext(), [&] { return server.Server().CountActive() == 2; }));
  std::mt19937 random(9);
  std::string body(150000, '\0');
  for (auto& b : body) b = static_cast<char>(random());
  EXPECT_EQ(server.Run([&] {
              return server.Server().SendAll(protocol::Command(protocol::kJsonMessageDelivery, body));
            }),
            1u);
  EXPECT_TRUE(before.WaitClosed());
  ASSERT_TRUE(after.ReadFrame());
}

// A fan-out escapes once for the receivers in clear and seals per receiver for the others;
// each receives its own frame of the same command.
TEST(ServerTest, FanOutReachesPlainAndEncryptedReceiversAlike) {
  RunningServer server("{\"port\": 0}");
  server.Start();
  Recorder& recorder = server.Recorded();
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<std::weak_ptr<network::Session>> sessions;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<Peer>(server.Port()));
    ASSERT_EQ(peers.back()->ReadFrame(), kAccepted);
    peers.back()->Write("h~");
    ASSERT_TRUE(recorder.WaitCount(static_cast<std::size_t>(i) + 1));
    sessions.push_back(recorder.All().back().session);
  }
  const std::vector<bool> encrypted = {true, false, true};
  const std::string body = "~} both special bytes, and some more to pass the threshold " +
                           std::string(120, '~');
  std::vector<std::unique_ptr<crypto::SessionCipher>> receivers;
  server.Run([&] {
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      const auto session = sessions[i].lock();
      receivers.push_back(
          std::make_unique<crypto::SessionCipher>(session->Cipher().Key(), session->Cipher().Iv()));
      if (encrypted[i]) session->EnableEncryption();
    }
    server.Server().SendAll(protocol::Command(protocol::kJsonMessageDelivery, body));
    server.Server().SendOthers(protocol::Command(protocol::kJsonMessageDelivery, "others"),
                               *sessions[0].lock());
  });
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const auto frame = peers[i]->ReadFrame();
    ASSERT_TRUE(frame) << "peer " << i;
    EXPECT_EQ(static_cast<unsigned char>(protocol::UnescapeFrame(*frame)[0]) ==
                  protocol::kEncryptedMarker,
              encrypted[i]);
    const protocol::Command command = protocol::DecodeFrame(*frame, *receivers[i]);
    EXPECT_EQ(command.header(), protocol::kJsonMessageDelivery) << "peer " << i;
    EXPECT_EQ(command.body(), body) << "peer " << i;
  }
  // The excluded session gets nothing; a marker shows that nothing else came out.
  server.Run(
      [&] { server.Server().SendAll(protocol::Command(protocol::kJsonMessageDelivery, "z")); });
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (i != 0) {
      const auto others = peers[i]->ReadFrame();
      ASSERT_TRUE(others);
      EXPECT_EQ(protocol::DecodeFrame(*others, *receivers[i]).body(), "others") << "peer " << i;
    }
    const auto frame = peers[i]->ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(protocol::DecodeFrame(*frame, *receivers[i]).body(), "z") << "peer " << i;
  }
}

// More receivers than one sealing batch takes, their streams at different places within a
// block, one of them listed twice: every receiver decodes all its frames, in order, with the
// client side's cipher.
TEST(ServerTest, BatchedFanOutsKeepEveryReceiversStreamAndOrder) {
  constexpr std::size_t kPeers = 19;
  RunningServer server("{\"port\": 0}");
  server.Start();
  Recorder& recorder = server.Recorded();
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<std::weak_ptr<network::Session>> sessions;
  for (std::size_t i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<Peer>(server.Port()));
    ASSERT_EQ(peers.back()->ReadFrame(), kAccepted);
    peers.back()->Write("h~");
    ASSERT_TRUE(recorder.WaitCount(i + 1));
    sessions.push_back(recorder.All().back().session);
  }
  const auto encrypted = [](std::size_t i) { return i % 3 != 1; };
  std::vector<std::unique_ptr<crypto::SessionCipher>> receivers;
  std::vector<std::vector<std::string>> expected(kPeers);
  server.Run([&] {
    auto& s = server.Server();
    std::vector<std::shared_ptr<network::Session>> listed;
    for (std::size_t i = 0; i < kPeers; ++i) {
      const auto session = sessions[i].lock();
      receivers.push_back(
          std::make_unique<crypto::SessionCipher>(session->Cipher().Key(), session->Cipher().Iv()));
      if (encrypted(i)) session->EnableEncryption();
      const std::string lead(i, 'l');
      session->Send(protocol::Command(protocol::kJsonMessageDelivery, lead));
      expected[i].push_back(lead);
      if (i % 2 == 0) listed.push_back(session);
    }
    // An encrypting session twice within one batch.
    listed.insert(listed.begin() + 4, sessions[6].lock());
    const std::string all = "to all ~} " + std::string(150, 'a');
    s.SendAll(protocol::Command(protocol::kJsonMessageDelivery, all));
    for (auto& frames : expected) frames.push_back(all);
    s.SendOthers(protocol::Command(protocol::kJsonMessageDelivery, "others"), *sessions[9].lock());
    for (std::size_t i = 0; i < kPeers; ++i) {
      if (i != 9) expected[i].push_back("others");
    }
    s.SendTo(protocol::Command(protocol::kJsonMessageDelivery, "listed"), listed);
    for (const auto& session : listed) {
      for (std::size_t i = 0; i < kPeers; ++i) {
        if (sessions[i].lock() == session) expected[i].push_back("listed");
      }
    }
    s.SendAll(protocol::Command(protocol::kJsonMessageDelivery, "last"));
    for (auto& frames : expected) frames.push_back("last");
  });
  for (std::size_t i = 0; i < kPeers; ++i) {
    for (const std::string& body : expected[i]) {
      const auto frame = peers[i]->ReadFrame();
      ASSERT_TRUE(frame) << "peer " << i << " waits for " << body;
      EXPECT_EQ(static_cast<unsigned char>(protocol::UnescapeFrame(*frame)[0]) ==
                    protocol::kEncryptedMarker,
                encrypted(i));
      EXPECT_EQ(protocol::DecodeFrame(*frame, *receivers[i]).body(), body) << "peer " << i;
    }
  }
}

// Connects count more peers, each of which sends one frame so that its session is recorded;
// their sessions in connection order.
void ConnectPeers(RunningServer& server, std::size_t count,
                  std::vector<std::unique_ptr<Peer>>& peers,
                  std::vector<std::shared_ptr<network::Session>>& sessions) {
  Recorder& recorder = server.Recorded();
  const std::size_t recorded = recorder.All().size();
  for (std::size_t i = 0; i < count; ++i) {
    peers.push_back(std::make_unique<Peer>(server.Port()));
    ASSERT_EQ(peers.back()->ReadFrame(), kAccepted);
    peers.back()->Write("h~");
    ASSERT_TRUE(recorder.WaitCount(recorded + i + 1));
    sessions.push_back(recorder.All().back().session.lock());
  }
}

TEST(ServerTest, FanOutsRoundAfterRoundReachEveryoneInOrder) {
  RunningServer server("{\"port\": 0}");
  server.Start();
  // More sessions than a write step needs to hold the next one back.
  constexpr int kPeers = 20;
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<std::shared_ptr<network::Session>> sessions;
  ASSERT_NO_FATAL_FAILURE(ConnectPeers(server, kPeers, peers, sessions));
  // One send per loop round, most within the hold of the step before: fan-outs and single
  // messages that wait for a later step, deferrable ones among them, must neither be lost nor
  // overtake each other. The last one is deferrable and has nothing to ride along with.
  constexpr int kRounds = 200;
  std::vector<std::vector<std::int32_t>> expected(kPeers);
  for (int i = 0; i < kRounds; ++i) {
    const protocol::Command command(protocol::kJsonMessageDelivery,
                                    protocol::Serialize(static_cast<std::int32_t>(i)));
    const bool all = i % 3 != 0;
    const int single = i % kPeers;
    const network::Urgency urgency = i % 4 == 1 || i % 7 == 0 || i == kRounds - 1
                                         ? network::Urgency::kDeferrable
                                         : network::Urgency::kPrompt;
    server.Run([&] {
      if (all) {
        server.Server().SendAll(command, urgency);
      } else {
        server.Server().SendTo(command, {sessions[single]}, urgency);
      }
    });
    for (int p = 0; p < kPeers; ++p) {
      if (all || p == single) expected[p].push_back(i);
    }
  }
  crypto::SessionCipher plain(sessions[0]->Cipher().Key(), sessions[0]->Cipher().Iv());
  for (int p = 0; p < kPeers; ++p) {
    for (const std::int32_t index : expected[p]) {
      const auto frame = peers[p]->ReadFrame();
      ASSERT_TRUE(frame) << "peer " << p << ", message " << index;
      std::int32_t got = -1;
      protocol::Deserialize(protocol::DecodeFrame(*frame, plain).body(), got);
      ASSERT_EQ(got, index) << "peer " << p;
    }
  }
  server.Run([&] { sessions.clear(); });
}

// A busy loop holds each session until the hold has passed since its own last write. Groups
// written one after another fall due one after another, so the step that writes the first
// group must arm the next; the last output of all is prompt, with nothing deferred or sent
// after it to run a step anyway.
TEST(ServerTest, HeldWritesFallingDueAtDifferentTimesAllGoOut) {
  RunningServer server("{\"port\": 0}");
  server.Start();
  // More sessions in all than a write step needs to hold the next one back.
  constexpr std::size_t kGroups = 5;
  constexpr std::size_t kGroupSize = 4;
  constexpr std::size_t kPeers = kGroups * kGroupSize;
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<std::shared_ptr<network::Session>> sessions;
  ASSERT_NO_FATAL_FAILURE(ConnectPeers(server, kPeers, peers, sessions));
  crypto::SessionCipher plain(sessions[0]->Cipher().Key(), sessions[0]->Cipher().Iv());
  // Each group is read before the next is sent to, which puts its last write apart.
  for (std::size_t g = 0; g < kGroups; ++g) {
    const std::vector<std::shared_ptr<network::Session>> group(
        sessions.begin() + static_cast<std::ptrdiff_t>(g * kGroupSize),
        sessions.begin() + static_cast<std::ptrdiff_t>((g + 1) * kGroupSize));
    const std::string body = "group " + std::to_string(g);
    server.Run([&] {
      server.Server().SendTo(protocol::Command(protocol::kJsonMessageDelivery, body), group);
    });
    for (std::size_t p = g * kGroupSize; p < (g + 1) * kGroupSize; ++p) {
      const auto frame = peers[p]->ReadFrame();
      ASSERT_TRUE(frame) << "peer " << p;
      EXPECT_EQ(protocol::DecodeFrame(*frame, plain).body(), body) << "peer " << p;
    }
  }
  server.Run(
      [&] { server.Server().SendAll(protocol::Command(protocol::kJsonMessageDelivery, "last")); });
  for (std::size_t p = 0; p < kPeers; ++p) {
    const auto frame = peers[p]->ReadFrame();
    ASSERT_TRUE(frame) << "peer " << p;
    EXPECT_EQ(protocol::DecodeFrame(*frame, plain).body(), "last") << "peer " << p;
  }
  server.Run([&] { sessions.clear(); });
}

TEST(ServerTest, ClosedSessionIsNotCountedAndGetsNothingOnceGone) {
  RunningServer server("{\"port\": 0}");
  server.Start();
  Recorder& recorder = server.Recorded();
  Peer staying(server.Port());
  ASSERT_EQ(staying.ReadFrame(), kAccepted);
  {
    Peer leaving(server.Port());
    ASSERT_EQ(leaving.ReadFrame(), kAccepted);
  }
  ASSERT_TRUE(recorder.WaitCode(protocol::kLogout));
  EXPECT_EQ(server.Run([&] { return server.Server().CountActive(); }), 1);
  server.Run(
      [&] { server.Server().SendAll(protocol::Command(protocol::kJsonMessageDelivery, "x")); });
  EXPECT_EQ(staying.ReadFrame(), std::optional<std::string>("\x15x"));
}

// --- Stopping --------------------------------------------------------------------------------

TEST(ServerTest, StopFromAnotherThreadEndsStart) {
  LogTail log;
  RunningServer server("{\"port\": 0}");
  server.Start();
  Recorder& recorder = server.Recorded();
  Peer peer(server.Port());
  ASSERT_EQ(peer.ReadFrame(), kAccepted);
  EXPECT_TRUE(server.StopAndJoin());
  EXPECT_EQ(log.CountMentions("INFO: stop server"), 1);
  EXPECT_EQ(recorder.All().size(), 0u) << "no closure is reported at shutdown";
}

TEST(ServerTest, StopWhileAHandlerRunsLetsTheHandlerFinish) {
  RunningServer server("{\"port\": 0}");
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  server.Start([&](const protocol::Command& command) {
    if (command.header() != 'w') return;
    entered.set_value();
    released.wait_for(kTimeout);
    finished = true;
  });
  Peer peer(server.Port());
  ASSERT_EQ(peer.ReadFrame(), kAccepted);
  peer.Write("w~");
  ASSERT_EQ(entered.get_future().wait_for(kTimeout), std::future_status::ready);
  server.Server().Stop();
  release.set_value();
  EXPECT_TRUE(server.Join());
  EXPECT_TRUE(finished);
}

// --- Construction errors ---------------------------------------------------------------------

struct ConstructionCase {
  const char* name;
  bool occupyTcp;
};
void PrintTo(const ConstructionCase& c, std::ostream* os) { *os << c.name; }

class ConstructionErrorTest : public ::testing::TestWithParam<ConstructionCase> {};

TEST_P(ConstructionErrorTest, RaisesTheFailingStep) {
  boost::asio::io_context io;
  const auto loopback = boost::asio::ip::address_v4::loopback();
  boost::asio::ip::tcp::acceptor tcp(io);
  boost::asio::ip::udp::socket udp(io);
  std::uint16_t port = 0;
  if (GetParam().occupyTcp) {
    tcp.open(boost::asio::ip::tcp::v4());
    tcp.bind({loopback, 0});
    tcp.listen();
    port = tcp.local_endpoint().port();
  } else {
    // A UDP port whose TCP twin someone else holds would fail at the TCP step: take another.
    for (int attempt = 0; attempt < 20; ++attempt) {
      udp.open(boost::asio::ip::udp::v4());
      udp.bind({loopback, 0});
      port = udp.local_endpoint().port();
      boost::asio::ip::tcp::acceptor probe(io, boost::asio::ip::tcp::v4());
      probe.set_option(boost::asio::socket_base::reuse_address(true));
      boost::system::error_code error;
      probe.bind({loopback, port}, error);
      if (!error) break;
      udp.close();
    }
  }
  try {
    network::Server server(ConfigFromJson("{\"port\": " + std::to_string(port) + "}"),
                           logging::SystemSeconds, loopback);
    FAIL() << "the server bound an occupied port";
  } catch (const boost::system::system_error& e) {
    // Which socket of which address, and the system's reason.
    const std::string expected = std::string("bind ") + (GetParam().occupyTcp ? "TCP" : "UDP") +
                                 " 127.0.0.1:" + std::to_string(port) + ": " +
                                 e.code().message();
    EXPECT_EQ(e.what(), expected);
    EXPECT_EQ(e.code(), boost::system::errc::address_in_use);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConstructionErrorTest,
                         ::testing::Values(ConstructionCase{"TcpPortTaken", true},
                                           ConstructionCase{"UdpPortTaken", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Connections that fail on the way in -----------------------------------------------------

TEST(ServerTest, PeerGoneBeforeAdmissionIsDroppedAndAcceptingGoesOn) {
  LogTail log;
  RunningServer server("{\"port\": 0}");
  server.Start();
  // Hold the loop so the connection is reset while it waits in the listen queue.
  std::promise<void> release;
  auto released = release.get_future().share();
  server.Run([&] {
    boost::asio::post(server.Server().IoContext(), [released] { released.wait_for(kTimeout); });
    return 0;
  });
  {
    Peer gone(server.Port());
    gone.Abort();
  }
  release.set_value();
  ASSERT_TRUE(log.WaitFor("ERROR: Dropped a connection: "));
  Peer next(server.Port());
  EXPECT_EQ(next.ReadFrame(), kAccepted);
  EXPECT_EQ(log.CountMentions("ERROR: "), 1);
  EXPECT_EQ(server.Run([&] { return server.Server().CountActive(); }), 1);
}

// Takes every free descriptor below a lowered limit, and gives them back.
class DescriptorSqueeze {
 public:
  DescriptorSqueeze() {
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 16;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY);
      if (fd < 0) break;
      held_.push_back(fd);
    }
  }
  ~DescriptorSqueeze() { Release(); }
  void Release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // Frees n, for sockets of the test's own.
  void Free(std::size_t n) {
    for (std::size_t i = 0; i < n && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

TEST(ServerTest, OutOfDescriptorsWaitsBeforeTheNextAccept) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer runtime opens a pipe to check memory before it reports on a virtual call;
  // with no descriptor left it reports a bad object instead.
  GTEST_SKIP() << "needs every descriptor of the process, which the sanitizer runtime uses too";
#endif
  LogTail log;
  RunningServer server("{\"port\": 0}");
  server.Start();
  std::unique_ptr<Peer> peer;
  {
    DescriptorSqueeze squeeze;
    squeeze.Free(1);
    peer = std::make_unique<Peer>(server.Port());
    ASSERT_TRUE(log.WaitFor("ERROR: accept: Too many open files"));
    squeeze.Release();
  }
  EXPECT_EQ(peer->ReadFrame(), kAccepted);
  // The first failure and, at most, a retry or two that came before the release: a loop that
  // retried at once would have written hundreds of lines by now.
  EXPECT_LE(log.CountMentions("ERROR: accept: "), 3);
}

// The session that waits for the next connection is made long before that connection may come;
// its receive rate must be measured from the connection on, or a server left idle for an hour
// lets the first client past the receive limits with hundreds of kilobytes at once.
class FirstFrameRateTest : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(FirstFrameRateTest, IsMeasuredFromTheConnectionNotFromTheWaitBeforeIt) {
  LogTail log;
  TestClock clock;
  RunningServer server("{\"port\": 0}", clock);
  server.Start();
  clock.Set(clock.Now() + GetParam());
  Peer peer(server.Port());
  ASSERT_EQ(peer.ReadFrame(), kAccepted);
  // 3000 bytes: 200 bytes/s over the shortest window, twice the default banishing limit.
  peer.Write(std::string(3000, 'x') + "~");
  EXPECT_TRUE(log.WaitFor("INFO: Banished session: 0"));
  EXPECT_TRUE(peer.WaitClosed());
  ASSERT_TRUE(server.Recorded().WaitCode(protocol::kLogout));
  EXPECT_EQ(server.Recorded().CountCode('x'), 0u);
}

INSTANTIATE_TEST_SUITE_P(Waits, FirstFrameRateTest, ::testing::Values(0, 3600),
                         [](const auto& info) {
                           return "ConnectedAfter" + std::to_string(info.param) + "Seconds";
                         });

// Every admitted connection probes its peer, so that one gone without a word frees its slot
// within the configured time, also while data to it goes unacknowledged.
struct KeepaliveCase {
  const char* name;
  std::string setting;  // the config.json member, empty for the default
  int on;
  int idle;
  int interval;
  int count;
  int userTimeoutMs;
};
void PrintTo(const KeepaliveCase& c, std::ostream* os) { *os << c.name; }

class KeepaliveTest : public ::testing::TestWithParam<KeepaliveCase> {};

TEST_P(KeepaliveTest, IsSetOnEveryAdmittedConnection) {
  const auto& c = GetParam();
  RunningServer server("{\"port\": 0" + (c.setting.empty() ? "" : ", " + c.setting) + "}");
  server.Start();
  Peer peer(server.Port());
  ASSERT_EQ(peer.ReadFrame(), kAccepted);
  peer.Write("h~");
  ASSERT_TRUE(server.Recorded().WaitCount(1));
  const std::weak_ptr<network::Session> session = server.Recorded().All()[0].session;
  const auto option = [&](int level, int name) {
    return server.Run([&] {
      int value = -1;
      socklen_t length = sizeof value;
      ::getsockopt(session.lock()->Socket().native_handle(), level, name, &value, &length);
      return value;
    });
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), c.on);
  if (c.on == 0) return;
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), c.count);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), c.userTimeoutMs);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, KeepaliveTest,
    ::testing::Values(
        KeepaliveCase{"TwoMinutesByDefault", "", 1, 60, 10, 6, 120000},
        KeepaliveCase{"Short", "\"tcp_keepalive_seconds\": 2", 1, 1, 1, 6, 2000},
        // The kernel takes idle times and intervals up to 32767 seconds.
        KeepaliveCase{"Long", "\"tcp_keepalive_seconds\": 100000", 1, 32767, 11205, 6,
                      100000000},
        KeepaliveCase{"Off", "\"tcp_keepalive_seconds\": 0", 0, 0, 0, 0, 0},
        KeepaliveCase{"OffWhenNegative", "\"tcp_keepalive_seconds\": -5", 0, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerTest, BadFrameKeepsTheSessionAndTheServerGoing) {
  LogTail log;
  RunningServer server("{\"port\": 0}");
  server.Start();
  Recorder& recorder = server.Recorded();
  Peer bad(server.Port());
  ASSERT_EQ(bad.ReadFrame(), kAccepted);
  Peer other(server.Port());
  ASSERT_EQ(other.ReadFrame(), kAccepted);
  bad.Write("}~");
  ASSERT_TRUE(log.WaitFor("ERROR: Dropped a frame"));
  bad.Write("ab~");
  other.Write("cd~");
  ASSERT_TRUE(recorder.WaitCount(2));
  server.Run(
      [&] { server.Server().SendAll(protocol::Command(protocol::kJsonMessageDelivery, "x")); });
  EXPECT_EQ(bad.ReadFrame(), std::optional<std::string>("\x15x"));
  EXPECT_EQ(other.ReadFrame(), std::optional<std::string>("\x15x"));
}

}  // namespace
}  // namespace vlm::transport_test
