#include "server/startup_report.hpp"

#include <string>

#include "logging/logger.hpp"

void LogConfigWarnings(const ConfigReport& report) {
  for (const std::string& warning : report.warnings) {
    LogWarning(warning);
  }
}

std::string ConfigCheckText(const ConfigReport& report, const Config& config) {
  std::string text = report.source + "\n";
  for (const std::string& warning : report.warnings) text += "WARNING: " + warning + "\n";
  return text + "Settings: " + config.SettingsText() + "\n";
}

void LogStartupReport(const ConfigReport& report, const Config& config, std::uint16_t tcpPort,
                      std::uint16_t udpPort) {
  LogInfo(report.source);
  LogConfigWarnings(report);
  LogInfo("Settings: TCP port " + std::to_string(tcpPort) + " and UDP port " +
          std::to_string(udpPort) + " bound; " + config.SettingsText());
}
