#pragma once
// A service manager's notification socket of the test's own: a datagram socket bound to an
// absolute path or an abstract name, written as NOTIFY_SOCKET holds it ("@NAME" for abstract).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace vlm::test_support {

class NotifySocket {
 public:
  explicit NotifySocket(const std::string& address) : address_(address) {
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    if (address.empty() || address.size() >= sizeof local.sun_path) {
      throw std::invalid_argument("bad notify socket address " + address);
    }
    std::memcpy(local.sun_path, address.data(), address.size());
    if (address[0] == '@') local.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), length) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot bind the notify socket " + address);
    }
  }
  ~NotifySocket() {
    ::close(fd_);
    if (address_[0] == '/') ::unlink(address_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& Address() const { return address_; }

  // The next datagram, if one arrives within timeout.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout) const {
    pollfd descriptor{fd_, POLLIN, 0};
    if (::poll(&descriptor, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  std::string address_;
  int fd_ = -1;
};

}  // namespace vlm::test_support
