/*
 * Leaves address syntax to inet_pton and splits a metrics address at its last colon, checking host
 * and port before building a result.
 */
#include "config/listen_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>

namespace vlm::config {
namespace {

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  // At most five digits keep the value below 100000, so 32 bits cannot overflow: 65536 reaches the
  // range check and is refused there, while 00080 passes as 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

bool IsIpv4Address(std::string_view text) {
  in_addr address{};
  return ::inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

bool IsIpv6Address(std::string_view text) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

std::optional<MetricsListenAddress> ParseMetricsAddress(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  const std::string_view host =
      colon == std::string_view::npos ? std::string_view("127.0.0.1") : text.substr(0, colon);
  const std::optional<std::uint16_t> port =
      ParsePort(colon == std::string_view::npos ? text : text.substr(colon + 1));
  if (!port || !IsIpv4Address(host)) return std::nullopt;
  return MetricsListenAddress{std::string(host), *port};
}

}  // namespace vlm::config
