// The connection's framing over a real loopback socket: frames split and joined by the stream,
// timeouts, the end of the stream, and a close that lets the server read everything.
#include "client/connection.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/commands.hpp"
#include "client/errors.hpp"
#include "protocol/commands.hpp"
#include "tests/client/fake_server.hpp"

namespace vlm::client {

namespace {

using std::chrono::milliseconds;
using testing_support::FakeServer;
using testing_support::Peer;

TEST(Connection, ReassemblesFramesHoweverTheStreamCutsThem) {
  std::string stream;
  crypto::SessionCipher plain(std::string(16, '\0'), std::string(16, '\0'));
  for (std::int32_t id = 1; id <= 3; ++id) {
    stream += protocol::EncodeFrame(protocol::UserRevision(id, id * 10), plain, false);
  }
  // Empty frames between commands carry nothing and are skipped.
  stream += "~~";
  stream += protocol::EncodeFrame(protocol::StageInfo(std::string("a~b}c", 5)), plain, false);
  const std::size_t cut = stream.size() - 4;

  FakeServer server([&](Peer& peer) {
    peer.WriteBytes(stream.substr(0, cut));
    peer.Read();  // the client has taken what was complete
    peer.WriteBytes(stream.substr(cut));
    peer.Write(protocol::ErrorNotice(1));
  });
  client::Connection connection;
  connection.SetSendRateLimit(0);
  connection.Connect("127.0.0.1", server.Port(), milliseconds(2000));
  for (std::int32_t id = 1; id <= 3; ++id) {
    const auto command = connection.Receive(milliseconds(2000));
    ASSERT_TRUE(command);
    EXPECT_EQ(client::ParseUserRevision(*command).revision, static_cast<std::uint32_t>(id * 10));
  }
  EXPECT_FALSE(connection.Receive(milliseconds(50)));  // the last frame is still incomplete
  connection.Send(client::StartEncryption());
  const auto stage = connection.Receive(milliseconds(2000));
  ASSERT_TRUE(stage);
  EXPECT_EQ(client::ParseStageInfo(*stage), std::string("a~b}c", 5));
  // The server's last frame is delivered before the end of the stream is reported.
  const auto last = connection.Receive(milliseconds(2000));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header(), protocol::kErrorNotice);
  EXPECT_THROW(connection.Receive(milliseconds(2000)), client::ConnectionClosed);
  EXPECT_THROW(connection.Receive(milliseconds(0)), client::ConnectionClosed);
  server.Join();
  EXPECT_EQ(server.Error(), "");
}

std::atomic<int> alarms{0};
void CountAlarm(int) { ++alarms; }

// A signal that the program handles (libFuzzer's timer, a terminal resize) interrupts the wait
// for the socket; the wait must go on for what is left of the timeout.
TEST(Connection, ReceiveWaitsOutItsTimeoutThroughHandledSignals) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = CountAlarm;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  const pthread_t receiver = ::pthread_self();
  FakeServer server([&](Peer& peer) {
    peer.Read();  // the client is about to wait
    for (int i = 0; i < 10; ++i) {
      ::pthread_kill(receiver, SIGALRM);
      std::this_thread::sleep_for(milliseconds(10));
    }
    peer.Write(protocol::ErrorNotice(1));
  });
  client::Connection connection;
  connection.SetSendRateLimit(0);
  connection.Connect("127.0.0.1", server.Port(), milliseconds(2000));
  connection.Send(client::StartEncryption());
  const auto command = connection.Receive(milliseconds(5000));
  server.Join();
  ::sigaction(SIGALRM, &previous, nullptr);
  ASSERT_TRUE(command) << "Receive gave up after " << alarms << " signals";
  EXPECT_EQ(command->header(), protocol::kErrorNotice);
  EXPECT_GT(alarms, 0);
  EXPECT_EQ(server.Error(), "");
}

TEST(Connection, ClosingLetsTheServerReadEverythingSentBefore) {
  const std::string body(200000, 'm');
  std::size_t received = 0;
  std::string endOfStream;
  FakeServer server([&](Peer& peer) {
    // Bytes the client never reads: an abrupt close would answer them with a reset.
    peer.WriteBytes(std::string(100000, 'x'));
    boost::system::error_code error;
    char buffer[65536];
    while (!error) {
      received += peer.Socket().read_some(boost::asio::buffer(buffer), error);
    }
    endOfStream = error.message();
    EXPECT_EQ(error, boost::asio::error::eof);
  });
  client::Connection connection;
  connection.SetSendRateLimit(0);
  connection.Connect("127.0.0.1", server.Port(), milliseconds(2000));
  connection.Send(client::JsonMessage(body));
  connection.Close(milliseconds(5000));
  EXPECT_FALSE(connection.IsOpen());
  server.Join();
  EXPECT_EQ(received, body.size() + 2);  // code byte and delimiter; 'm' needs no escaping
}

