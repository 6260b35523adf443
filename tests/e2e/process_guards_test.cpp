// The real program, attacked as a hostile client would: frames that are small on the wire but
// would cost the server its stack or its memory, with a bystander who must be served throughout.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/loopback_tcp.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/with_client_object_lock.hpp"

namespace vlm::e2e {
namespace {

using test_support::ServerProcess;

// Limits raised so that the handshakes and the large frames are not throttled.
std::string ProcessConfig(std::uint16_t port, const std::string& more = "") {
  return "{\"port\": " + std::to_string(port) +
         ", \"receive_limit_1\": 100000000, \"receive_limit_2\": 200000000" + more + "}";
}

// Every test here runs the program, which must not find the local client's object.
class ProcessGuardTest : public test_support::WithClientObjectTest {
 protected:
  ProcessGuardTest() : port_(test_support::FreePort()), server_(ProcessConfig(port_)) {}

  void SetUp() override { ASSERT_TRUE(server_.WaitReady(port_, 15s)) << "the server did not come up"; }

  std::uint16_t port_;
  ServerProcess server_;
};

TEST_F(ProcessGuardTest, DeepJsonMessageIsDroppedAndTheServerGoesOn) {
  TestClient bystander(port_);
  ASSERT_EQ(bystander.LogIn(Key(0)), 1);
  TestClient attacker(port_);
  attacker.Send(client::Register(""));
  attacker.Expect(protocol::kLoginAccepted);

  // About 270 bytes compressed; one stack frame per level would overflow the stack.
  attacker.Send(client::JsonMessage(std::string(65534, '[')));
  attacker.Send(client::JsonMessage(std::string(65, '[') + std::string(65, ']')));
  attacker.Sync();
  bystander.Sync();
  EXPECT_FALSE(server_.WaitExit(0ms)) << "the server died";
  // The server's file takes its lines a moment after the frames that follow them.
  EXPECT_TRUE(server_.WaitLogged("ERROR: Dropped a frame", 5s, 2));
  EXPECT_EQ(server_.CountLogged("ERROR: "), 2u);
  EXPECT_EQ(server_.CountLogged("ERROR: Dropped a frame"), 2u);

  // Both connections are still served; the bounded depth itself passes.
  const std::string deepest = std::string(64, '[') + std::string(64, ']');
  attacker.Send(client::JsonMessage(deepest));
  for (TestClient* watcher : {&attacker, &bystander}) {
    EXPECT_EQ(
        client::ParseJsonMessageDelivery(watcher->Expect(protocol::kJsonMessageDelivery)).text,
        deepest);
  }
}

TEST_F(ProcessGuardTest, RepeatedPrivateRecipientIsServedOnceAndMemoryStaysSmall) {
  TestClient victim(port_);
  ASSERT_EQ(victim.LogIn(Key(0)), 1);
  TestClient bystander(port_);
  ASSERT_EQ(bystander.LogIn(Key(1)), 2);
  TestClient attacker(port_);
  ASSERT_EQ(attacker.LogIn(Key(2)), 3);
  const long before = server_.PeakResidentKb();

  // User 1 named 32,760 times: 65 kB of JSON, a few hundred bytes compressed.
  std::string list;
  for (int i = 0; i < 32760; ++i) list += i == 0 ? "1" : ",1";
  const std::string text = "{\"private\":[" + list + "]}";
  for (int round = 0; round < 3; ++round) attacker.Send(client::JsonMessage(text));
  attacker.Sync();
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(client::ParseJsonMessageDelivery(victim.Expect(protocol::kJsonMessageDelivery)).text,
              text);
  }
  victim.Sync();
  bystander.Sync();

