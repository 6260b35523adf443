#include "client/host_port.hpp"

#include <stdexcept>

namespace client {

HostPort ParseHostPort(const std::string& text, std::uint16_t defaultPort) {
  HostPort result;
  result.port = defaultPort;
  const std::size_t colon = text.rfind(':');
  result.host = text.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos) {
      throw std::invalid_argument("bad port in \"" + text + "\"");
    }
    const unsigned long value = std::stoul(port);
    if (value == 0 || value > 65535) {
      throw std::invalid_argument("port out of range in \"" + text + "\"");
    }
    result.port = static_cast<std::uint16_t>(value);
  }
  if (result.host.empty()) {
    throw std::invalid_argument("no host in \"" + text + "\"");
  }
  return result;
}

}  // namespace client
