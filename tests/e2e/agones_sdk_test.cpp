// The conversation with the Agones SDK sidecar, against a stand-in that records each request.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "server/agones_sdk.hpp"
#include "tests/e2e/e2e_support.hpp"
#include "tests/e2e/fleet_support.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/with_client_object_lock.hpp"
#include "tests/tools/process.hpp"

namespace vlm::e2e {

namespace {

using namespace std::chrono_literals;
using e2e::FleetOptions;
using e2e::FleetServer;
using e2e::Key;
using e2e::LogTail;
using e2e::TestClient;

const std::string kHealth = "POST /health {}";
const std::string kReady = "POST /ready {}";
const std::string kCapacity = "PUT /alpha/player/capacity {\"count\": 50}";
const std::string kShutdown = "POST /shutdown {}";

std::string Player(const char* verb, std::int32_t userId) {
  return std::string("POST /alpha/player/") + verb + " {\"playerID\": \"" +
         std::to_string(userId) + "\"}";
}

// Fast pings, so that a test sees several within a fraction of a second.
server::AgonesSdk::Timing QuickTiming() {
  server::AgonesSdk::Timing timing;
  timing.health = 100ms;
  timing.retry = 100ms;
  timing.call = 2000ms;
  return timing;
}

// The stand-in sidecar as a child process; its requests arrive as lines on its output. Health
// pings come at their own pace, so they are counted apart from the other calls.
class Sidecar {
 public:
  explicit Sidecar(std::vector<std::string> arguments = {}, std::uint16_t port = 0)
      : process_(VLM_PYTHON, WithScript(std::move(arguments), port), ".") {}

  // The port, once the sidecar listens.
  std::uint16_t WaitListening() {
    const std::string line = process_.WaitFor("listening ", 10s);
    if (line.empty()) throw std::runtime_error("the stand-in sidecar did not start");
    return static_cast<std::uint16_t>(std::stoi(line.substr(line.find(' ') + 1)));
  }

  // The next request other than a health ping, or empty after timeout.
  std::string NextCall(std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (process_.ReadLine(line, Left(deadline))) {
      if (line == kHealth) {
        ++pings_;
      } else {
        return line;
      }
    }
    return "";
  }

  // Reads until at least count pings have arrived in all; false after timeout.
  bool WaitPings(int count, std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (pings_ < count && process_.ReadLine(line, Left(deadline))) {
      if (line == kHealth) {
        ++pings_;
      } else {
        others_.push_back(line);
      }
    }
    return pings_ >= count;
  }

  int Pings() const { return pings_; }
  // Calls other than pings that WaitPings read past.
  const std::vector<std::string>& Others() const { return others_; }

 private:
  static std::vector<std::string> WithScript(std::vector<std::string> arguments,
                                             std::uint16_t port) {
    arguments.insert(arguments.begin(), {VLM_SOURCE_DIR "/tests/e2e/sidecar_stand_in.py",
                                         "--port", std::to_string(port)});
    return arguments;
  }
  static std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
  }