  // A delivery per entry came to gigabytes; one per user is a few hundred kilobytes.
  const long growth = server_.PeakResidentKb() - before;
  EXPECT_LT(growth, 64 * 1024) << "peak resident set grew by " << growth << " kB";
  EXPECT_EQ(server_.CountLogged("ERROR: "), 0u);
}

// A plain TCP connection to the server on 127.0.0.1, for bytes no client library would send.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : fd_(test_support::ConnectLoopbackTcp(port)) {}
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Writes as much as the server takes; false once it has closed the connection.
  bool Write(const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Closes the socket without a FIN or a reset, as a peer whose machine went off leaves its
  // connection; false where the system refuses (TCP_REPAIR needs CAP_NET_ADMIN).
  bool VanishSilently() {
    const int on = 1;
    if (::setsockopt(fd_, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0) return false;
    ::close(fd_);
    fd_ = -1;
    return true;
  }

  // Reads until the server closes the connection; false if it is still open after timeout.
  bool WaitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd descriptor{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (::poll(&descriptor, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) break;
      if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
    }
    return false;
  }

 private:
  int fd_;
};

// The bytes of the server's log files.
std::size_t LogBytes(const ServerProcess& server) {
  std::size_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(server.File("log"))) {
    bytes += test_support::FileSize(entry.path().string());
  }
  return bytes;
}

class ProcessReconnectFlood : public test_support::WithClientObjectTest {};

// A flood of one-byte frames under the default receive limits.
struct FloodCase {
  const char* name;
  std::string frame;
  // The line each frame leaves that was not dropped by the limits, and bounds on how often
  // it and any line at all may be logged.
  std::string lineOfOne;
  std::size_t maxLinesOfOne;
  std::size_t maxLines;
};
void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class ProcessFloodTest : public test_support::WithClientObjectParamTest<FloodCase> {};

// The flood is throttled and then banished, and what was still buffered from it is dropped
// without a line each.
TEST_P(ProcessFloodTest, IsBanishedWithFewLogLines) {
  const std::uint16_t port = test_support::FreePort();
  ServerProcess server("{\"port\": " + std::to_string(port) + "}");
  ASSERT_TRUE(server.WaitReady(port, 15s));
  TestClient bystander(port);
  bystander.Send(client::Register(""));
  bystander.Expect(protocol::kLoginAccepted);

  RawConnection flood(port);
  std::string frames;
  for (int i = 0; i < 200000; ++i) frames += GetParam().frame + "~";
  flood.Write(frames);
  EXPECT_TRUE(flood.WaitClosed(10s)) << "the flooding connection was never closed";
  ASSERT_TRUE(server.WaitLogged("INFO: Banished session: 0", 5s));
  bystander.Sync();

  // The rate allows some hundred frames through and a few hundred more are dropped with a
  // line each before the second limit is reached; the other 198,000 frames leave no trace.
  EXPECT_LT(server.CountLogged(GetParam().lineOfOne), GetParam().maxLinesOfOne);
  EXPECT_LT(server.LogLines().size(), GetParam().maxLines);
  EXPECT_EQ(server.CountLogged("INFO: Banished session"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ProcessFloodTest,
    ::testing::Values(
        FloodCase{"ClientLogout", "\x01", "INFO: Receive: 0x00000001", 1000, 2000},
        // A compression marker without its length: the codec cannot read it, and each such
        // frame costs a line until the session is banished.
        FloodCase{"Unreadable", "\xF0", "ERROR: Dropped a frame of 1 bytes", 2000, 3000},
        // Bare delimiters: each empty frame counts its delimiter and costs a line until the
        // session is banished.
        FloodCase{"Empty", "", "ERROR: Too short data", 2000, 3000}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

// Flooding connections that reconnect from one address as soon as they are banished: each
// starts with a fresh receive window, and so each could log a line per frame again. The
// repeated lines are bounded per connection and per address, so the log grows by a small
// multiple of the number of connections, not of the frames; the summaries say how many
// lines they stand for, and nothing of the flood goes uncounted.
TEST_F(ProcessReconnectFlood, ReconnectingFloodsOfEmptyFramesGrowTheLogLittle) {
  constexpr int kConnections = 200;
  constexpr int kFrames = 1600;
  const std::uint16_t port = test_support::FreePort();
  ServerProcess server("{\"port\": " + std::to_string(port) + "}");
  ASSERT_TRUE(server.WaitReady(port, 15s));
  ASSERT_TRUE(server.WaitLogged("INFO: Settings: ", 5s));
  const std::size_t before = LogBytes(server);

  for (int i = 0; i < kConnections; ++i) {
    RawConnection flood(port);
    flood.Write(std::string(kFrames, '~'));
    ASSERT_TRUE(flood.WaitClosed(5s)) << "flood " << i << " was never closed";
  }
  // Each closure's summaries come before its Logout line.
  ASSERT_TRUE(server.WaitLogged("INFO: Receive: 0x00000001 0byte", 10s, kConnections));
  const std::size_t growth = LogBytes(server) - before;
  EXPECT_LT(growth, 200u * 1024) << "the log grew by " << growth << " bytes";

  const std::vector<std::string> lines = server.LogLines();
  EXPECT_EQ(server.CountLogged("INFO: Banished session: 0"), std::size_t{kConnections});
  // Per flood: 1,501 empty frames handled (the 1,501st banishes), 600 of them dropped by the
  // first limit; ten lines of each kind in full for the address, the rest in summaries.
  EXPECT_EQ(server.CountLogged("ERROR: Too short data") -
                server.CountLogged("ERROR: Too short data: "),
            10u);
  EXPECT_EQ(test_support::SummarisedCount(lines, "ERROR: Too short data"),
            1501u * kConnections - 10u);
  EXPECT_EQ(server.CountLogged("INFO: Receive limit exceeded: 0: "), 10u);
  EXPECT_EQ(test_support::SummarisedCount(lines, "INFO: Receive limit exceeded"),
            600u * kConnections - 10u);
}

// Capacity 3, filled by a player and two silent connections, and a login deadline of one
// second: the silent ones hold their slots only that long.
class ProcessLoginDeadline : public test_support::WithClientObjectTest {};

TEST_F(ProcessLoginDeadline, SilentConnectionsAreClosedAndTheirSlotsFreedRegisteredOnesStay) {
  const std::uint16_t port = test_support::FreePort();
  ServerProcess server("{\"port\": " + std::to_string(port) +
                       ", \"capacity\": 3, \"login_timeout_seconds\": 1}");
  ASSERT_TRUE(server.WaitReady(port, 15s));
  TestClient player(port);
  player.Send(client::Register(""));
  player.Expect(protocol::kLoginAccepted);

  RawConnection first(port);
  RawConnection second(port);
  {
    // Every slot is taken.
    TestClient refused(port, protocol::kConnectionRefused);
  }
  EXPECT_TRUE(first.WaitClosed(5s));
  EXPECT_TRUE(second.WaitClosed(5s));
  EXPECT_TRUE(server.WaitLogged("INFO: Login timeout: ", 5s, 2));
  EXPECT_EQ(server.CountLogged("INFO: Login timeout: closing the connection from 127.0.0.1"), 2u);

  // Both slots are free again, and the registered connection, older than either, was kept.
  TestClient next(port);
  TestClient another(port);
  player.Sync();
  EXPECT_EQ(server.CountLogged("INFO: Login timeout: "), 2u);
}

// A user that logs itself out keeps its connection, which may register again, but only within
// the login deadline, as a connection that never registered.
TEST_F(ProcessLoginDeadline, OwnLogoutStartsTheDeadlineAgain) {
  const std::uint16_t port = test_support::FreePort();
  ServerProcess server("{\"port\": " + std::to_string(port) +
                       ", \"capacity\": 2, \"login_timeout_seconds\": 1}");
  ASSERT_TRUE(server.WaitReady(port, 15s));
  TestClient stays(port);
  stays.Send(client::Register(""));
  stays.Expect(protocol::kLoginAccepted);
  TestClient leaves(port);
  leaves.Send(client::Register(""));
  const std::int32_t id = client::ParseLoginAccepted(leaves.Expect(protocol::kLoginAccepted)).userId;
  leaves.Send(client::Logout(id));
  ASSERT_TRUE(server.WaitLogged("INFO: Login timeout: closing the connection from 127.0.0.1", 5s));
  // Everybody hears of the logout, the connection that made it too, which is closed then.
  EXPECT_EQ(leaves.ExpectRevision().userId, id);
  EXPECT_THROW(leaves.Connection().Receive(5s), client::ConnectionClosed);
  // The slot is free again, and the user that stayed registered keeps its connection.
  TestClient next(port);
  EXPECT_EQ(stays.ExpectRevision().userId, id);
  stays.Sync();
  EXPECT_EQ(server.CountLogged("INFO: Login timeout: "), 1u);
}

class ProcessDeadPeer : public test_support::WithClientObjectTest {};

// Capacity 1, no login deadline: only the keepalive probes can find out that the one
// connection's peer is gone.
TEST_F(ProcessDeadPeer, PeerGoneWithoutAWordFreesItsSlot) {
  const std::uint16_t port = test_support::FreePort();
  ServerProcess server("{\"port\": " + std::to_string(port) +
                       ", \"capacity\": 1, \"login_timeout_seconds\": 0,"
                       " \"tcp_keepalive_seconds\": 2}");
  ASSERT_TRUE(server.WaitReady(port, 15s));
  RawConnection gone(port);
  ASSERT_TRUE(server.WaitLogged("INFO: Active connection: 1", 5s));
  {
    TestClient refused(port, protocol::kConnectionRefused);
  }
  if (!gone.VanishSilently()) GTEST_SKIP() << "TCP_REPAIR is not permitted here";

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool admitted = false;
  while (!admitted && std::chrono::steady_clock::now() < deadline) {
    try {
      TestClient next(port);
      admitted = true;
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(200ms);
    }
  }
  EXPECT_TRUE(admitted) << "the slot of the vanished peer was never freed";
}

}  // namespace
}  // namespace vlm::e2e
