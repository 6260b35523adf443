#include "fuzz/live_server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "client/commands.hpp"
#include "client/errors.hpp"
#include "client/login.hpp"
#include "crypto/cfb_stream.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/peer.hpp"
#include "fuzz/server_frames.hpp"
#include "logging/logger.hpp"
#include "network/output_flush.hpp"
#include "network/session.hpp"
#include "network/session_timer.hpp"
#include "protocol/commands.hpp"
#include "protocol/fields.hpp"
#include "protocol/frame_codec.hpp"

namespace vlm::fuzz {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Limits no input can reach; capacity for every connection the harness opens.
const char kUnlimitedConfig[] =
    R"({"port":0,"capacity":1000,"receive_limit_1":2147483647,"receive_limit_2":2147483647})";
// The default limits, a login deadline the input's clock can pass, and room for the bystanders
// and three connections of the input: a fourth at once is refused. The bystanders come from
// 127.0.0.1 as the input's first two connections do, the other two from 127.0.0.2, and one
// address has four connections at most: the second of the first two is refused for its
// address, one made while the room is full for the capacity.
constexpr std::size_t kLimitedBystanders = 3;
constexpr std::size_t kScriptPeers = 4;
const char kLimitedConfig[] =
    R"({"port":0,"capacity":6,"login_timeout_seconds":20,"max_connections_per_address":4})";
// Connections one script may open in all, and the bytes its repeated chunks may come to.
constexpr std::size_t kScriptConnections = 8;
constexpr std::size_t kScriptRepeatedBytes = 8 * 1024 * 1024;
// Real time a script may wait for held output: a fuzzer would otherwise fill its inputs with it.
constexpr std::chrono::milliseconds kScriptWait{500};
// The holds of a saturated loop that a script may pin: the shortest, one between, the longest;
// each session's, or pacing the rounds. The harness's loop has none otherwise, rather than the
// one its load would give: the harness's threads share the loop's core, and the hold their
// round trips made it take would slow an input down by seconds, as it came and went with the
// inputs before. Under paced rounds every step of the harness waits up to a hold, so a script
// runs under holds for this much real time at most.
constexpr std::array<std::chrono::microseconds, 3> kScriptHolds{
    network::HoldLength::kShortest, std::chrono::microseconds(4000), network::HoldLength::kLongest};
constexpr std::chrono::milliseconds kScriptHeld{500};
// One lane batch of encrypting receivers and one more, and receivers in clear beside them.
constexpr std::size_t kEncryptingBystanders = crypto::CfbStream::kLanes + 1;
constexpr std::size_t kPlainBystanders = 2;
// A server that answers nothing within this long has stalled (a machine busy with other
// fuzzers and test runs may hold an answer up for seconds, never for this long).
constexpr seconds kAnswerTimeout(30);
// Where the input's clock starts: any time after 1970 that UTC texts can show.
constexpr std::int64_t kClockStart = 1700000000;

config::Config HarnessConfig(bool limited) {
  std::istringstream json(limited ? kLimitedConfig : kUnlimitedConfig);
  return config::Config::Parse(json);
}

// The input's bytes as a script: each read takes what is left when the input ends early.
class ScriptReader {
 public:
  explicit ScriptReader(const std::string& bytes) : bytes_(bytes) {}
  bool Empty() const { return at_ >= bytes_.size(); }
  std::uint8_t Byte() { return Empty() ? 0 : static_cast<std::uint8_t>(bytes_[at_++]); }
  // A length as two bytes, big-endian, and that many bytes.
  std::string Chunk() {
    const std::size_t length = static_cast<std::size_t>(Byte()) << 8 | Byte();
    const std::string chunk = bytes_.substr(std::min(at_, bytes_.size()), length);
    at_ += chunk.size();
    return chunk;
  }

