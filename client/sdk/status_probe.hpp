#pragma once
// Status queries over UDP without a connection: a datagram 0xE0 to each server asked, and its
// answer matched to the query by the address and port it came from. Non-blocking; a poll waits
// at most as long as it is told.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/status_query.hpp"

namespace vlm::client::sdk {

struct StatusAnswer {
  std::string address;
  std::uint16_t port = 0;
  std::chrono::microseconds roundTrip{0};
  std::string raw;
  std::optional<client::StatusRecord> record;
};

class StatusProbe {
 public:
  using Clock = std::chrono::steady_clock;
  // Servers asked and not answered yet; a browser asks a list of some hundreds.
  static constexpr std::size_t kMaxPending = 4096;

  StatusProbe() = default;
  ~StatusProbe();
  StatusProbe(const StatusProbe&) = delete;
  StatusProbe& operator=(const StatusProbe&) = delete;

  // ApiError: VLM_E_ARGUMENT for an address that is not numeric, VLM_E_SYSTEM when the datagram
  // cannot be sent, VLM_E_BUSY past kMaxPending.
  void Query(const std::string& address, std::uint16_t port);
  // Answers that arrived, at most max, waiting up to timeoutMs (negative: until one comes,
  // unless nothing is asked) for the first. Valid until the next Poll.
  const std::vector<StatusAnswer>& Poll(int timeoutMs, std::size_t max);
  std::size_t Pending() const { return pending_.size(); }

 private:
  using Target = std::pair<std::string, std::uint16_t>;
  int Socket(int family);
  void ReceiveAll(int fd, std::size_t max);

  int sockets_[2] = {-1, -1};  // IPv4, IPv6
  std::map<Target, Clock::time_point> pending_;
  std::vector<StatusAnswer> answers_;
};

}  // namespace vlm::client::sdk
