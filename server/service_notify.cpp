#include "server/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace vlm::server {

bool NotifyServiceManager(const std::string& state) {
  const char* address = std::getenv("NOTIFY_SOCKET");
  if (address == nullptr || *address == '\0') return false;
  SendServiceNotification(address, state);
  return true;
}

void SendServiceNotification(const std::string& socketAddress, const std::string& state) {
  sockaddr_un target{};
  target.sun_family = AF_UNIX;
  const bool abstract = !socketAddress.empty() && socketAddress[0] == '@';
  if (socketAddress.size() < 2 || (!abstract && socketAddress[0] != '/')) {
    throw std::invalid_argument("NOTIFY_SOCKET \"" + socketAddress +
                                "\" is neither an absolute path nor an abstract name (@NAME)");
  }
  // A path keeps its terminating NUL inside sun_path; an abstract name has none.
  if (socketAddress.size() + (abstract ? 0 : 1) > sizeof target.sun_path) {
    throw std::invalid_argument("NOTIFY_SOCKET \"" + socketAddress + "\" is too long");
  }
  std::memcpy(target.sun_path, socketAddress.data(), socketAddress.size());
  if (abstract) target.sun_path[0] = '\0';
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketAddress.size());

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&target), length);
  const int sendError = errno;
  ::close(fd);
  if (sent < 0) {
    throw std::system_error(sendError, std::generic_category(), "send to " + socketAddress);
  }
}

}  // namespace vlm::server
