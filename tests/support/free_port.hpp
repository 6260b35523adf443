#pragma once
// A port for a server under test, which listens on both TCP and UDP under one number.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace vlm::test_support {

// A port whose TCP number on 127.0.0.1 and UDP number on every address were both free a
// moment ago.
inline std::uint16_t FreePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    const bool bound =
        tcp >= 0 && ::bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (tcp >= 0) ::close(tcp);
    if (!bound) continue;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    const bool udpFree =
        udp >= 0 && ::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (udp >= 0) ::close(udp);
    if (udpFree) return ntohs(address.sin_port);
  }
  throw std::runtime_error("no free port");
}

}  // namespace vlm::test_support
