// The receive-limit filter in front of the command handler, judged by a real session's rate
// under a test clock.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <ostream>

#include "network/receive_limit_filter.hpp"
#include "protocol/commands.hpp"
#include "tests/network/transport_support.hpp"

namespace vlm::transport_test {
namespace {

constexpr std::int64_t kStart = 1'000'000;

enum class Outcome { Passed, Dropped, Banished };

struct LimitCase {
  const char* name;
  std::int64_t elapsed;     // seconds from the session's creation to the frame's arrival
  std::size_t frameBytes;   // the whole frame without its delimiter
  std::int32_t code;
  Outcome outcome;
  std::string logLine;
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class ReceiveLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ReceiveLimitTest, JudgesEachCommandByTheRateIncludingItsOwnFrame) {
  const auto& c = GetParam();
  LogTail log;
  // Default limits: 60 and 100 bytes per second.
  RunningServer server("{\"port\": 0}", TestClock(kStart));
  server.Start();
  Recorder& recorder = server.Recorded();
  Peer peer(server.Port());
  ASSERT_EQ(peer.ReadFrame(), std::optional<std::string>("\x0A"));

  server.Clock().Set(kStart + c.elapsed);
  peer.Write(std::string(1, static_cast<char>(c.code)) + std::string(c.frameBytes - 1, 'y') + "~");

  switch (c.outcome) {
    case Outcome::Passed: {
      const auto received = recorder.WaitCode(c.code);
      ASSERT_TRUE(received);
      EXPECT_EQ(received->body.size(), c.frameBytes - 1);
      EXPECT_FALSE(received->session.expired());
      EXPECT_TRUE(server.Run([&] { return received->session.lock()->IsOpen(); }));
      break;
    }
    case Outcome::Dropped: {
      ASSERT_TRUE(log.WaitFor(c.logLine));
      // Much later the window has decayed and a command gets through; it is the first one the
      // handler sees, so the earlier one was dropped.
      server.Clock().Set(kStart + 1000);
      peer.Write("ok~");
      const auto received = recorder.WaitCode('o');
      ASSERT_TRUE(received);
      EXPECT_EQ(recorder.All().size(), 1u);
      break;
    }
    case Outcome::Banished: {
      ASSERT_TRUE(log.WaitFor(c.logLine));
      EXPECT_TRUE(peer.WaitClosed());
      // The closure report passes the filter although the session is far over both limits,
      // and it is the only thing the handler sees.
      ASSERT_TRUE(recorder.WaitCode(protocol::kLogout));
      ASSERT_EQ(recorder.All().size(), 1u);
      EXPECT_TRUE(recorder.All()[0].closure);
      break;
    }
  }
  if (c.outcome != Outcome::Banished) {
    EXPECT_EQ(log.CountMentions("Banished session"), 0);
  }
  if (c.outcome != Outcome::Dropped) {
    EXPECT_EQ(log.CountMentions("Receive limit exceeded"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveLimitTest,
    ::testing::Values(
        LimitCase{"AtTheFirstLimitPasses", 20, 1200, 'x', Outcome::Passed, ""},
        LimitCase{"OverTheFirstLimitDropped", 20, 1400, 'x', Outcome::Dropped,
                  "INFO: Receive limit exceeded: 0: 70 byte/s"},
        LimitCase{"AtTheSecondLimitOnlyDropped", 20, 2000, 'x', Outcome::Dropped,
                  "INFO: Receive limit exceeded: 0: 100 byte/s"},
        LimitCase{"OverTheSecondLimitBanished", 20, 2002, 'x', Outcome::Banished,
                  "INFO: Banished session: 0"},
        // A Logout the client sent is judged like any other command.
        LimitCase{"ClientLogoutUnderTheLimitsPasses", 20, 1200, protocol::kLogout, Outcome::Passed,
                  ""},
        LimitCase{"ClientLogoutOverTheFirstLimitDropped", 20, 1400, protocol::kLogout,
                  Outcome::Dropped, "INFO: Receive limit exceeded: 0: 70 byte/s"},
        LimitCase{"ClientLogoutOverBothLimitsBanished", 20, 4000, protocol::kLogout,
                  Outcome::Banished, "INFO: Banished session: 0"},
        // The first seconds count as fifteen: 600 bytes right after creation is 40 B/s.
        LimitCase{"FirstSecondsJudgedOverFifteen", 0, 600, 'x', Outcome::Passed, ""},
        LimitCase{"FirstSecondsOverTheFirstLimit", 1, 1200, 'x', Outcome::Dropped,
                  "INFO: Receive limit exceeded: 0: 80 byte/s"}),
    [](const auto& info) { return std::string(info.param.name); });

class ClockStepBackTest : public ::testing::TestWithParam<std::int64_t> {};

// 1,400 bytes in the first second is over the first limit; after the clock is set back to
// before the window's start, 700 bytes more must not pass as if the window had grown decades
// long: the session goes over the second limit.
TEST_P(ClockStepBackTest, KeepsTheBytesCountedSoFar) {
  LogTail log;
  RunningServer server("{\"port\": 0}", TestClock(kStart));
  server.Start();
  Recorder& recorder = server.Recorded();
  Peer peer(server.Port());
  ASSERT_EQ(peer.ReadFrame(), std::optional<std::string>("\x0A"));
  peer.Write(std::string(1400, 'x') + "~");
  ASSERT_TRUE(log.WaitFor("INFO: Receive limit exceeded: 0: "));

  server.Clock().Set(kStart - GetParam());
  peer.Write(std::string(700, 'y') + "~");
  EXPECT_TRUE(log.WaitFor("INFO: Banished session: 0"));
  EXPECT_TRUE(peer.WaitClosed());
  ASSERT_TRUE(recorder.WaitCode(protocol::kLogout));
  EXPECT_EQ(recorder.CountCode('y'), 0u);
}

INSTANTIATE_TEST_SUITE_P(Seconds, ClockStepBackTest, ::testing::Values(1, 10, 86400));

// The user in the lines is the one the server side names for the connection.
TEST(ReceiveLimitFilterTest, LogLinesNameTheUserTheLookupGives) {
  LogTail log;
  RunningServer server("{\"port\": 0}", TestClock(kStart));
  server.Server().SetUserLookup([](const network::Session&) { return 42; });
  server.Start();
  Peer peer(server.Port());
  ASSERT_EQ(peer.ReadFrame(), std::optional<std::string>("\x0A"));
  server.Clock().Set(kStart + 20);
  peer.Write(std::string(1400, 'x') + "~");
  EXPECT_TRUE(log.WaitFor("INFO: Receive limit exceeded: 42: 70 byte/s"));
  peer.Write(std::string(1000, 'x') + "~");
  EXPECT_TRUE(log.WaitFor("INFO: Banished session: 42"));
  EXPECT_TRUE(peer.WaitClosed());
}

TEST(ReceiveLimitFilterTest, DropsCommandsOfGoneSessionsSilentlyAndPassesTheClosure) {
  LogTail log;
  boost::asio::io_context io;
  std::vector<std::int32_t> passed;
  auto next = std::make_shared<protocol::CommandHandler>(
      [&passed](protocol::Command command) { passed.push_back(command.header()); });
  // Limits of -1: any existing session would be banished, so only the rules above apply.
  const network::ReceiveLimitFilter filter(next, -1, -1);

  auto session = std::make_shared<network::Server::ServerSession>(io);
  const protocol::Command orphan(protocol::kJsonMessage, "{}", session);
  const protocol::Command closureOfGone = protocol::Command::Closure(session);
  session.reset();
  filter(orphan);
  // A Logout without a session is not a closure report, however it was made.
  filter(protocol::Logout(9));
  filter(protocol::Command(protocol::kLogout, std::string()));
  filter(protocol::Command::Closure({}));
  filter(closureOfGone);

  EXPECT_EQ(passed, (std::vector<std::int32_t>{protocol::kLogout, protocol::kLogout}));
  EXPECT_EQ(log.Lines().size(), 0u);
}

}  // namespace
}  // namespace vlm::transport_test
