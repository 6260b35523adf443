#pragma once
// Who may connect: no address that matches a blocking pattern, no one while the server holds
// as many sessions as its capacity, and, where the operator sets a cap, nobody from an address
// that holds that many already. Each refusal is counted and logged here; the server carries out
// the answer.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "logging/clock.hpp"

#include "config/config.hpp"
#include "network/server.hpp"
#include "network/server_counters.hpp"

namespace vlm::server {

class AdmissionPolicy {
 public:
  // counters must outlive the policy and every copy of it. The refusals for an address over
  // its cap are logged once a minute per address, on clock.
  AdmissionPolicy(const config::Config& config, network::ServerCounters& counters,
                  logging::SecondsClock clock = logging::MonotonicSeconds);

  // A blocked address is closed without a word, whether or not there is room; an address over
  // its cap is refused whether or not there is room.
  network::Admission operator()(const std::string& address, std::int32_t activeSessions,
                                std::int32_t fromAddress) const;

  bool IsBlocked(const std::string& address) const;

 private:
  // The refusals of one address over its cap since its last line; shared by the copies.
  struct CapRefusals;
  void LogCapRefusal(const std::string& address, std::int32_t fromAddress) const;

  std::vector<std::string> blockingPatterns_;
  std::int32_t capacity_;
  std::int32_t maxPerAddress_;
  network::ServerCounters* counters_;
  std::shared_ptr<CapRefusals> capRefusals_;
};

// From now on the server admits by the configured patterns, capacity and cap per address; again
// after a reload has changed them (Server::Reconfigure).
void AdmitByConfiguration(network::Server& server, const config::Config& config,
                          logging::SecondsClock clock = logging::MonotonicSeconds);

}  // namespace vlm::server
