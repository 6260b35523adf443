#pragma once
// The C interface against the real server: vlm-server in a scratch directory on a free loopback
// port, and a client that polls as a game would and keeps copies of what it saw.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/free_port.hpp"
#include "tests/support/server_process.hpp"
#include "vlm/client.h"

namespace vlm::client::sdk {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kEventTimeout = 10s;

// Limits far above what the tests send, or the server's defaults.
constexpr const char* kHighLimits = "\"receive_limit_1\": 100000000, \"receive_limit_2\": 200000000";
constexpr const char* kDefaultLimits = "\"receive_limit_1\": 60, \"receive_limit_2\": 100";

inline std::string ServerConfig(std::uint16_t port, const std::string& limits, int capacity) {
  return "{\"port\": " + std::to_string(port) +
         ", \"server_name\": \"sdk test\", \"stage\": \"stage:sdk\", \"capacity\": " +
         std::to_string(capacity) + ", " + limits + "}";
}

class Server {
 public:
  explicit Server(const std::string& limits = kHighLimits, int capacity = 50) {
    // A free port can be taken (by another test's outgoing connection, say) before the server
    // binds it; the server then exits at once, and another port is tried.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = test_support::FreePort();
      process_ = std::make_unique<test_support::ServerProcess>(ServerConfig(port_, limits, capacity));
      if (process_->WaitReady(port_, 10s)) return;
      if (!process_->WaitExit(0ms)) break;
    }
    throw std::runtime_error("vlm-server did not start");
  }
  std::uint16_t Port() const { return port_; }
  test_support::ServerProcess& Process() { return *process_; }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<test_support::ServerProcess> process_;
};

// One key for the whole test process: making keys is slow, and the server lets keys repeat.
inline const vlm_key* SharedKey() {
  static vlm_key* key = [] {
    vlm_key* made = nullptr;
    if (vlm_key_generate(1024, &made) != VLM_OK) throw std::runtime_error(vlm_last_error());
    return made;
  }();
  return key;
}

// An event with its texts copied out of the handle.
struct Seen {
  int type = 0;
  std::int32_t userId = 0;
  int reason = 0;
  std::uint32_t changed = 0;
  vlm_state state{};
  std::string text;
  std::string time;
  std::int32_t user = 0;
  std::string name;
  std::string trip;
  std::string userText;
  std::string address;
  std::uint16_t udpPort = 0;
  bool self = false;
  bool online = false;

  explicit Seen(const vlm_event& event)
      : type(event.type),
        userId(event.user_id),
        reason(event.reason),
        changed(event.changed),
        state(event.state),
        text(event.text, event.text_length),
        time(event.time, event.time_length),
        user(event.user.id),
        name(event.user.name, event.user.name_length),
        trip(event.user.trip, event.user.trip_length),
        userText(event.user.user_text, event.user.user_text_length),
        address(event.user.address, event.user.address_length),
        udpPort(event.user.udp_port),
        self(event.user.is_self != 0),
        online(event.user.online != 0) {}
};

class Client {
 public:
  Client() {
    if (vlm_client_create(&client_) != VLM_OK) throw std::runtime_error(vlm_last_error());
  }
  ~Client() { vlm_client_free(client_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  vlm_client* get() { return client_; }
  std::string Error() const { return vlm_client_error(client_); }

  // Connects, logs in and waits until logged in; the events seen on the way are kept.
  void LogIn(std::uint16_t port, const std::string& name, bool encrypt = true,
             const char* trip = nullptr, const char* userText = nullptr) {
    ASSERT_EQ(vlm_client_connect(client_, "127.0.0.1", port, encrypt ? VLM_CONNECT_ENCRYPT : 0),
              VLM_OK)
        << Error();
    ASSERT_EQ(vlm_client_login(client_, SharedKey(), name.c_str(), trip, userText), VLM_OK)
        << Error();
    ASSERT_TRUE(WaitFor(VLM_EVENT_LOGGED_IN)) << Error();
  }

  // Polls until an event satisfies match (it is returned) or timeout passes.
  std::optional<Seen> WaitFor(const std::function<bool(const Seen&)>& match,
                              std::chrono::milliseconds timeout = kEventTimeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (std::size_t i = checked_; i < seen_.size(); ++i) {
      checked_ = i + 1;
      if (match(seen_[i])) return seen_[i];
    }
    while (Clock::now() < deadline) {
      PollOnce(20);
      for (std::size_t i = checked_; i < seen_.size(); ++i) {
        checked_ = i + 1;
        if (match(seen_[i])) return seen_[i];
      }
    }
    return std::nullopt;
  }
  std::optional<Seen> WaitFor(int type, std::chrono::milliseconds timeout = kEventTimeout) {
    return WaitFor([type](const Seen& event) { return event.type == type; }, timeout);
  }

  // One poll as a game's frame makes it; returns how many events it brought.
  int PollOnce(int timeoutMs, std::size_t max = 64) {
    std::vector<vlm_event> events(max);
    const int n = vlm_client_poll(client_, timeoutMs, events.data(), events.size());
    EXPECT_GE(n, 0) << Error();
    for (int i = 0; i < n; ++i) seen_.emplace_back(events[static_cast<std::size_t>(i)]);
    return n;
  }

  const std::vector<Seen>& SeenEvents() const { return seen_; }
  // Forgets what has been matched, so that a later WaitFor looks only at what follows.
  void Skip() { checked_ = seen_.size(); }

 private:
  vlm_client* client_ = nullptr;
  std::vector<Seen> seen_;
  std::size_t checked_ = 0;
};

}  // namespace vlm::client::sdk
