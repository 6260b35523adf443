#pragma once
// "HOST[:PORT]" as the tools take it.
#include <cstdint>
#include <string>

namespace client {

constexpr std::uint16_t kDefaultPort = 39390;

struct HostPort {
  std::string host;
  std::uint16_t port = kDefaultPort;
};

// Throws std::invalid_argument for an empty host or a port that is not 1 to 65535.
HostPort ParseHostPort(const std::string& text, std::uint16_t defaultPort = kDefaultPort);

}  // namespace client
