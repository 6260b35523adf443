/*
 * Holds one connection in fd_, which is -1 while nothing is open. Connect begins the handshake;
 * the caller waits until the socket is writable, asks ConnectError, then moves bytes with Read and
 * Write. A broken connection throws from either of these but leaves the descriptor open until
 * Close, another Connect or the destructor.
 */
#include "client/sdk/tcp_stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/sdk/api_error.hpp"
#include "vlm/client.h"

namespace vlm::client::sdk {
namespace {

std::string SystemText(int error) { return std::strerror(error); }

}  // namespace

TcpStream::~TcpStream() { Close(); }

void TcpStream::Connect(const SocketAddress& address) {
  Close();
  fd_ = ::socket(address.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd_ < 0) {
    throw ApiError(VLM_E_SYSTEM, "cannot open a TCP socket: " + SystemText(errno));
  }
  // Frames are small and a game wants each one out now.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(fd_, address.Get(), address.length) != 0 && errno != EINPROGRESS) {
    // Close may change errno, so the reason is kept first.
    const int error = errno;
    Close();
    throw ApiError(VLM_E_SYSTEM, "connect to " + AddressText(address.Get()) + " port " +
                                     std::to_string(AddressPort(address.Get())) + ": " +
                                     SystemText(error));
  }
}

int TcpStream::ConnectError() const {
  int error = 0;
  socklen_t length = sizeof error;
  // Reading SO_ERROR also clears it, so a second call can return 0 after a failure.
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return errno;
  }
  return error;
}

long TcpStream::Read(std::string& out, std::size_t max) {
  if (chunk_.size() < max) chunk_.resize(max);
  ssize_t n;
  do {
    // The limit is max, not chunk_.size(), as the buffer keeps its size from larger reads. max
    // must be above 0: recv would return 0 for it, which counts below as the end of the stream.
    n = ::recv(fd_, chunk_.data(), max, 0);
  } while (n < 0 && errno == EINTR);
  const int error = errno;
  if (n > 0) {
    out.append(chunk_.data(), static_cast<std::size_t>(n));
    return static_cast<long>(n);
  }
  if (n == 0) return -1;
  if (error == EAGAIN || error == EWOULDBLOCK) return 0;
  throw ApiError(VLM_E_CLOSED, "the connection broke: " + SystemText(error));
}

std::size_t TcpStream::Write(const char* data, std::size_t length) {
  ssize_t n;
  do {
    n = ::send(fd_, data, length, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  throw ApiError(VLM_E_CLOSED, "the connection broke: " + SystemText(errno));
}

void TcpStream::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TcpStream::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // A second Close then does nothing, rather than closing a descriptor that has since been given
    // the same number.
    fd_ = -1;
  }
}

}  // namespace vlm::client::sdk
