#include "server/admission_policy.hpp"

#include <algorithm>

#include "logging/logger.hpp"
#include "server/wildcard_match.hpp"

namespace vlm::server {

AdmissionPolicy::AdmissionPolicy(const config::Config& config, network::ServerCounters& counters)
    : blockingPatterns_(config.BlockingAddressPatterns()),
      capacity_(config.Capacity()),
      counters_(&counters) {}

network::Admission AdmissionPolicy::operator()(const std::string& address,
                                               std::int32_t activeSessions) const {
  if (IsBlocked(address)) {
    counters_->connectionsBlocked.Add();
    logging::LogInfo("Blocked IP Address: %s", address);
    return network::Admission::kClose;
  }
  if (activeSessions >= capacity_) {
    counters_->connectionsRefused.Add();
    logging::LogInfo("Refused Session");
    return network::Admission::kRefuse;
  }
  return network::Admission::kAccept;
}

bool AdmissionPolicy::IsBlocked(const std::string& address) const {
  return std::any_of(blockingPatterns_.begin(), blockingPatterns_.end(),
                     [&address](const std::string& pattern) {
                       return WildcardMatch(pattern, address);
                     });
}

void AdmitByConfiguration(network::Server& server, const config::Config& config) {
  server.SetAdmissionPolicy(AdmissionPolicy(config, server.Counters()));
}

}  // namespace vlm::server
