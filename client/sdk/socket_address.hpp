#pragma once
// Numeric socket addresses, and the one blocking step that turns a host name into one.
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace vlm::client::sdk {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int Family() const { return storage.ss_family; }
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// A numeric IPv4 or IPv6 address (an IPv6 one may stand in brackets) and a port. Anything else,
// a host name included, raises ApiError(VLM_E_ARGUMENT): resolving a name may block.
SocketAddress ParseNumericAddress(const std::string& text, std::uint16_t port);

// The address part of a socket address as text ("127.0.0.1", "::1"), an IPv4 address reached
// over IPv6 ("::ffff:a.b.c.d") in its dotted form.
std::string AddressText(const sockaddr* address);
std::uint16_t AddressPort(const sockaddr* address);

// The first IPv4 address of host, else its first IPv6 address, as numeric text. Blocks for as
// long as the system's resolver takes. ApiError(VLM_E_RESOLVE) when there is none.
std::string ResolveHost(const std::string& host);

}  // namespace vlm::client::sdk
