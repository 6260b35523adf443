// The client library against a scripted server: a loopback connection whose server side writes
// what the input says, in the pieces it says, while the client's event loop reassembles the
// frames, keeps the roster and answers with its requests. The client must take every frame
// the harness framed, in order and unchanged, end only with its own errors (a closed
// connection, a protocol error), and keep the roster's account of arrivals and departures.
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/connection.hpp"
#include "client/errors.hpp"
#include "client/event_loop.hpp"
#include "client/udp_listener.hpp"
#include "crypto/session_cipher.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/fuzz_targets.hpp"
#include "fuzz/memory_watch.hpp"
#include "fuzz/scripted_server.hpp"
#include "fuzz/session_key.hpp"

namespace vlm::fuzz {
namespace {

// The stream without a delimiter may pass the client's bound, and no further.
constexpr std::size_t kRepeatedBytes = client::kMaxUnframedBytes + 1024 * 1024;
constexpr std::int32_t kOwnId = 7;

// Checks the roster's events against what it held before each.
class CheckedLoop : public client::EventLoop {
 public:
  using client::EventLoop::EventLoop;

 protected:
  bool Done() const override { return false; }
  void OnRoster(const client::RosterEvent& event) override {
    const bool known = present_.count(event.user.id) != 0;
    switch (event.kind) {
      case client::RosterEvent::Kind::kJoined:
        Check(!known, "the roster announced a user it already held as joining");
        present_.insert(event.user.id);
        break;
      case client::RosterEvent::Kind::kChanged:
        Check(known && event.before.has_value(),
              "the roster announced a change of a user it did not hold");
        break;
      case client::RosterEvent::Kind::kLeft:
        Check(known, "the roster announced a user it did not hold as leaving");
        present_.erase(event.user.id);
        break;
    }
    Check(Roster().Users().size() <= client::Roster::kMaxUsers, "the roster passed its bound");
  }

 public:
  void CheckRoster() {
    std::set<std::int32_t> held;
    for (const auto& [id, user] : Roster().Users()) held.insert(id);
    Check(held == present_, "the roster holds other users than its events announced");
  }

 private:
  std::set<std::int32_t> present_;
};

}  // namespace

// The input is a ScriptedStream.
void FuzzClientStream(const std::string& input) {
  static Listener listener;
  static client::UdpListener udp;
  MemoryWatch watch;

  crypto::SessionCipher serverCipher(kFuzzSessionKey, kFuzzSessionIv);
  const ScriptedStream stream = ReadScriptedStream(input, serverCipher, kRepeatedBytes);
  const auto& framed = stream.framed;
  const bool onlyFrames = stream.onlyFrames;

  client::Connection connection;
  connection.SetSendRateLimit(0);
  // Kept only where they are compared: raw bytes may carry millions of tiny frames.
  std::vector<std::pair<std::int32_t, std::string>> received;
  connection.SetFrameObserver(
      [&received, onlyFrames](client::Direction direction, const protocol::Command& command,
                              const std::string&) {
        if (direction == client::Direction::kReceived && onlyFrames) {
          received.emplace_back(command.header(), command.body());
        }
      });
  connection.Connect("127.0.0.1", listener.Port(), std::chrono::seconds(10));
  const int served = listener.Accept();
  Check(served >= 0, "the harness could not accept the client's connection");
  std::thread server([served, &stream] { Serve(served, stream.pieces); });
  if (stream.keyGiven) connection.SetSessionKey(kFuzzSessionKey, kFuzzSessionIv);
  CheckedLoop loop(connection, kOwnId, udp);
  bool clean = false;
  try {
    loop.Run({}, false);
  } catch (const client::ConnectionClosed&) {
    clean = true;
  } catch (const client::ProtocolError&) {
  } catch (...) {
    connection.Close(std::chrono::milliseconds(0));
    server.join();
    throw;
  }
  connection.Close(std::chrono::milliseconds(0));
  server.join();
  loop.CheckRoster();
  for (std::size_t i = 0; i < received.size() && i < framed.size() && onlyFrames; ++i) {
    Check(received[i] == framed[i], "the client read frame " + std::to_string(i) +
                                        " as another command than the one framed");
  }
  if (onlyFrames && clean) {
    Check(received.size() == framed.size(), "the client read " + std::to_string(received.size()) +
                                                " of " + std::to_string(framed.size()) +
                                                " frames before the end of the stream");
  }
}

}  // namespace vlm::fuzz