// A frame that has to wait for the pacer is queued, not written, until its time: interrupted
// during the wait, the connection has written what came before it and nothing of it.
TEST(Connection, APacingWaitEndsAtTheInterruptWithTheFrameUnsent) {
  std::string first;
  std::size_t after = 0;
  FakeServer server([&](Peer& peer) {
    first = peer.Read().body();
    boost::system::error_code error;
    char buffer[4096];
    while (!error) after += peer.Socket().read_some(boost::asio::buffer(buffer), error);
  });
  int wake[2];
  ASSERT_EQ(pipe(wake), 0);
  client::Connection connection;
  connection.SetSendRateLimit(60);
  connection.SetInterrupt(wake[0]);
  milliseconds announced{0};
  connection.SetPacingNotice([&](milliseconds wait) {
    announced = wait;
    ASSERT_EQ(::write(wake[1], "x", 1), 1);
  });
  connection.Connect("127.0.0.1", server.Port(), milliseconds(2000));
  connection.Send(client::JsonMessage("{}"));
  // 900 bytes is what the server allows in the first 15 s; a frame that size has to wait.
  std::mt19937 random(7);
  std::string noise;
  for (int i = 0; i < 2000; ++i) noise += static_cast<char>('a' + random() % 26);
  const protocol::Command large = client::JsonMessage(noise);  // does not compress
  EXPECT_GT(connection.QueueWait(large), milliseconds(1000));
  EXPECT_THROW(connection.Send(large), client::Interrupted);
  EXPECT_GT(announced, milliseconds(1000));
  EXPECT_EQ(connection.FramesWritten(), 1u);
  EXPECT_EQ(connection.QueuedFrames(), 1u);
  connection.Close(milliseconds(2000));
  server.Join();
  EXPECT_EQ(first, "{}");
  EXPECT_EQ(after, 0u);
  close(wake[0]);
  close(wake[1]);
}

// The server charges a compressed frame at least the code byte and body it carries, so the
// pacer reckons a well-squeezed message at that length, not at its few bytes on the wire.
struct PacedCase {
  const char* name;
  std::size_t bodySize;
  bool waits;
};
void PrintTo(const PacedCase& c, std::ostream* os) { *os << c.name; }

class ConnectionPacingTest : public ::testing::TestWithParam<PacedCase> {};

TEST_P(ConnectionPacingTest, ReckonsACompressedMessageByWhatItCarries) {
  FakeServer server([&](Peer& peer) {
    boost::system::error_code error;
    char buffer[4096];
    while (!error) peer.Socket().read_some(boost::asio::buffer(buffer), error);
  });
  client::Connection connection;
  connection.SetSendRateLimit(60);
  connection.Connect("127.0.0.1", server.Port(), milliseconds(2000));
  const protocol::Command message = client::JsonMessage(std::string(GetParam().bodySize, 'a'));
  // Kept 10 % below 60 bytes/s over the first 15 s: some 800 bytes go at once.
  EXPECT_EQ(connection.QueueWait(message) > milliseconds(1000), GetParam().waits);
  EXPECT_EQ(connection.Queue(message) > milliseconds(1000), GetParam().waits);
  // Queue took the same budget: a second copy waits even when the first went at once.
  EXPECT_GT(connection.QueueWait(message), milliseconds(1000));
  connection.Close(milliseconds(2000));
  server.Join();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionPacingTest,
    ::testing::Values(PacedCase{"SmallGoesAtOnce", 600, false},
                      PacedCase{"LargeWaits", 2000, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A stream of bare delimiters keeps the socket readable and never completes a command; the
// wait must still end at its timeout, not when the server stops.
TEST(Connection, ReceiveEndsAtItsTimeoutWhileTheServerFloodsEmptyFrames) {
  std::atomic<bool> received{false};
  std::atomic<bool> floodEnded{false};
  FakeServer server([&](Peer& peer) {
    const std::string delimiters(65536, protocol::kDelimiter);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    boost::system::error_code error;
    while (!received && !error && std::chrono::steady_clock::now() < giveUp) {
      boost::asio::write(peer.Socket(), boost::asio::buffer(delimiters), error);
    }
    floodEnded = true;
  });
  client::Connection connection;
  connection.Connect("127.0.0.1", server.Port(), milliseconds(2000));
  EXPECT_FALSE(connection.Receive(milliseconds(200)));
  EXPECT_FALSE(floodEnded) << "Receive returned only once the server stopped sending";
  received = true;
  connection.Close(milliseconds(0));
  server.Join();
}

// A listener whose accept queue is full drops further SYNs, so a connect to it hangs.
TEST(Connection, AHangingConnectEndsAtTheInterruptOrTheTimeout) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor full(io, {boost::asio::ip::address_v4::loopback(), 0});
  full.listen(0);
  const unsigned short port = full.local_endpoint().port();
  // Non-blocking, since once the queue is full a connect waits for ever.
  std::vector<int> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    const boost::asio::ip::tcp::endpoint target = full.local_endpoint();
    ::connect(queued.back(), target.data(), static_cast<socklen_t>(target.size()));
  }

  client::Connection timing;
  EXPECT_THROW(timing.Connect("127.0.0.1", port, milliseconds(200)), client::Timeout);

  int wake[2];
  ASSERT_EQ(pipe(wake), 0);
  ASSERT_EQ(::write(wake[1], "x", 1), 1);
  client::Connection interrupted;
  interrupted.SetInterrupt(wake[0]);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(interrupted.Connect("127.0.0.1", port, milliseconds(20000)), client::Interrupted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  close(wake[0]);
  close(wake[1]);
  for (const int socket : queued) close(socket);
}

TEST(Connection, ReportsAnUnreachablePort) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
  const unsigned short port = probe.local_endpoint().port();
  probe.close();  // nothing listens there now
  client::Connection connection;
  EXPECT_THROW(connection.Connect("127.0.0.1", port, milliseconds(2000)),
               boost::system::system_error);
  EXPECT_THROW(connection.Connect("no-such-host.invalid", port, milliseconds(2000)),
               boost::system::system_error);
}

}  // namespace

}  // namespace vlm::client
