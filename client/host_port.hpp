#pragma once
// "HOST[:PORT]" as the tools take it. An IPv6 address is written bare ("::1", default port) or
// in brackets ("[::1]:39390"), since its own colons would otherwise swallow the port.
#include <cstdint>
#include <string>

#include "protocol/version.hpp"

namespace vlm::client {

struct HostPort {
  std::string host;  // a name or an address, without brackets
  std::uint16_t port = protocol::kDefaultPort;
};

// Throws std::invalid_argument for an empty host, a port that is not 1 to 65535, brackets that
// do not hold an IPv6 address, or several colons that do not make one.
HostPort ParseHostPort(const std::string& text, std::uint16_t defaultPort = protocol::kDefaultPort);

// True when host is an IPv6 address (a name never is, even if it resolves to one).
bool IsIpv6Literal(const std::string& host);

// "host:port", or "[host]:port" for an IPv6 address, so that the text parses back the same.
std::string FormatHostPort(const std::string& host, std::uint16_t port);

}  // namespace vlm::client