 private:
  const std::string& bytes_;
  std::size_t at_ = 0;
};

// Runs its action when the scope ends, however it ends.
class AtExit {
 public:
  explicit AtExit(std::function<void()> action) : action_(std::move(action)) {}
  ~AtExit() { action_(); }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  std::function<void()> action_;
};

}  // namespace

const client::ClientKey& FuzzClientKey() {
  static const client::ClientKey key =
      client::ClientKey::FromPemFile(VLM_SOURCE_DIR "/fuzz/fuzz_client_key.pem");
  return key;
}

LiveServer& LiveServer::Instance() {
  static LiveServer server(false);
  return server;
}

LiveServer& LiveServer::Limited() {
  static LiveServer server(true);
  return server;
}

LiveServer::LiveServer(bool limited)
    : limited_(limited),
      seconds_(std::make_shared<std::atomic<std::int64_t>>(kClockStart)),
      config_(HarnessConfig(limited)),
      server_(config_,
              limited ? logging::SecondsClock([clock = seconds_] { return clock->load(); })
                      : logging::SecondsClock(logging::SystemSeconds),
              boost::asio::ip::address_v4::loopback()),
      signers_(server::SignerPool::Shape{1, 0}),
      dispatcher_(server_, account_, signer_, [clock = seconds_] { return clock->load(); },
                  &signers_.Queue()),
      gate_(signers_.Pool()),
      key_(FuzzClientKey()) {
  // Made first, the logger outlives this object and the loop's last lines.
  logging::Logger::Instance();
  auto handler = std::make_shared<protocol::CommandHandler>(dispatcher_);
  loop_ = std::thread([this, handler] { server_.Start(handler); });
  PinHold(network::HoldLength::kNone, false);
  const std::size_t encrypting = limited ? kLimitedBystanders - 1 : kEncryptingBystanders;
  const std::size_t plain = limited ? 1 : kPlainBystanders;
  for (std::size_t i = 0; i < encrypting + plain; ++i) {
    auto bystander = std::make_unique<Bystander>();
    bystander->connection.Connect("127.0.0.1", server_.Port(), seconds(10));
    // The harness's clock stands still unless an input moves it: no pacing by real time.
    bystander->connection.SetSendRateLimit(0);
    client::LoginOptions options;
    options.startEncryption = i < encrypting;
    bystander->userId = client::LogIn(bystander->connection, key_, options).userId;
    bystanders_.push_back(std::move(bystander));
  }
  if (limited_) Advance(60);
  // A record as long as the server keeps one, and one that does not compress, for requests
  // that bring much for little.
  std::uint32_t noise = 12345;
  const auto text = [&noise](std::size_t length) {
    std::string value;
    while (value.size() < length) {
      noise = noise * 1103515245u + 12345u;
      value.push_back(static_cast<char>('!' + (noise >> 16) % 90));
    }
    return value;
  };
  Bystander& first = *bystanders_.front();
  first.connection.Send(client::UpdateUserField(protocol::kFieldName, text(32)));
  first.connection.Send(client::UpdateUserField(protocol::kFieldTrip, text(64)));
  first.connection.Send(client::UpdateUserField(protocol::kFieldUserText, text(64)));
  OnLoop([this] { NewSenderUser(); });
  // The bystanders' own logins are not part of any input, nor is what they cost their rates.
  SyncBystanders(1000);
  if (limited_) Advance(60);
}

LiveServer::~LiveServer() {
  gate_.Open();
  // At exit, where a line of the main thread would use what exit has destroyed already: the
  // loop stops without the line Stop writes.
  server_.IoContext().stop();
  if (loop_.joinable()) loop_.join();
}

