#include "server/config_reload.hpp"

#include <vector>

#include "logging/logger.hpp"
#include "server/admission_policy.hpp"
#include "server/memory_budget.hpp"
#include "server/status_record.hpp"

namespace vlm::server {
namespace {

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += ", ";
    text += part;
  }
  return text;
}

}  // namespace

void ReloadConfiguration(network::Server& server, const std::string& fileName) {
  config::ConfigReport report;
  report.fallback = "the running settings stay";
  const config::Config fresh = config::Config::Load(fileName, &report);
  // A file that went away is worth more than an INFO line: the next start takes the defaults.
  if (!fresh.FromFile() && report.warnings.empty()) {
    logging::LogWarning("SIGHUP: " + report.source);
  } else {
    logging::LogInfo("SIGHUP: " + report.source);
  }
  for (const std::string& warning : report.warnings) logging::LogWarning(warning);
  if (!fresh.FromFile()) return;

  const config::ConfigReload reload = config::Config::Reloaded(server.Configuration(), fresh);
  if (!reload.applied.empty()) {
    server.Reconfigure(reload.settings);
    // Made again from the new settings; their per-address tables start afresh.
    AdmitByConfiguration(server, server.Configuration());
    AnswerStatusQueries(server);
    logging::LogInfo("SIGHUP: applied " + Joined(reload.applied) +
            "; for new connections, open ones are not cut");
    // A larger capacity or output limit may no longer fit the memory the server may take.
    WarnIfOverMemoryLimit(server.Configuration());
  }
  for (const std::string& change : reload.needRestart) {
    logging::LogWarning("SIGHUP: " + change + " takes effect only at a restart");
  }
  if (reload.applied.empty() && reload.needRestart.empty()) {
    logging::LogInfo("SIGHUP: no setting changed");
  }
}

}  // namespace vlm::server
