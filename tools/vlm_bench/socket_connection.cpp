#include "tools/vlm_bench/socket_connection.hpp"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vlm::bench {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Reads per readiness before the loop serves the other connections.
constexpr int kReadsPerEvent = 4;

std::string ErrorText(const char* step, int error) {
  return std::string(step) + ": " + std::strerror(error);
}

}  // namespace

SocketConnection::SocketConnection(EventLoop& loop, const sockaddr_in& address)
    : loop_(loop), address_(address) {}

SocketConnection::~SocketConnection() { Close(); }

void SocketConnection::Connect() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    Fail(ErrorText("socket", errno));
    return;
  }
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // EINPROGRESS is the normal result of a non-blocking connect; the outcome arrives in OnEvents.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0 &&
      errno != EINPROGRESS) {
    const int error = errno;
    Fail(ErrorText("connect", error));
    return;
  }
  connecting_ = true;
  // Matches the EPOLLOUT registered below, so that WatchWrites(false) really changes the mask
  // after the connect.
  watchingWrites_ = true;
  loop_.Add(*this, EPOLLIN | EPOLLOUT);
}

void SocketConnection::Close() {
  if (fd_ < 0) return;
  loop_.Remove(*this);
  ::close(fd_);
  fd_ = -1;
}

void SocketConnection::Fail(const std::string& why) {
  if (failed_) return;
  // Set before OnFailed runs, so a Fail from inside that callback returns at once.
  failed_ = true;
  failure_ = why;
  Close();
  OnFailed();
}

void SocketConnection::OnEvents(std::uint32_t events) {
  if (fd_ < 0) return;
  if (connecting_) {
    if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      Fail(ErrorText("connect", error));
      return;
    }
    connecting_ = false;
    WatchWrites(false);
    OnConnected();
    // OnConnected may have closed the socket. Otherwise the flush sends what was queued during the
    // connect.
    if (fd_ < 0) return;
    Flush();
    return;
  }
  if (events & EPOLLOUT) {
    Flush();
    if (fd_ < 0) return;
  }
  if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
    handlingEvents_ = true;
    char buffer[kReadChunk];
    for (int i = 0; i < kReadsPerEvent && fd_ >= 0; ++i) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        readAt_ = std::chrono::steady_clock::now();
        OnBytes(buffer, static_cast<std::size_t>(n));
        // A short read most likely emptied the socket, so another would only return EAGAIN.
        if (static_cast<std::size_t>(n) < sizeof buffer) break;
      } else if (n == 0) {
        Fail("the server closed the connection");
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        break;
      } else if (errno != EINTR) {
        Fail(ErrorText("read", errno));
      }
    }
    handlingEvents_ = false;
    // Sends the answers OnBytes queued, unless a blocked send is already waiting for EPOLLOUT.
    if (fd_ >= 0 && !watchingWrites_ && outStart_ < out_.size()) Flush();
  }
}

void SocketConnection::Write(const std::string& bytes) {
  if (fd_ < 0) return;
  out_.append(bytes);
  if (!connecting_ && !watchingWrites_ && !handlingEvents_) Flush();
}

void SocketConnection::Flush() {
  while (outStart_ < out_.size()) {
    // MSG_NOSIGNAL makes a broken connection return EPIPE instead of raising SIGPIPE, which would
    // end the process by default.
    const ssize_t n = ::send(fd_, out_.data() + outStart_, out_.size() - outStart_, MSG_NOSIGNAL);
    if (n > 0) {
      // If 600 of 1000 bytes are taken, the next pass sends the remaining 400.
      outStart_ += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      WatchWrites(true);
      return;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      Fail(ErrorText("send", errno));
      return;
    }
  }
  out_.clear();
  outStart_ = 0;
  WatchWrites(false);
}

void SocketConnection::WatchWrites(bool on) {
  if (on == watchingWrites_ || fd_ < 0) return;
  watchingWrites_ = on;
  // EPOLLOUT is watched only while connecting or blocked; an idle socket is nearly always writable
  // and would keep waking the loop.
  loop_.Modify(*this, on ? (EPOLLIN | EPOLLOUT) : EPOLLIN);
}

}  // namespace vlm::bench
