#include "server/startup_report.hpp"

#include <string>

#include "logging/logger.hpp"

namespace vlm::server {

void LogConfigWarnings(const config::ConfigReport& report) {
  for (const std::string& warning : report.warnings) {
    logging::LogWarning(warning);
  }
}

std::string ConfigCheckText(const config::ConfigReport& report, const config::Config& config) {
  std::string text = report.source + "\n";
  for (const std::string& warning : report.warnings) text += "WARNING: " + warning + "\n";
  return text + "Settings: " + config.SettingsText() + "\n";
}

void LogStartupReport(const config::ConfigReport& report, const config::Config& config,
                      std::uint16_t tcpPort, std::uint16_t udpPort) {
  logging::LogInfo(report.source);
  LogConfigWarnings(report);
  logging::LogInfo("Settings: TCP port " + std::to_string(tcpPort) + " and UDP port " +
                   std::to_string(udpPort) + " bound; " + config.SettingsText());
}

}  // namespace vlm::server
