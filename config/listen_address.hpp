#pragma once
// Addresses written in config.json: the metrics endpoint's "HOST:PORT" and the game's
// bind_address. Only numbers: a name would need a lookup, and a listener has no use for one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlm::config {

// True for an IPv4 address in dotted form or an IPv6 address as text (no brackets, no zone).
bool IsIpv4Address(std::string_view text);
bool IsIpv6Address(std::string_view text);

// Where the metrics endpoint listens: "PORT" (on 127.0.0.1) or "IPV4:PORT", port 0 to 65535
// (0: the system picks one). IPv4 only: the HTTP server underneath has no IPv6.
struct MetricsListenAddress {
  std::string host;
  std::uint16_t port = 0;
  // "127.0.0.1:9100"
  std::string Text() const { return host + ":" + std::to_string(port); }
};
std::optional<MetricsListenAddress> ParseMetricsAddress(std::string_view text);

}  // namespace vlm::config
