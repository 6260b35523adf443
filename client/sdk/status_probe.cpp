#include "client/sdk/status_probe.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/commands.hpp"
#include "client/sdk/api_error.hpp"
#include "client/sdk/socket_address.hpp"
#include "vlm/client.h"

namespace vlm::client::sdk {
namespace {

// A status record is two texts of at most 4 KiB each and some numbers; anything up to the
// largest datagram is taken whole, so that a longer answer is not mistaken for a short one.
constexpr std::size_t kMaxDatagram = 65536;

}  // namespace

StatusProbe::~StatusProbe() {
  for (const int fd : sockets_) {
    if (fd >= 0) ::close(fd);
  }
}

int StatusProbe::Socket(int family) {
  int& fd = sockets_[family == AF_INET6 ? 1 : 0];
  if (fd < 0) {
    fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      throw ApiError(VLM_E_SYSTEM, std::string("cannot open a UDP socket: ") +
                                       std::strerror(errno));
    }
  }
  return fd;
}

void StatusProbe::Query(const std::string& address, std::uint16_t port) {
  const SocketAddress target = ParseNumericAddress(address, port);
  const Target key{AddressText(target.Get()), port};
  if (pending_.count(key) == 0 && pending_.size() >= kMaxPending) {
    throw ApiError(VLM_E_BUSY, std::to_string(kMaxPending) +
                                   " queries wait for their answers; poll before asking more");
  }
  const std::string query = client::StatusQueryDatagram();
  if (::sendto(Socket(target.Family()), query.data(), query.size(), 0, target.Get(),
               target.length) < 0) {
    throw ApiError(VLM_E_SYSTEM, "cannot send a status query to " + key.first + " port " +
                                     std::to_string(port) + ": " + std::strerror(errno));
  }
  pending_[key] = Clock::now();
}

void StatusProbe::ReceiveAll(int fd, std::size_t max) {
  std::string buffer(kMaxDatagram, '\0');
  // A flood of datagrams (or of the errors earlier ones left) would otherwise hold the poll
  // past its timeout: one round takes a bounded number, and the poll's loop looks at the clock.
  for (int taken = 0; answers_.size() < max && taken < 1024; ++taken) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd, &buffer[0], buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) {
      // Would block, or an error an earlier datagram left behind (a closed port answering a
      // query): neither ends the probe.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      continue;
    }
    const Target key{AddressText(reinterpret_cast<sockaddr*>(&from)),
                     AddressPort(reinterpret_cast<sockaddr*>(&from))};
    const auto asked = pending_.find(key);
    // Datagrams from servers not asked, or asked and answered already, are someone else's.
    if (asked == pending_.end()) continue;
    StatusAnswer answer;
    answer.address = key.first;
    answer.port = key.second;
    answer.roundTrip =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked->second);
    answer.raw.assign(buffer, 0, static_cast<std::size_t>(n));
    answer.record = client::ParseStatusRecord(answer.raw);
    answers_.push_back(std::move(answer));
    pending_.erase(asked);
  }
}

const std::vector<StatusAnswer>& StatusProbe::Poll(int timeoutMs, std::size_t max) {
  answers_.clear();
  const Clock::time_point start = Clock::now();
  for (;;) {
    for (const int fd : sockets_) {
      if (fd >= 0) ReceiveAll(fd, max);
    }
    if (!answers_.empty() || max == 0 || pending_.empty()) return answers_;
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      if (spent >= timeoutMs) return answers_;
      wait = static_cast<int>(timeoutMs - spent);
    }
    pollfd descriptors[2] = {{sockets_[0], POLLIN, 0}, {sockets_[1], POLLIN, 0}};
    if (::poll(descriptors, 2, wait) < 0 && errno == EINTR) return answers_;
  }
}

}  // namespace vlm::client::sdk