  testing_support::Process process_;
  int pings_ = 0;
  std::vector<std::string> others_;
};

FleetOptions WithSidecar(std::uint16_t port) {
  FleetOptions options;
  options.sidecarPort = port;
  options.timing = QuickTiming();
  return options;
}

TEST(AgonesSdkConversation, ReadyCapacityPlayersHealthAndShutdownInOrder) {
  Sidecar sidecar;
  FleetServer server(WithSidecar(sidecar.WaitListening()));
  EXPECT_EQ(sidecar.NextCall(), kReady);
  EXPECT_EQ(sidecar.NextCall(), kCapacity);

  std::int32_t userId = 0;
  {
    TestClient alice(server.Port());
    userId = alice.LogIn(Key(0));
    EXPECT_EQ(sidecar.NextCall(), Player("connect", userId));
  }
  EXPECT_EQ(sidecar.NextCall(), Player("disconnect", userId));
  EXPECT_TRUE(sidecar.WaitPings(3));

  server.Stop();
  EXPECT_EQ(sidecar.NextCall(), kShutdown);
}

TEST(AgonesSdkConversation, LogoutOfItselfDisconnectsThePlayerOnce) {
  Sidecar sidecar;
  FleetServer server(WithSidecar(sidecar.WaitListening()));
  EXPECT_EQ(sidecar.NextCall(), kReady);
  EXPECT_EQ(sidecar.NextCall(), kCapacity);
  {
    TestClient alice(server.Port());
    const std::int32_t userId = alice.LogIn(Key(0));
    EXPECT_EQ(sidecar.NextCall(), Player("connect", userId));
    alice.Send(client::Logout(userId));
    EXPECT_EQ(sidecar.NextCall(), Player("disconnect", userId));
    alice.ExpectRevision();
    alice.Sync();
  }
  // The closure that follows finds the user gone and says nothing more.
  server.Stop();
  EXPECT_EQ(sidecar.NextCall(), kShutdown);
}

TEST(AgonesSdkConversation, RefusedCapacityTurnsPlayerTrackingOff) {
  Sidecar sidecar({"--refuse", "/alpha/player/capacity"});
  LogTail log;
  FleetServer server(WithSidecar(sidecar.WaitListening()));
  EXPECT_EQ(sidecar.NextCall(), kReady);
  EXPECT_EQ(sidecar.NextCall(), kCapacity);
  {
    TestClient alice(server.Port());
    alice.LogIn(Key(0));
  }
  server.Stop();
  // No player call comes between the capacity and the shutdown.
  EXPECT_EQ(sidecar.NextCall(), kShutdown);
  EXPECT_TRUE(log.Has("INFO: Agones SDK: the sidecar refused the player capacity (500); player "
                      "tracking is off"));
}

TEST(AgonesSdkRetry, ALateSidecarGetsEveryCallAndEachFailureIsLoggedOnce) {
  const std::uint16_t port = test_support::FreePort();
  LogTail log;
  FleetServer server(WithSidecar(port));
  // The sidecar starts only once both kinds of call have failed: a delay counted from its own
  // start raced the server's start-up on a slow machine.
  ASSERT_TRUE(log.WaitFor("ERROR: Agones SDK: Ready failed: ", 1, 10s));
  ASSERT_TRUE(log.WaitFor("ERROR: Agones SDK: Health failed: ", 1, 10s));
  Sidecar sidecar({}, port);
  sidecar.WaitListening();
  EXPECT_EQ(sidecar.NextCall(), kReady);
  EXPECT_EQ(sidecar.NextCall(), kCapacity);
  EXPECT_TRUE(sidecar.WaitPings(1));
  // The server logs a recovery when the answer reaches it, which can be after the sidecar has
  // counted the call: waited for before the stop, which would otherwise cut it off.
  EXPECT_TRUE(log.WaitFor("INFO: Agones SDK: Ready works again", 1, 10s));
  EXPECT_TRUE(log.WaitFor("INFO: Agones SDK: Health works again", 1, 10s));
  server.Stop();
  EXPECT_EQ(sidecar.NextCall(), kShutdown);
  EXPECT_EQ(log.Count("ERROR: Agones SDK: Ready failed: "), 1u);
  EXPECT_EQ(log.Count("ERROR: Agones SDK: Health failed: "), 1u);
}

TEST(AgonesSdkHealth, AStuckEventLoopSendsNoPings) {
  Sidecar sidecar;
  FleetServer server(WithSidecar(sidecar.WaitListening()));
  ASSERT_TRUE(sidecar.WaitPings(2));

  std::promise<void> release;
  std::promise<void> stuck;
  server.Post([&] {
    stuck.set_value();
    release.get_future().wait();
  });
  stuck.get_future().wait();
  // A ping already on its way when the loop stuck may still arrive.
  sidecar.WaitPings(sidecar.Pings() + 1, 300ms);
  const int before = sidecar.Pings();
  EXPECT_FALSE(sidecar.WaitPings(before + 1, 800ms));
  release.set_value();
  EXPECT_TRUE(sidecar.WaitPings(before + 1));
}

// The sidecar client alone on a loop of its own, so that a test decides what it is asked to
// send, and when, while the sidecar is away.
class SdkOnItsLoop {
 public:
  explicit SdkOnItsLoop(std::uint16_t port)
      : sdk_(io_, port, QuickTiming()), thread_([this] { io_.run(); }) {}
  ~SdkOnItsLoop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Runs work on the loop, all in one go, and returns once it has run.
  void Run(const std::function<void(server::AgonesSdk&)>& work) {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      work(sdk_);
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  server::AgonesSdk sdk_;
  std::thread thread_;
};

struct QueueCase {
  const char* name;
  bool start;                // Ready and the capacity go first
  std::vector<int> players;  // n: PlayerConnect(n), -n: PlayerDisconnect(n)
  std::vector<std::string> heard;  // what the sidecar gets once it is there, in order
};

void PrintTo(const QueueCase& c, std::ostream* out) { *out << c.name; }

// Players 1..count each connecting and leaving at once, as a Register / Logout loop does.
std::vector<int> ComeAndGo(int count, std::vector<int> then) {
  std::vector<int> players;
  for (int n = 1; n <= count; ++n) players.insert(players.end(), {n, -n});
  players.insert(players.end(), then.begin(), then.end());
  return players;
}

std::vector<QueueCase> QueueCases() {
  return {
      {"PlayersGoneBeforeTheSidecarCameAreNeverMentioned", true, ComeAndGo(200, {201}),
       {kReady, kCapacity, Player("connect", 201)}},
      {"PlayersStillOnlineKeepTheirOrder", true, {1, 2, 3, -2, 4, -1, 5},
       {kReady, kCapacity, Player("connect", 3), Player("connect", 4), Player("connect", 5)}},
      // The first call was tried at once, so the sidecar may have seen it: its disconnect stays.
      {"AConnectAlreadyTriedKeepsItsDisconnect", false, {7, 8, -8, -7, 9},
       {Player("connect", 7), Player("disconnect", 7), Player("connect", 9)}},
  };
}

class AgonesSdkQueue : public ::testing::TestWithParam<QueueCase> {};

TEST_P(AgonesSdkQueue, WhileTheSidecarIsAway) {
  const QueueCase& c = GetParam();
  const std::uint16_t port = test_support::FreePort();
  SdkOnItsLoop sdk(port);
  sdk.Run([&](server::AgonesSdk& agones) {
    if (c.start) agones.Start(50);
    for (const int n : c.players) {
      if (n > 0) {
        agones.PlayerConnect(n);
      } else {
        agones.PlayerDisconnect(-n);
      }
    }
  });
  Sidecar sidecar({}, port);
  sidecar.WaitListening();
  // Each case's last call is one that must arrive, so nothing can hide behind it.
  for (const std::string& call : c.heard) EXPECT_EQ(sidecar.NextCall(), call);
}

INSTANTIATE_TEST_SUITE_P(Cases, AgonesSdkQueue, ::testing::ValuesIn(QueueCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The program itself, as Agones runs it: the sidecar's port in its environment, metrics on.
class ProcessOnAgones : public test_support::WithClientObjectTest {};

TEST_F(ProcessOnAgones, SigtermEndsWithShutdownAfterReadyAndPlayers) {
  Sidecar sidecar;
  const std::string sidecarPort = std::to_string(sidecar.WaitListening());
  const std::uint16_t port = test_support::FreePort();
  const std::uint16_t metricsPort = test_support::FreePort();
  // The child inherits it; this test process starts no other.
  ::setenv("AGONES_SDK_HTTP_PORT", sidecarPort.c_str(), 1);
  test_support::ServerProcess server(
      "{\"port\": " + std::to_string(port) + ", \"capacity\": 50, \"metrics_address\": \"" +
      std::to_string(metricsPort) + "\", \"receive_limit_1\": 100000000, "
      "\"receive_limit_2\": 200000000}");
  ::unsetenv("AGONES_SDK_HTTP_PORT");
  ASSERT_TRUE(server.WaitReady(port, 15s)) << "the server did not come up";
  EXPECT_EQ(sidecar.NextCall(10s), kReady);
  EXPECT_EQ(sidecar.NextCall(), kCapacity);

  TestClient alice(port);
  const std::int32_t userId = alice.LogIn(Key(0));
  EXPECT_EQ(sidecar.NextCall(), Player("connect", userId));
  const std::string scrape = e2e::HttpGet(metricsPort, "/metrics").body;
  EXPECT_NE(scrape.find("\nvlm_registers_total 1\n"), std::string::npos) << scrape;

  server.Signal(SIGTERM);
  EXPECT_EQ(sidecar.NextCall(), kShutdown);
  EXPECT_EQ(server.WaitExit(5s), 0);
}

struct PortCase {
  const char* name;
  const char* value;  // nullptr: unset
  std::optional<std::uint16_t> expected;
};

class AgonesSdkPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(AgonesSdkPort, FromTheEnvironment) {
  const PortCase& c = GetParam();
  if (c.value == nullptr) {
    ::unsetenv("AGONES_SDK_HTTP_PORT");
  } else {
    ::setenv("AGONES_SDK_HTTP_PORT", c.value, 1);
  }
  EXPECT_EQ(server::AgonesSdk::PortFromEnvironment(), c.expected);
  ::unsetenv("AGONES_SDK_HTTP_PORT");
}

const PortCase kPorts[] = {
    {"Unset", nullptr, std::nullopt},      {"Empty", "", std::nullopt},
    {"Default", "9358", 9358},             {"Letters", "93a8", std::nullopt},
    {"Zero", "0", std::nullopt},           {"TooLarge", "65536", std::nullopt},
    {"Negative", "-1", std::nullopt},      {"Largest", "65535", 65535},
};
INSTANTIATE_TEST_SUITE_P(Values, AgonesSdkPort, ::testing::ValuesIn(kPorts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace vlm::e2e
