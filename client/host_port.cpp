/*
 * Splits a text into host and port, and joins the two again. ParseHostPort chooses the form by a
 * leading bracket, then by the number of colons: two or more mean a bare IPv6 address, one
 * separates the port, none leaves the default. Text that fits no form is rejected with the whole
 * input quoted.
 */
#include "client/host_port.hpp"

#include <stdexcept>

#include <boost/asio/ip/address_v6.hpp>

namespace vlm::client {
namespace {

std::uint16_t ParsePort(const std::string& port, const std::string& text) {
  // Checking for one to five digits first keeps signs, spaces and overflow away from stoul;
  // "99999" passes here and fails the range check below.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    throw std::invalid_argument("bad port in \"" + text + "\"");
  }
  const unsigned long value = std::stoul(port);
  if (value == 0 || value > 65535) {
    throw std::invalid_argument("port out of range in \"" + text + "\"");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

bool IsIpv6Literal(const std::string& host) {
  boost::system::error_code error;
  boost::asio::ip::make_address_v6(host, error);
  return !error;
}

HostPort ParseHostPort(const std::string& text, std::uint16_t defaultPort) {
  HostPort result;
  result.port = defaultPort;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) {
      throw std::invalid_argument("no closing ] in \"" + text + "\"");
    }
    // For "[::1]:39390" close is 4, so the host is "::1" and rest is ":39390".
    result.host = text.substr(1, close - 1);
    if (!IsIpv6Literal(result.host)) {
      throw std::invalid_argument("brackets hold no IPv6 address in \"" + text + "\"");
    }
    const std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        throw std::invalid_argument("text after ] in \"" + text + "\"");
      }
      result.port = ParsePort(rest.substr(1), text);
    }
    return result;
  }
  const std::size_t colon = text.find(':');
  if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) {
    if (!IsIpv6Literal(text)) {
      throw std::invalid_argument("\"" + text +
                                  "\" is no IPv6 address; with a port, write [ADDRESS]:PORT");
    }
    result.host = text;
    return result;
  }
  // Without a colon, substr takes the whole text, as colon is npos. "host:" fails in ParsePort for
  // its empty port.
  result.host = text.substr(0, colon);
  if (colon != std::string::npos) {
    result.port = ParsePort(text.substr(colon + 1), text);
  }
  if (result.host.empty()) {
    throw std::invalid_argument("no host in \"" + text + "\"");
  }
  return result;
}

std::string FormatHostPort(const std::string& host, std::uint16_t port) {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(port);
}

}  // namespace vlm::client
