#pragma once
// The whole server in-process on 127.0.0.1 (a free port, the real dispatcher, limits raised so
// that tests are not throttled), test clients over real TCP with real keys, a UDP probe for
// test packets; the log is read through test_support::LogTail.
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

#include "account/account.hpp"
#include "client/client.hpp"
#include "config/config.hpp"
#include "crypto/signer.hpp"
#include "logging/logger.hpp"
#include "network/server.hpp"
#include "protocol/commands.hpp"
#include "protocol/encoding.hpp"
#include "protocol/frame_codec.hpp"
#include "server/command_dispatcher.hpp"
#include "server/signer_pool.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/log_tail.hpp"

namespace vlm::e2e {

using namespace std::chrono_literals;

// 2013-05-01T09:30:00 UTC: what the dispatcher's clock reads unless a test sets it.
constexpr std::int64_t kFixedNow = 1367400600;
constexpr auto kAnswerTimeout = 5s;

using test_support::SpacedHex;

// Making the server key is slow; one per test process is enough.
inline const crypto::Signer& SharedSigner() {
  static const crypto::Signer signer;
  return signer;
}

// Client keys, made on first use and kept for the rest of the process.
inline const client::ClientKey& Key(std::size_t index) {
  static std::vector<std::unique_ptr<client::ClientKey>> keys;
  while (keys.size() <= index) {
    keys.push_back(std::make_unique<client::ClientKey>(client::ClientKey::Generate(1024)));
  }
  return *keys[index];
}

inline config::Config TestConfig(std::uint16_t port, const std::string& stage) {
  std::istringstream json("{\"port\": " + std::to_string(port) + ", \"stage\": \"" + stage +
                          "\", \"capacity\": 50, \"receive_limit_1\": 100000000,"
                          " \"receive_limit_2\": 200000000}");
  return config::Config::Parse(json);
}

using test_support::LogTail;

// The server with the real dispatcher, its event loop on a thread of its own, and signers for
// Register as the server has them.
class ServerHarness {
 public:
  // `prepare` runs on the account store before the event loop starts.
  explicit ServerHarness(const std::function<void(account::Account&)>& prepare = {},
                         const std::string& stage = "stage:test")
      : config_(TestConfig(0, stage)),
        // Port 0: the system picks a free one for TCP, and UDP takes the same number.
        server_(std::make_unique<network::Server>(config_, logging::SystemSeconds,
                                                  boost::asio::ip::address_v4::loopback())),
        now_(kFixedNow) {
    if (prepare) prepare(account_);
    auto handler = std::make_shared<protocol::CommandHandler>(server::CommandDispatcher(
        *server_, account_, SharedSigner(), [this] { return now_.load(); }, &signers_.Queue()));
    done_ = std::async(std::launch::async, [this, handler] { server_->Start(handler); });
  }

  ~ServerHarness() {
    // Stop is safe from any thread; repeat it in case the loop was not yet running.
    do {
      server_->Stop();
    } while (done_.wait_for(100ms) != std::future_status::ready);
  }

  std::uint16_t Port() const { return server_->Port(); }
  const config::Config& Configuration() const { return config_; }
  void SetNow(std::int64_t seconds) { now_ = seconds; }

