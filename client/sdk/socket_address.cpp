#include "client/sdk/socket_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "client/sdk/api_error.hpp"
#include "vlm/client.h"

namespace vlm::client::sdk {

SocketAddress ParseNumericAddress(const std::string& text, std::uint16_t port) {
  SocketAddress result;
  std::string bare = text;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&result.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&result.storage);
  if (bare.find('%') == std::string::npos && ::inet_pton(AF_INET, bare.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    result.length = sizeof(sockaddr_in);
    return result;
  }
  if (::inet_pton(AF_INET6, bare.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    result.length = sizeof(sockaddr_in6);
    return result;
  }
  throw ApiError(VLM_E_ARGUMENT, "\"" + text +
                                     "\" is not a numeric IPv4 or IPv6 address; vlm_resolve turns "
                                     "a host name into one (and may block while it does)");
}

std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                sizeof text);
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
  }
  return text;
}

std::uint16_t AddressPort(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  }
  if (address->sa_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  }
  return 0;
}

std::string ResolveHost(const std::string& host) {
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  if (bare.empty()) {
    throw ApiError(VLM_E_ARGUMENT, "an empty host name");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  const int error = ::getaddrinfo(bare.c_str(), nullptr, &hints, &results);
  if (error != 0) {
    throw ApiError(VLM_E_RESOLVE, "cannot resolve \"" + host + "\": " + ::gai_strerror(error));
  }
  std::string found;
  for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      found = AddressText(entry->ai_addr);
      break;
    }
    if (found.empty() && entry->ai_family == AF_INET6) {
      found = AddressText(entry->ai_addr);
    }
  }
  ::freeaddrinfo(results);
  if (found.empty()) {
    throw ApiError(VLM_E_RESOLVE, "\"" + host + "\" has no IPv4 or IPv6 address");
  }
  return found;
}

}  // namespace vlm::client::sdk
