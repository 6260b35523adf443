// The connection's framing over a real loopback socket: frames split and joined by the stream,
// timeouts, the end of the stream, and a close that lets the server read everything.
#include "client/connection.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "client/commands.hpp"
#include "client/errors.hpp"
#include "network/commands.hpp"
#include "tests/client/fake_server.hpp"

namespace {

using std::chrono::milliseconds;
using testing_support::FakeServer;
using testing_support::Peer;

TEST(Connection, ReassemblesFramesHoweverTheStreamCutsThem) {
  std::string stream;
  SessionCipher plain(std::string(16, '\0'), std::string(16, '\0'));
  for (std::int32_t id = 1; id <= 3; ++id) {
    stream += network::EncodeFrame(network::UserRevision(id, id * 10), plain, false);
  }
  // Empty frames between commands carry nothing and are skipped.
  stream += "~~";
  stream += network::EncodeFrame(network::StageInfo(std::string("a~b}c", 5)), plain, false);
  const std::size_t cut = stream.size() - 4;

  FakeServer server([&](Peer& peer) {
    peer.WriteBytes(stream.substr(0, cut));
    peer.Read();  // the client has taken what was complete
    peer.WriteBytes(stream.substr(cut));
    peer.Write(network::ErrorNotice(1));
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
  EXPECT_EQ(last->header(), network::kErrorNotice);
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
    peer.Write(network::ErrorNotice(1));
  });
  client::Connection connection;
  connection.SetSendRateLimit(0);
  connection.Connect("127.0.0.1", server.Port(), milliseconds(2000));
  connection.Send(client::StartEncryption());
  const auto command = connection.Receive(milliseconds(5000));
  server.Join();
  ::sigaction(SIGALRM, &previous, nullptr);
  ASSERT_TRUE(command) << "Receive gave up after " << alarms << " signals";
  EXPECT_EQ(command->header(), network::kErrorNotice);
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
