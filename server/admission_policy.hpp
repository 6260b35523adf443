#pragma once
// Who may connect: no address that matches a blocking pattern, and no one while the server holds
// as many sessions as its capacity. Each refusal is counted and logged here; the server carries
// out the answer.
#include <cstdint>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "network/server.hpp"
#include "network/server_counters.hpp"

namespace vlm::server {

class AdmissionPolicy {
 public:
  // counters must outlive the policy and every copy of it.
  AdmissionPolicy(const config::Config& config, network::ServerCounters& counters);

  // A blocked address is closed without a word, whether or not there is room.
  network::Admission operator()(const std::string& address, std::int32_t activeSessions) const;

  bool IsBlocked(const std::string& address) const;

 private:
  std::vector<std::string> blockingPatterns_;
  std::int32_t capacity_;
  network::ServerCounters* counters_;
};

// From now on the server admits by the configured patterns and capacity.
void AdmitByConfiguration(network::Server& server, const config::Config& config);

}  // namespace vlm::server
