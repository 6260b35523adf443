#pragma once
// The lines after the banner and the run mode that say what the server runs with: the
// configuration file read, a warning for each thing in it not used as written, and the
// effective settings with the ports actually bound (port 0 binds a free one).
#include <cstdint>
#include <string>

#include "config/config.hpp"

namespace vlm::server {

// The warnings alone, for a start that fails before the report (a port in use is often the
// default that replaced an unusable port value).
void LogConfigWarnings(const config::ConfigReport& report);

// What --check-config prints: the file read, "WARNING: " and each warning, then "Settings: "
// and every setting, one line each.
std::string ConfigCheckText(const config::ConfigReport& report, const config::Config& config);

void LogStartupReport(const config::ConfigReport& report, const config::Config& config,
                      std::uint16_t tcpPort, std::uint16_t udpPort);

}  // namespace vlm::server
