#include "fuzz/live_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <sstream>

#include "client/commands.hpp"
#include "client/errors.hpp"
#include "client/login.hpp"
#include "fuzz/fuzz_check.hpp"
#include "network/session.hpp"
#include "protocol/commands.hpp"
#include "protocol/frame_codec.hpp"

namespace vlm::fuzz {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Limits no input can reach, so what is tested is what the server does with a command, not
// the filter; capacity for every connection the harness opens.
const char kConfigJson[] =
    R"({"port":0,"capacity":1000,"receive_limit_1":2147483647,"receive_limit_2":2147483647})";
// A server that answers nothing within this long has stalled (a machine busy with other
// fuzzers and test runs may hold an answer up for seconds, never for this long).
constexpr seconds kAnswerTimeout(30);

config::Config HarnessConfig() {
  std::istringstream json(kConfigJson);
  return config::Config::Parse(json);
}

// Every frame a server sends must parse with the client library's reader for its code.
void CheckServerCommand(const protocol::Command& command) {
  switch (command.header()) {
    case protocol::kEncryptionStarted:
    case protocol::kLoginRejected:
    case protocol::kConnectionAccepted:
    case protocol::kConnectionRefused:
      break;
    case protocol::kLoginAccepted:
      client::ParseLoginAccepted(command);
      break;
    case protocol::kUserStateNotice:
      client::ParseUserStateNotice(command);
      break;
    case protocol::kUserData:
      client::ParseUserData(command);
      break;
    case protocol::kUserRevision:
      client::ParseUserRevision(command);
      break;
    case protocol::kErrorNotice:
      client::ParseErrorNotice(command);
      break;
    case protocol::kStageInfo:
      client::ParseStageInfo(command);
      break;
    case protocol::kJsonMessageDelivery:
      client::ParseJsonMessageDelivery(command);
      break;
    default:
      throw CheckFailure("the server sent code " + std::to_string(command.header()) +
                         ", which no server sends");
  }
}

void CheckedParse(const protocol::Command& command, const char* who) {
  try {
    CheckServerCommand(command);
  } catch (const client::ProtocolError& error) {
    throw CheckFailure(std::string(who) + " got a frame the client cannot read: " + error.what());
  }
}

void WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    // The server may close first (a frame it refuses); what it sent until then is still read.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Reads and drops bytes until the server closes, for a stream the harness can no longer decode.
void DrainToEnd(int fd) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
  }
}

}  // namespace

const client::ClientKey& FuzzClientKey() {
  static const client::ClientKey key =
      client::ClientKey::FromPemFile(VLM_SOURCE_DIR "/fuzz/fuzz_client_key.pem");
  return key;
}

LiveServer& LiveServer::Instance() {
  static LiveServer server;
  return server;
}

LiveServer::LiveServer()
    : config_(HarnessConfig()),
      server_(config_, logging::SystemSeconds, boost::asio::ip::address_v4::loopback()),
      dispatcher_(server_, account_, signer_),
      key_(FuzzClientKey()) {
  auto handler = std::make_shared<protocol::CommandHandler>(dispatcher_);
  loop_ = std::thread([this, handler] { server_.Start(handler); });
  for (int i = 0; i < 2; ++i) {
    auto bystander = std::make_unique<Bystander>();
    bystander->connection.Connect("127.0.0.1", server_.Port(), seconds(10));
    // The harness's server has no receive limit to stay under.
    bystander->connection.SetSendRateLimit(0);
    bystander->userId = client::LogIn(bystander->connection, key_).userId;
    bystanders_.push_back(std::move(bystander));
  }
  OnLoop([this] { NewSenderUser(); });
  // The bystanders' own logins are not part of any input.
  SyncBystanders(1000);
}

LiveServer::~LiveServer() {
  server_.Stop();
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
         " ms";
}

void LiveServer::NewSenderUser() {
  senderUser_ = account_.Register("");
  account_.SetOnline(senderUser_);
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
  client::Connection attacker;
  attacker.Connect("127.0.0.1", server_.Port(), seconds(10));
  const int fd = attacker.NativeHandle();
  WriteAll(fd, bytes);
  ::shutdown(fd, SHUT_WR);

  bool first = true;
  bool keyed = false;
  std::size_t received = 0;
  for (;;) {
    std::optional<protocol::Command> command;
    try {
      command = attacker.Receive(kAnswerTimeout);
    } catch (const client::ConnectionClosed&) {
      break;
    } catch (const client::ProtocolError& error) {
      // Encrypted under a key the harness cannot know (sealed to another key, or the key
      // material itself sent encrypted): the rest of the stream is only drained. With the key
      // known, an undecodable frame is the server's fault.
      Check(!keyed, std::string("the server sent an undecodable frame: ") + error.what());
      DrainToEnd(fd);
      break;
    }
    if (!command) {
      throw CheckFailure("the server neither answered nor closed the connection within " +
                         std::to_string(kAnswerTimeout.count()) + " s, after " +
                         std::to_string(received) + " frames" +
                         (keyed ? " (session key known); " : "; ") + LoopState());
    }
    ++received;
    if (first) {
      Check(command->header() == protocol::kConnectionAccepted,
            "the first frame to a new connection is not ConnectionAccepted");
      first = false;
    }
    CheckedParse(*command, "the sending connection");
    if (command->header() == protocol::kLoginAccepted && !keyed) {
      try {
        const client::KeyMaterial material =
            key_.OpenKeyMaterial(client::ParseLoginAccepted(*command).sealed);
        attacker.SetSessionKey(material.key, material.iv);
        keyed = true;
      } catch (const std::runtime_error&) {
        // Sealed to a key the input chose; the frames stay readable until encryption starts.
      }
    }
  }
  // Each frame the connection sent is one command: at most one frame to each bystander for
  // it, and one more for the closure.
  const std::size_t frames =
      static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), protocol::kDelimiter));
  SyncBystanders(frames + 1);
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
      CheckedParse(*command, "a bystander");
      if (command->header() == protocol::kUserData &&
          client::ParseUserData(*command).userId == bystander->userId) {
        break;
      }
      ++frames;
      Check(frames <= maxFrames, "a bystander got more than " + std::to_string(maxFrames) +
                                     " frames for what one connection sent");
    }
  }
}

}  // namespace vlm::fuzz