void LiveServer::OnLoop(const std::function<void()>& f) {
  std::promise<void> done;
  boost::asio::post(server_.IoContext(), [&f, &done] {
    try {
      f();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  done.get_future().get();
}

std::string LiveServer::LoopState() {
  // Whether the event loop itself is stuck or idle tells a blocked server from a lost answer.
  auto done = std::make_shared<std::promise<void>>();
  const Clock::time_point posted = Clock::now();
  boost::asio::post(server_.IoContext(), [done] { done->set_value(); });
  if (done->get_future().wait_for(seconds(5)) != std::future_status::ready) {
    return "the event loop has not run a posted step for 5 s";
  }
  return "the event loop ran a posted step after " +
         std::to_string(
             std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - posted).count()) +
         " ms" + (gate_.IsShut() ? "; signatures held" : "");
}

void LiveServer::PinHold(std::chrono::microseconds hold, bool paces) {
  OnLoop([&] {
    boost::asio::use_service<network::OutputFlush>(server_.IoContext()).PinHold(hold, paces);
  });
}

void LiveServer::NewSenderUser() {
  senderUser_ = account_.Register("");
  account_.SetOnline(senderUser_);
}

void LiveServer::Advance(std::int64_t by) {
  seconds_->fetch_add(by);
#ifdef VLM_FUZZ_BUILD
  network::SessionTimerClock::Advance(seconds(by));
  // The loop looks at its timers again when a timer is set that falls due before all others:
  // one at the clock's very start makes it look now, and whatever fell due fires with it.
  std::promise<void> fired;
  auto kick = std::make_shared<network::SessionTimer>(server_.IoContext());
  OnLoop([&fired, kick] {
    kick->expires_at(network::SessionTimerClock::time_point{});
    kick->async_wait([&fired, kick](const boost::system::error_code&) { fired.set_value(); });
  });
  if (fired.get_future().wait_for(kAnswerTimeout) != std::future_status::ready) {
    throw CheckFailure("a timer already due did not fire within " +
                       std::to_string(kAnswerTimeout.count()) + " s; " + LoopState());
  }
  // The timers that fired with it have run their handlers after this.
  OnLoop([] {});
#endif
}

void LiveServer::Settle(const std::vector<std::unique_ptr<Peer>>& peers) {
  // Until the loop has read what the peers wrote, or reads no more of it (a session that
  // waits for its signature reads nothing meanwhile), or the socket takes no more of it.
  std::size_t last = 0;
  for (int stalled = 0; stalled < 8;) {
    std::size_t unread = 0;
    bool pending = false;
    for (const auto& peer : peers) {
      if (!peer || peer->Closed()) continue;
      peer->Pump();
      unread += peer->ServerUnread();
      pending = pending || peer->Pending();
    }
    // A read that the loop found ready runs before a step posted after it looked again.
    OnLoop([] {});
    OnLoop([] {});
    if (unread == 0 && !pending) break;
    stalled = unread == last ? stalled + 1 : 0;
    last = unread;
  }
}

void LiveServer::Dispatch(std::int32_t code, const std::string& payload, bool withUser) {
  OnLoop([&] {
    auto sender = std::make_shared<network::Session>(server_.IoContext());
    server::ConnectionRegistry& connections = dispatcher_.Connections();
    if (withUser) connections.Register(sender, static_cast<std::int32_t>(senderUser_));
    const std::vector<std::uint32_t> before = account_.UserIds();
    try {
      dispatcher_(protocol::Command(code, payload, sender));
    } catch (const std::exception&) {
      // The session's read handling logs and drops a command that raises; so does this.
    }
    connections.Forget(*sender);
    // Users that this input registered go again, so the store does not grow input by input.
    for (const std::uint32_t id : account_.UserIds()) {
      if (std::find(before.begin(), before.end(), id) == before.end()) account_.Remove(id);
    }
    if (account_.GetRevision(senderUser_) == 0) NewSenderUser();
  });
  // One command: at most one frame for each bystander (a fan-out sends each one copy).
  SyncBystanders(1);
}

void LiveServer::Stream(const std::string& bytes) {
  Peer attacker(server_.Port(), false);
  attacker.Send(bytes);
  attacker.Finish(kAnswerTimeout, LoopState());
  // Once the room is back, whatever the connection made the server send the bystanders is
  // queued before the answers to their requests.
  CheckRoomIsBack();
  // Each frame the connection sent is one command: at most one frame to each bystander for
  // it, and one more for the closure.
  SyncBystanders(attacker.FramesSent() + 1);
}

// Each step is an op byte: its low three bits the kind, the next two the connection it acts on
// (made when first named, and made again once closed), the top three for the two kinds that
// send a chunk how often it goes: 4 to the power of their value.
//   0 frames: a chunk of input bytes, as Stream takes them      1 raw: a chunk of wire bytes
//   2 advance the clock by the next byte's seconds; first, by the top three bits, leave the
//     loop's hold (0), end it (1), or pin one of kScriptHolds as each session's (2 to 4) or as
//     the pace of the rounds (5 to 7)
//                                                               3 shut the signature gate
//   4 let the signatures queued so far finish, after (op >> 5) * 50 ms of real time, in which
//     output that waits for a held session's answer goes out (500 ms a script at most)
//                                                               5 end the sending side
//   6 close the connection at once                              7 read what has arrived
// A chunk is a two-byte big-endian length and its bytes. Connections read nothing unless told,
// into a small buffer, so a server's output to them piles up on its side.
void LiveServer::Script(const std::string& script) {
  ScriptReader in(script);
  std::vector<std::unique_ptr<Peer>> peers(kScriptPeers);
  std::vector<std::unique_ptr<Peer>> done;
  std::size_t connections = 0;
  std::size_t repeatedBytes = 0;
  std::chrono::milliseconds waited{0};
  // Since when a hold the script pinned holds, and how long those before it held.
  std::optional<Clock::time_point> heldSince;
  Clock::duration heldFor{};
  const auto releaseHold = [&] {
    if (!heldSince) return;
    PinHold(network::HoldLength::kNone, false);
    heldFor += Clock::now() - *heldSince;
    heldSince.reset();
  };
  // The next input starts without a hold, whatever this one ends with.
  const AtExit released([&] {
    if (heldSince) PinHold(network::HoldLength::kNone, false);
  });
  // A chunk as often as the op asks, within what the script may still send that way.
  const auto repeated = [&repeatedBytes](std::uint8_t op, const std::string& chunk) {
    std::string bytes = chunk;
    for (std::size_t n = std::size_t{1} << (2 * (op >> 5)); n > 1; --n) {
      if (repeatedBytes + chunk.size() > kScriptRepeatedBytes) break;
      repeatedBytes += chunk.size();
      bytes += chunk;
    }
    return bytes;
  };
  const auto peerAt = [&](std::uint8_t op) -> Peer* {
    std::unique_ptr<Peer>& slot = peers[(op >> 3) & 3];
    if (slot && slot->Closed()) done.push_back(std::move(slot));
    if (!slot) {
      if (connections == kScriptConnections) return nullptr;
      const std::uint8_t index = (op >> 3) & 3;
      slot = std::make_unique<Peer>(server_.Port(), true, index < 2 ? 1 : 2);
      ++connections;
    }
    return slot.get();
  };
  while (!in.Empty()) {
    if (heldSince && heldFor + (Clock::now() - *heldSince) >= kScriptHeld) releaseHold();
    const std::uint8_t op = in.Byte();
    switch (op & 7) {
      case 0: {
        const std::string chunk = in.Chunk();
        if (Peer* peer = peerAt(op)) peer->Send(repeated(op, chunk));
        break;
      }
      case 1: {
        const std::string chunk = in.Chunk();
        if (Peer* peer = peerAt(op)) peer->SendRaw(repeated(op, chunk));
        break;
      }
      case 2: {
        Settle(peers);
        const unsigned hold = op >> 5;
        if (hold == 1) {
          releaseHold();
        } else if (hold >= 2 && heldFor < kScriptHeld) {
          PinHold(kScriptHolds[(hold - 2) % 3], hold >= 5);
          if (!heldSince) heldSince = Clock::now();
        }
        Advance(in.Byte());
        break;
      }
      case 3:
        Settle(peers);
        gate_.Shut();
        break;
      case 4:
        Settle(peers);
        if ((op >> 5) != 0 && waited < kScriptWait) {
          const auto wait = std::min(kScriptWait - waited, std::chrono::milliseconds(50) * (op >> 5));
          std::this_thread::sleep_for(wait);
          waited += wait;
          Settle(peers);
        }
        gate_.Step();
        break;
      case 5:
        if (Peer* peer = peerAt(op)) peer->EndSending();
        break;
      case 6:
        if (Peer* peer = peerAt(op)) peer->Abort();
        break;
      default:
        Settle(peers);
        if (Peer* peer = peerAt(op)) peer->ReadAvailable();
        break;
    }
  }
  releaseHold();
  gate_.Open();
  std::size_t framesSent = 0;
  for (auto& peer : peers) {
    if (peer) done.push_back(std::move(peer));
  }
  for (const auto& peer : done) {
    peer->Finish(kAnswerTimeout, LoopState());
    framesSent += peer->FramesSent();
  }
  // A connection the script closed at once may be seen closed, and its user logged out, after
  // the server has answered requests that the bystanders sent later: only once the room is
  // back is all that the input made for them queued before the answers.
  CheckRoomIsBack();
  SyncBystanders(framesSent + connections);
  // The bystanders' requests of the next inputs stay under the limits.
  Advance(60);
}

void LiveServer::CheckRoomIsBack() {
  std::set<std::uint32_t> expected;
  for (const auto& bystander : bystanders_) {
    expected.insert(static_cast<std::uint32_t>(bystander->userId));
  }
  const Clock::time_point deadline = Clock::now() + kAnswerTimeout;
  for (;;) {
    std::set<std::uint32_t> users;
    std::int32_t active = 0;
    OnLoop([&] {
      for (const std::uint32_t id : account_.UserIds()) users.insert(id);
      users.erase(senderUser_);
      active = server_.CountActive();
    });
    if (users == expected && active == static_cast<std::int32_t>(bystanders_.size())) return;
    if (Clock::now() > deadline) {
      throw CheckFailure("the input's connections are gone, but the room holds " +
                         std::to_string(users.size()) + " users and " + std::to_string(active) +
                         " open sessions, not the " + std::to_string(expected.size()) +
                         " bystanders alone; " + LoopState());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void LiveServer::SyncBystanders(std::size_t maxFrames) {
  for (const auto& bystander : bystanders_) {
    try {
      bystander->connection.Send(client::UserDataRequest(bystander->userId, 0));
    } catch (const client::ConnectionClosed&) {
      throw CheckFailure("a bystander's connection was closed by the server");
    }
  }
  for (const auto& bystander : bystanders_) {
    std::size_t frames = 0;
    // The codes of the frames counted, for a report.
    std::string codes;
    for (;;) {
      std::optional<protocol::Command> command;
      try {
        command = bystander->connection.Receive(kAnswerTimeout);
      } catch (const client::ConnectionClosed&) {
        throw CheckFailure("a bystander's connection was closed by the server");
      } catch (const client::ProtocolError& error) {
        throw CheckFailure(std::string("a bystander got an undecodable frame: ") + error.what());
      }
      if (!command) {
        throw CheckFailure("a bystander's request got no answer within " +
                           std::to_string(kAnswerTimeout.count()) + " s; " + LoopState());
      }
      CheckServerCommand(*command, "a bystander");
      if (command->header() == protocol::kUserData &&
          client::ParseUserData(*command).userId == bystander->userId) {
        break;
      }
      ++frames;
      codes += (codes.empty() ? "" : ", ") + std::to_string(command->header());
      Check(frames <= maxFrames, "a bystander (user " + std::to_string(bystander->userId) +
                                     ") got more than " + std::to_string(maxFrames) +
                                     " frames for what the input's connections sent: " + codes);
    }
  }
}

}  // namespace vlm::fuzz
