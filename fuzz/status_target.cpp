// The UDP status handler of a running server against hostile datagrams from several sources,
// with the answer rate of its configuration on a clock that the input moves: every answer is
// exactly the status record and goes to a source that asked, no source gets more answers than
// it sent queries nor more than its burst and the rate over the time that passed, and the
// server still answers a query after whatever came before it.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/address_v4.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/fuzz_targets.hpp"
#include "fuzz/memory_watch.hpp"
#include "logging/logger.hpp"
#include "network/server.hpp"
#include "protocol/commands.hpp"
#include "server/status_record.hpp"

namespace vlm::fuzz {
namespace {

// Sources at addresses of their own (the whole of 127/8 is loopback).
constexpr int kSources = 4;
constexpr int kAnswerTimeoutMs = 30000;
constexpr int kRetryMs = 1000;

class UdpSocket {
 public:
  // Bound to 127.0.0.<address> for a small number, else to that IPv4 address itself.
  explicit UdpSocket(std::uint32_t address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address < 256 ? 0x7F000000u | address : address);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
    }
  }
  ~UdpSocket() { ::close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  void SendTo(std::uint16_t port, const std::string& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
  }
  // The next datagram within timeoutMs, or false.
  bool Receive(std::string& out, int timeoutMs) const {
    pollfd descriptor{fd_, POLLIN, 0};
    if (::poll(&descriptor, 1, timeoutMs) <= 0) return false;
    std::array<char, 65536> buffer;
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) return false;
    out.assign(buffer.data(), static_cast<std::size_t>(n));
    return true;
  }

 private:
  int fd_ = -1;
};

// What the answer rate's clock reads: a start and what the harness has moved it on since.
class RateClock {
 public:
  std::chrono::steady_clock::time_point Now() const {
    return start_ + std::chrono::microseconds(micros_.load());
  }
  void Advance(std::chrono::microseconds by) { micros_ += by.count(); }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> micros_{0};
};

config::Config StatusConfig() {
  std::istringstream json(R"({"port":0,"server_name":"fuzz \"status\"","stage":"stage:\u00e9"})");
  return config::Config::Parse(json);
}

class StatusServer {
 public:
  static StatusServer& Instance() {
    static StatusServer server;
    return server;
  }
  // At exit, where a line of the main thread would use what exit has destroyed already: the
  // loop stops without the line Stop writes.
  ~StatusServer() {
    server_.IoContext().stop();
    loop_.join();
  }

  std::uint16_t Port() const { return server_.Port(); }
  const config::Config& Config() const { return config_; }
  const UdpSocket& Source(int i) const { return *sources_[i]; }
  RateClock& Clock() { return clock_; }

 private:
  StatusServer()
      : config_(StatusConfig()),
        server_(config_, logging::SystemSeconds, boost::asio::ip::address_v4::loopback()) {
    // Made first, the logger outlives this object and the loop's last lines.
    logging::Logger::Instance();
    server::AnswerStatusQueries(server_, [this] { return clock_.Now(); });
    for (int i = 0; i < kSources; ++i) {
      sources_[i] = std::make_unique<UdpSocket>(2 + i);
    }
    auto handler = std::make_shared<protocol::CommandHandler>([](protocol::Command) {});
    loop_ = std::thread([this, handler] { server_.Start(handler); });
  }

  config::Config config_;
  RateClock clock_;
  network::Server server_;
  std::array<std::unique_ptr<UdpSocket>, kSources> sources_;
  std::thread loop_;
};

}  // namespace

// Records of a source byte and a two-byte big-endian number: with bit 7 of the source byte
// clear, its low two bits name the source and the number is the length of the datagram that
// follows (it may be longer than the server's buffer); with bit 7 set, the clock moves on by
// that many milliseconds.
void FuzzStatus(const std::string& input) {
  StatusServer& server = StatusServer::Instance();
  MemoryWatch watch;
  const config::Config& config = server.Config();
  const std::string record = server::StatusRecord(config, 0);
  // Since the process began: an answer may come after the round that waited for it.
  static std::array<long, kSources> allQueries{};
  static std::array<long, kSources> allAnswers{};
  // This input's, and the seconds its clock moved: within them a source may get its burst and
  // what the rate adds, and the answers of the last round before, which may come late.
  constexpr int kDatagramsPerRound = 8;
  std::array<long, kSources> answers{};
  double moved = 0;
  // Each round asks from an address of its own (127.1.0.0/16 in turn), which the rate always
  // answers; the table of sources forgets the oldest, which these are.
  static std::uint32_t nextSync = 0;
  std::string answer;
  // The server answers in the order it receives, so once the harness has its answer the
  // sources have theirs (but for what the kernel delivers a moment later); a round every few
  // datagrams keeps the server's socket buffer from dropping what comes next.
  const auto round = [&] {
    nextSync = nextSync % 0xFFFE + 1;
    const UdpSocket sync(0x7F010000u | nextSync);
    // UDP may drop a datagram where a socket buffer is full: the query is asked again.
    bool answered = false;
    for (int waited = 0; !answered && waited < kAnswerTimeoutMs; waited += kRetryMs) {
      sync.SendTo(server.Port(), std::string(1, static_cast<char>(protocol::kStatusQuery)));
      answered = sync.Receive(answer, kRetryMs);
    }
    Check(answered, "a status query got no answer within " +
                        std::to_string(kAnswerTimeoutMs / 1000) + " s");
    Check(answer == record, "the answer to a status query is not the status record: " + answer);
    for (int i = 0; i < kSources; ++i) {
      while (server.Source(i).Receive(answer, 0)) {
        Check(answer == record, "a source got an answer that is not the status record: " + answer);
        ++answers[i];
        ++allAnswers[i];
      }
      Check(allAnswers[i] <= allQueries[i], "a source got " + std::to_string(allAnswers[i]) +
                                                " answers for " + std::to_string(allQueries[i]) +
                                                " status queries");
      if (config.StatusAnswersPerSecond() > 0) {
        const double allowed = config.StatusAnswerBurst() +
                               config.StatusAnswersPerSecond() * moved + kDatagramsPerRound;
        Check(static_cast<double>(answers[i]) <= allowed,
              "a source got " + std::to_string(answers[i]) + " answers where its burst and rate " +
                  "allow " + std::to_string(allowed));
      }
    }
  };
  std::size_t at = 0;
  int sent = 0;
  const auto byte = [&] { return at < input.size() ? static_cast<unsigned char>(input[at++]) : 0; };
  while (at < input.size()) {
    const unsigned source = byte();
    const std::size_t number = static_cast<std::size_t>(byte()) << 8 | byte();
    if (source & 0x80) {
      server.Clock().Advance(std::chrono::milliseconds(number));
      moved += static_cast<double>(number) / 1000;
      continue;
    }
    const std::string datagram = input.substr(std::min(at, input.size()), number);
    at += datagram.size();
    if (!datagram.empty() && static_cast<unsigned char>(datagram[0]) == protocol::kStatusQuery) {
      ++allQueries[source & (kSources - 1)];
    }
    server.Source(source & (kSources - 1)).SendTo(server.Port(), datagram);
    if (++sent % kDatagramsPerRound == 0) round();
  }
  round();
}

}  // namespace vlm::fuzz