 private:
  config::Config config_;
  account::Account account_;
  std::unique_ptr<network::Server> server_;
  // Joined before the server goes.
  server::SignerPool signers_{server::SignerPool::Shape{2, 0}};
  std::atomic<std::int64_t> now_;
  std::future<void> done_;
};

// A UDP socket on 127.0.0.1 where a client receives the server's test packets.
class UdpProbe {
 public:
  UdpProbe() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot bind a UDP socket");
    }
    port_ = ntohs(address.sin_port);
  }
  ~UdpProbe() { ::close(fd_); }
  UdpProbe(const UdpProbe&) = delete;
  UdpProbe& operator=(const UdpProbe&) = delete;

  std::uint16_t Port() const { return port_; }

  std::optional<std::string> Receive(std::chrono::milliseconds timeout) {
    pollfd descriptor{fd_, POLLIN, 0};
    if (::poll(&descriptor, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

struct WireFrame {
  std::int32_t code;
  bool encrypted;
};

// One client over real TCP. Every expectation is strict: the next command must be the one
// expected, so anything unexpected the server sent shows up as a failure.
class TestClient {
 public:
  // The first command is the admission's answer: ConnectionAccepted, or ConnectionRefused.
  explicit TestClient(std::uint16_t port, std::int32_t admission = protocol::kConnectionAccepted) {
    connection_.SetSendRateLimit(0);
    connection_.SetFrameObserver(
        [this](client::Direction direction, const protocol::Command& command,
               const std::string& wire) {
          const bool encrypted =
              !wire.empty() && static_cast<unsigned char>(wire[0]) == protocol::kEncryptedMarker;
          (direction == client::Direction::kReceived ? received_ : sent_)
              .push_back({command.header(), encrypted});
        });
    connection_.Connect("127.0.0.1", port, kAnswerTimeout);
    Expect(admission);
  }

  client::Connection& Connection() { return connection_; }
  const std::vector<WireFrame>& Received() const { return received_; }
  const std::vector<WireFrame>& Sent() const { return sent_; }
  std::int32_t UserId() const { return userId_; }

  void Send(const protocol::Command& command) { connection_.Send(command); }
  void SendRaw(std::int32_t code, const std::string& payload) {
    connection_.Send(protocol::Command(code, payload));
  }

  protocol::Command Expect(std::int32_t code) {
    std::optional<protocol::Command> command = connection_.Receive(kAnswerTimeout);
    if (!command) {
      throw std::runtime_error("expected " + client::CommandName(code) + ", nothing arrived");
    }
    if (command->header() != code) {
      throw std::runtime_error("expected " + client::CommandName(code) + ", got " +
                               client::CommandName(command->header()) + " [" +
                               SpacedHex(command->body()) + "]");
    }
    return *command;
  }

  // A round trip that changes nothing: Login with an unsupported version is answered with
  // ErrorNotice alone. Whatever the server sent us before handling it arrives first, so this
  // proves that nothing else was sent.
  void Sync() {
    Send(client::Login("", 3, 0));
    const protocol::Command notice = Expect(protocol::kErrorNotice);
    if (client::ParseErrorNotice(notice) != protocol::kErrorUnsupportedVersion) {
      throw std::runtime_error("unexpected ErrorNotice code");
    }
  }

  // Login, Register, StartEncryption, as a game client does it.
  std::int32_t LogIn(const client::ClientKey& key, std::uint16_t udpPort = 0) {
    Send(client::Login(key.PublicKeyDer(), 2, udpPort));
    Expect(protocol::kLoginRejected);
    Send(client::Register(key.PublicKeyDer()));
    const client::LoginAcceptedPayload accepted =
        client::ParseLoginAccepted(Expect(protocol::kLoginAccepted));
    const client::KeyMaterial material = key.OpenKeyMaterial(accepted.sealed);
    connection_.SetSessionKey(material.key, material.iv);
    connection_.SetEncryptOutgoing(true);
    Send(client::StartEncryption());
    Expect(protocol::kStageInfo);
    Expect(protocol::kEncryptionStarted);
    userId_ = accepted.userId;
    return userId_;
  }

  client::UserRevisionPayload ExpectRevision() {
    return client::ParseUserRevision(Expect(protocol::kUserRevision));
  }

  std::string UserData(std::int32_t user, std::uint32_t known) {
    Send(client::UserDataRequest(user, known));
    return Expect(protocol::kUserData).body();
  }

  void Close() { connection_.Close(); }

 private:
  client::Connection connection_;
  std::vector<WireFrame> received_;
  std::vector<WireFrame> sent_;
  std::int32_t userId_ = 0;
};

// A fresh server with alice logged in as user 1 and bob as user 2, both connected before
// either logs in.
class TwoUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(alice.LogIn(Key(0)), 1);
    ASSERT_EQ(bob.LogIn(Key(1)), 2);
  }

  ServerHarness harness;
  TestClient alice{harness.Port()};
  TestClient bob{harness.Port()};
};

template <typename Param>
class TwoUsersWith : public TwoUsers, public ::testing::WithParamInterface<Param> {};

}  // namespace vlm::e2e
