#include "server/config_reload.hpp"

#include <vector>

#include "logging/logger.hpp"
#include "server/admission_policy.hpp"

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
  ConfigReport report;
  report.fallback = "the running settings stay";
  const Config fresh = Config::Load(fileName, &report);
  // A file that went away is worth more than an INFO line: the next start takes the defaults.
  if (!fresh.FromFile() && report.warnings.empty()) {
    LogWarning("SIGHUP: " + report.source);
  } else {
    LogInfo("SIGHUP: " + report.source);
  }
  for (const std::string& warning : report.warnings) LogWarning(warning);
  if (!fresh.FromFile()) return;

  const ConfigReload reload = Config::Reloaded(server.Configuration(), fresh);
  if (!reload.applied.empty()) {
    server.Reconfigure(reload.settings);
    AdmitByConfiguration(server);
    LogInfo("SIGHUP: applied " + Joined(reload.applied) +
            "; for new connections, open ones are not cut");
  }
  for (const std::string& change : reload.needRestart) {
    LogWarning("SIGHUP: " + change + " takes effect only at a restart");
  }
  if (reload.applied.empty() && reload.needRestart.empty()) {
    LogInfo("SIGHUP: no setting changed");
  }
}
