#pragma once
// Helpers for the transport tests: an event loop on a thread, a plain POSIX peer socket and a
// command recorder.
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "logging/logger.hpp"
#include "network/event_loop.hpp"
#include "network/server.hpp"
#include "network/session.hpp"
#include "protocol/command.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/log_tail.hpp"

namespace vlm::transport_test {

using namespace std::chrono_literals;
constexpr auto kTimeout = 5s;

using test_support::LogTail;

// A settable clock for the traffic counters.
class TestClock {
 public:
  explicit TestClock(std::int64_t now = 1'000'000) : now_(std::make_shared<std::atomic<std::int64_t>>(now)) {}
  logging::SecondsClock Clock() const {
    auto now = now_;
    return [now] { return now->load(); };
  }
  void Set(std::int64_t seconds) { now_->store(seconds); }
  std::int64_t Now() const { return now_->load(); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> now_;
};

// Runs f on the thread that runs io and waits for its result.
template <typename F>
auto RunOn(boost::asio::io_context& io, F f) -> decltype(f()) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  boost::asio::post(io, [&task] { task(); });
  if (result.wait_for(kTimeout) != std::future_status::ready) {
    throw std::runtime_error("the event loop did not run the task in time");
  }
  return result.get();
}

// Waits until pred (run on the event loop) holds.
template <typename Pred>
bool WaitOn(boost::asio::io_context& io, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (!RunOn(io, pred)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An io_context run by its own thread, in the server's rounds, until the object goes.
class EventLoop {
 public:
  EventLoop()
      : work_(boost::asio::make_work_guard(io_)), thread_([this] { network::RunEventLoop(io_); }) {}
  ~EventLoop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::io_context& Io() { return io_; }
  template <typename F>
  auto Run(F f) {
    return RunOn(io_, std::move(f));
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// One client connection through plain POSIX calls, every wait bounded.
class Peer {
 public:
  Peer() = default;
  explicit Peer(std::uint16_t port) { Connect(port); }
  // From `local`, a loopback address such as 127.0.0.2.
  Peer(std::uint16_t port, const char* local) { Connect(port, 0, local); }
  ~Peer() { Close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void Connect(std::uint16_t port, int receiveBuffer = 0, const char* local = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    if (local != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, local, &from.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        throw std::runtime_error(std::string("bind failed: ") + std::strerror(errno));
      }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
    }
  }

  int Fd() const { return fd_; }

  void Write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
  }

  // Writes what the peer takes; false once the connection is gone.
  bool TryWrite(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next frame without its delimiter, or nothing when none arrives in time or the
  // connection ends first.
  std::optional<std::string> ReadFrame(std::chrono::milliseconds timeout = kTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto delimiter = pending_.find('\x7E');
      if (delimiter != std::string::npos) {
        std::string frame = pending_.substr(0, delimiter);
        pending_.erase(0, delimiter + 1);
        return frame;
      }
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  // True when the server ends the connection in time; bytes still arriving are collected.
  bool WaitClosed() {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (Fill(deadline)) {
    }
    return closed_;
  }

  const std::string& Pending() const { return pending_; }

  // Reset instead of an orderly close.
  void Abort() {
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    Close();
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // One receive; false on timeout or end of the connection.
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    if (closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
  bool closed_ = false;
};

// What a handler received: code, body and the session it came from.
struct Received {
  std::int32_t code;
  std::string body;
  std::weak_ptr<network::Session> session;
  bool closure;
};

// A command handler that records every command; waits are bounded.
class Recorder {
 public:
  // The handler to install; `also` runs for every command after it was recorded.
  std::shared_ptr<protocol::CommandHandler> Handler(
      std::function<void(const protocol::Command&)> also = {}) {
    return std::make_shared<protocol::CommandHandler>([this, also](protocol::Command command) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(
            {command.header(), command.body(), command.session(), command.IsClosure()});
      }
      changed_.notify_all();
      if (also) also(command);
    });
  }

  bool WaitCount(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kTimeout, [&] { return received_.size() >= n; });
  }

  // Waits for the first command with this code and returns it.
  std::optional<Received> WaitCode(std::int32_t code) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Received> found;
    changed_.wait_for(lock, kTimeout, [&] {
      for (const auto& r : received_) {
        if (r.code == code) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<Received> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

  std::size_t CountCode(std::int32_t code) {
    std::size_t n = 0;
    for (const auto& r : All()) n += r.code == code ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
};

inline config::Config ConfigFromJson(const std::string& json) {
  std::istringstream in(json);
  return config::Config::Parse(in);
}

// A server on 127.0.0.1 with a free port and a recording handler, its loop on its own thread,
// stopped before anything it calls goes away.
class RunningServer {
 public:
  explicit RunningServer(const std::string& configJson, TestClock clock = TestClock())
      : clock_(clock),
        server_(ConfigFromJson(configJson), clock_.Clock(), boost::asio::ip::address_v4::loopback()) {}

  ~RunningServer() {
    if (thread_.joinable()) {
      server_.Stop();
      thread_.join();
    }
  }

  // `also` runs on the loop for every command, after it was recorded.
  void Start(std::function<void(const protocol::Command&)> also = {}) {
    std::promise<void> started;
    auto ready = started.get_future();
    boost::asio::post(server_.IoContext(), [&started] { started.set_value(); });
    done_ = finished_.get_future();
    thread_ = std::thread([this, handler = recorder_.Handler(std::move(also))] {
      try {
        server_.Start(handler);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "Server::Start raised: " << e.what();
      }
      finished_.set_value();
    });
    if (ready.wait_for(kTimeout) != std::future_status::ready) {
      throw std::runtime_error("server loop did not start");
    }
  }

  // Stops the loop from this thread; false if Server::Start did not return in time.
  bool StopAndJoin() {
    server_.Stop();
    return Join();
  }

  bool Join() {
    if (done_.wait_for(kTimeout) != std::future_status::ready) return false;
    thread_.join();
    return true;
  }

  Recorder& Recorded() { return recorder_; }
  network::Server& Server() { return server_; }
  std::uint16_t Port() const { return server_.Port(); }
  TestClock& Clock() { return clock_; }

  template <typename F>
  auto Run(F f) {
    return RunOn(server_.IoContext(), std::move(f));
  }

 private:
  TestClock clock_;
  Recorder recorder_;
  network::Server server_;
  std::promise<void> finished_;
  std::future<void> done_;
  std::thread thread_;
};

using test_support::Hex;

}  // namespace vlm::transport_test
