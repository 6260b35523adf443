// Logins from one address that loops them must not hold up another address's login: the whole
// server in-process with two signers, clients on sockets bound to loopback addresses of their
// own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crypto/session_cipher.hpp"
#include "tests/e2e/e2e_support.hpp"

namespace vlm::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// One connection over a plain socket from `local`, a loopback address.
class RawClient {
 public:
  RawClient(const char* local, std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, local, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      Close();
      throw std::runtime_error(std::string("cannot connect from ") + local);
    }
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Write(const std::string& bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("send failed");
    }
  }

  // Reads frames until one with the code arrives (others, such as the revisions of users
  // leaving, are skipped); raises if the connection ends or nothing comes in time.
  void Await(std::int32_t code) {
    const Clock::time_point deadline = Clock::now() + kAnswerTimeout;
    for (;;) {
      for (std::size_t end; (end = pending_.find(protocol::kDelimiter)) != std::string::npos;) {
        const std::string frame = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (protocol::DecodeFrame(frame, Cipher()).header() == code) return;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd descriptor{fd_, POLLIN, 0};
      char buffer[4096];
      if (left.count() <= 0 || ::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) {
        throw std::runtime_error("no answer in time");
      }
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) throw std::runtime_error("connection ended");
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  // Frames before the key exchange are never encrypted; decoding wants a cipher all the same.
  static crypto::SessionCipher& Cipher() {
    thread_local crypto::SessionCipher cipher;
    return cipher;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_;
  std::string pending_;
};

const std::string& RegisterFrame() {
  static const std::string frame = protocol::EscapeFrame(protocol::PreparePayload(client::Register("")));
  return frame;
}

// Connects, registers without a key and returns how long the answer took.
Clock::duration LogInOnce(const char* local, std::uint16_t port) {
  RawClient client(local, port);
  client.Await(protocol::kConnectionAccepted);
  const Clock::time_point start = Clock::now();
  client.Write(RegisterFrame());
  client.Await(protocol::kLoginAccepted);
  return Clock::now() - start;
}

Clock::duration Median(std::vector<Clock::duration> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Both addresses' logins are timed over the same stretch, under the same load of the machine,
// so the comparison holds on a busy machine too: taking turns, the other address waits for
// the first signature under way to end, a fraction of what the looping address's own logins
// wait, each behind the others of its address; first come first served, both wait alike.
TEST(LoginFairness, AnAddressLoopingLoginsDoesNotHoldUpAnotherOnes) {
  ServerHarness harness;
  const std::uint16_t port = harness.Port();
  constexpr int kLoopers = 16;
  constexpr int kSamples = 15;
  std::atomic<bool> stop{false};
  std::atomic<bool> timing{false};
  std::atomic<int> loops{0};
  std::mutex mutex;
  std::vector<Clock::duration> looped;
  std::vector<std::thread> loopers;
  for (int i = 0; i < kLoopers; ++i) {
    loopers.emplace_back([&] {
      const Clock::time_point end = Clock::now() + 20s;
      while (!stop && Clock::now() < end) {
        try {
          const Clock::duration time = LogInOnce("127.0.0.2", port);
          ++loops;
          if (timing) {
            std::lock_guard<std::mutex> lock(mutex);
            looped.push_back(time);
          }
        } catch (const std::exception&) {
          return;
        }
      }
    });
  }
  const Clock::time_point warm = Clock::now() + 5s;
  while (loops < 2 * kLoopers && Clock::now() < warm) std::this_thread::sleep_for(1ms);
  timing = true;
  std::vector<Clock::duration> other;
  for (int i = 0; i < kSamples; ++i) other.push_back(LogInOnce("127.0.0.3", port));
  timing = false;
  stop = true;
  for (std::thread& looper : loopers) looper.join();

  ASSERT_GE(looped.size(), static_cast<std::size_t>(kSamples)) << "the looping address stalled";
  const Clock::duration others = Median(other);
  const Clock::duration looping = Median(looped);
  const auto us = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  };
  EXPECT_LE(2 * others, looping) << "the other address's login took " << us(others)
                                 << " us, the looping address's " << us(looping) << " us";
}

}  // namespace
}  // namespace vlm::e2e
