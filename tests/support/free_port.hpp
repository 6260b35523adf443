#pragma once
// A port for a server under test, which listens on both TCP and UDP under one number.
//
// Ports come from below the kernel's ephemeral range: a port from inside it can be handed to
// another process's outgoing connection between the check here and the server's bind (tests
// run in parallel, so this happens under load). Each port handed out is also claimed with a
// lock file held until the test process ends, so two tests never pick the same one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace vlm::test_support {

namespace detail {

// True if `port` binds on every address, for TCP (no SO_REUSEADDR, so a port still in
// TIME_WAIT counts as taken) and for UDP.
inline bool BindsOnBoth(std::uint16_t port) {
  for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const bool bound =
        fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    if (!bound) return false;
  }
  return true;
}

// Claims `port` among the test processes of this machine; the descriptor stays open (and the
// lock held) until the process ends.
inline bool Claim(std::uint16_t port) {
  const std::string directory = "/tmp/vlm-test-ports";
  ::mkdir(directory.c_str(), 01777);
  const std::string path = directory + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;
}

// The lowest port of the ephemeral range (32768 if it cannot be read).
inline int EphemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  int high = 0;
  if (range >> low >> high && low > 2048) return low;
  return 32768;
}

}  // namespace detail

// A port whose TCP and UDP numbers were both free a moment ago on every address, outside the
// ephemeral range, and claimed for this process.
inline std::uint16_t FreePort() {
  const int high = detail::EphemeralLow() - 1;
  const int low = high > 20000 ? high - 12000 : 1025;
  static std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(low, high);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int port = pick(random);
    if (port == 39390) continue;  // the default port belongs to the host's own server
    if (!detail::BindsOnBoth(static_cast<std::uint16_t>(port))) continue;
    if (detail::Claim(static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
  }
  throw std::runtime_error("no free port");
}

}  // namespace vlm::test_support
