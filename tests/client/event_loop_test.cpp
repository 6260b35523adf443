// The event loop against a scripted server: what a hostile server can make it hold.
#include "client/event_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "account/account.hpp"
#include "client/errors.hpp"
#include "fake_server.hpp"
#include "protocol/commands.hpp"
#include "protocol/frame_codec.hpp"

namespace vlm::client {

namespace {

using std::chrono::milliseconds;
using testing_support::FakeServer;
using testing_support::Peer;

// Watches until the first message, which the script sends last.
class Watcher : public client::EventLoop {
 public:
  using client::EventLoop::EventLoop;

 protected:
  bool Done() const override { return done_; }
  void OnDelivery(const client::JsonDelivery&) override { done_ = true; }

 private:
  bool done_ = false;
};

// Well under the roster's bound at any moment, the server announces a crowd, then answers a
// request nobody sent, which writes the whole crowd off as gone; the next announcement brings
// it back. The paced requests about it pile up unsent unless the queue is bounded.
TEST(EventLoop, AServerAnsweringUnsentRequestsCannotGrowTheSendQueueForEver) {
  account::Account account;
  const std::uint32_t own = account.Register("me");
  const std::uint32_t other = account.Register("other");
  account.SetName(other, "other");
  const std::string record = account.ChangesSince(other, 0);
  const auto crowd = static_cast<std::int32_t>(client::Roster::kMaxUsers - 16);

  FakeServer server([&](Peer& peer) {
    crypto::SessionCipher cipher(std::string(16, '\0'), std::string(16, '\0'));
    for (int round = 0; round < 5; ++round) {
      std::string bytes;
      for (std::int32_t id = 3; id < 3 + crowd; ++id) {
        bytes += protocol::EncodeFrame(protocol::UserRevision(id, 1), cipher, false);
      }
      bytes += protocol::EncodeFrame(protocol::UserData(record), cipher, false);
      peer.WriteBytes(bytes);
    }
    peer.Write(protocol::JsonMessageDelivery("{\"id\":\"2\",\"time\":\"2024-01-01T00:00:00\"}",
                                             "{\"text\":\"bye\"}"));
    // Closing with our requests unread would reset the connection and lose what is in flight.
    for (;;) peer.ReadRawFrame();
  });
  client::Connection connection;
  connection.SetSendRateLimit(1);
  connection.Connect("127.0.0.1", server.Port(), milliseconds(2000));
  client::UdpListener udp;
  Watcher watcher(connection, static_cast<std::int32_t>(own), udp);
  try {
    watcher.Run({}, false);
    FAIL() << "the loop ended without an error";
  } catch (const client::ProtocolError& error) {
    EXPECT_STREQ(error.what(),
                 "the server answers requests we have not sent yet: over 262144 frames wait "
                 "to be sent");
  }
  connection.Close(milliseconds(0));
  server.Join();
}

}  // namespace

}  // namespace vlm::client
