#include "fuzz/peer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "client/commands.hpp"
#include "client/errors.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/live_server.hpp"
#include "fuzz/server_frames.hpp"
#include "protocol/commands.hpp"
#include "protocol/frame_codec.hpp"

namespace vlm::fuzz {
namespace {

using Clock = std::chrono::steady_clock;

// Enough for a few frames: a peer that does not read soon makes the server queue the rest.
constexpr int kSmallReceiveBuffer = 4096;

// The outcome (an errno value, 0 once connected) of a connect that a signal interrupted.
int AwaitConnected(int fd) {
  pollfd descriptor{fd, POLLOUT, 0};
  while (::poll(&descriptor, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

}  // namespace

Peer::Peer(std::uint16_t port, bool smallReceiveBuffer, std::uint8_t from) {
  std::string key;
  std::string iv;
  keyKnown_ = ServerSessionKey(key, iv);
  outgoingCipher_ = std::make_unique<crypto::SessionCipher>(key, iv);
  incomingCipher_ = std::make_unique<crypto::SessionCipher>(key, iv);

  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  if (smallReceiveBuffer) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kSmallReceiveBuffer, sizeof kSmallReceiveBuffer);
  }
  // Each chunk leaves when the input sends it, not when the server's acknowledgement of the
  // last one comes: the clock of the input moves between them.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(0x7F000000u | from);
  ::bind(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof source);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int error = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
                  ? 0
                  : errno;
  // A signal (libFuzzer's timer) may interrupt the connect; the handshake goes on without it.
  if (error == EINTR) error = AwaitConnected(fd_);
  if (error != 0) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(std::string("connect: ") + std::strerror(error));
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  socklen_t length = sizeof local_;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &length);
  port_ = port;
}

namespace {

// Whether fd is the server's end of the connection from peer to serverPort.
bool IsServerEnd(int fd, std::uint16_t serverPort, const sockaddr_in& peer) {
  sockaddr_in local{};
  sockaddr_in remote{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET || ntohs(local.sin_port) != serverPort) {
    return false;
  }
  length = sizeof remote;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) == 0 &&
         remote.sin_port == peer.sin_port && remote.sin_addr.s_addr == peer.sin_addr.s_addr;
}

}  // namespace

bool Peer::Pending() const {
  if (!outgoing_.empty()) return true;
  int unsent = 0;
  return fd_ >= 0 && ::ioctl(fd_, SIOCOUTQNSD, &unsent) == 0 && unsent > 0;
}

std::size_t Peer::ServerUnread() {
  if (serverFd_ >= 0 && !IsServerEnd(serverFd_, port_, local_)) serverFd_ = -1;
  if (serverFd_ < 0) {
    // The server's end is among this process's descriptors once accepted.
    if (DIR* fds = ::opendir("/proc/self/fd")) {
      while (const dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != fd_ && IsServerEnd(fd, port_, local_)) {
          serverFd_ = fd;
          break;
        }
      }
      ::closedir(fds);
    }
  }
  int unread = 0;
  if (serverFd_ < 0 || ::ioctl(serverFd_, FIONREAD, &unread) != 0) return 0;
  return static_cast<std::size_t>(unread);
}

Peer::~Peer() {
  if (fd_ >= 0) ::close(fd_);
}

void Peer::Send(const std::string& inputBytes) {
  if (fd_ < 0 || endRequested_) return;
  framesSent_ += static_cast<std::size_t>(
      std::count(inputBytes.begin(), inputBytes.end(), protocol::kDelimiter));
  outgoing_ += InputStreamToWire(inputBytes, *outgoingCipher_);
  Pump();
}

void Peer::SendRaw(const std::string& wireBytes) {
  if (fd_ < 0 || endRequested_) return;
  framesSent_ += static_cast<std::size_t>(
      std::count(wireBytes.begin(), wireBytes.end(), protocol::kDelimiter));
  outgoing_ += wireBytes;
  Pump();
}

void Peer::Pump() {
  while (fd_ >= 0 && !outgoing_.empty()) {
    const ssize_t n = ::send(fd_, outgoing_.data(), outgoing_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      outgoing_.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // The server closed first (a frame it refuses): what it sent until then is still read.
    outgoing_.clear();
  }
  if (fd_ >= 0 && endRequested_ && !ended_ && outgoing_.empty()) {
    ::shutdown(fd_, SHUT_WR);
    ended_ = true;
  }
}

void Peer::EndSending() {
  endRequested_ = true;
  Pump();
}

void Peer::Abort() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  outgoing_.clear();
}

void Peer::ReadAvailable() {
  char buffer[65536];
  while (fd_ >= 0 && !eof_) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      Take(std::string(buffer, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // The end of the stream, or a reset after the server closed with our bytes unread.
    eof_ = true;
  }
}

void Peer::Finish(std::chrono::seconds timeout, const std::string& stall) {
  EndSending();
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!Closed()) {
    pollfd descriptor{fd_, static_cast<short>(POLLIN | (outgoing_.empty() ? 0 : POLLOUT)), 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      throw CheckFailure("the server neither answered nor closed a connection within " +
                         std::to_string(timeout.count()) + " s, after " +
                         std::to_string(framesReceived_) + " frames; " + stall);
    }
    ::poll(&descriptor, 1, static_cast<int>(std::min<long long>(left, 1000)));
    Pump();
    ReadAvailable();
  }
}

void Peer::Take(const std::string& bytes) {
  if (undecodable_) return;
  incoming_ += bytes;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = incoming_.find(protocol::kDelimiter, start);
    if (end == std::string::npos) break;
    Decode(std::string_view(incoming_).substr(start, end - start));
    start = end + 1;
    if (undecodable_) {
      incoming_.clear();
      return;
    }
  }
  incoming_.erase(0, start);
}

void Peer::Decode(std::string_view frame) {
  Check(!frame.empty(), "the server sent an empty frame");
  if (!keyKnown_ && static_cast<unsigned char>(frame[0]) == protocol::kEncryptedMarker) {
    // Encrypted under a key the harness cannot know: the rest is only drained.
    undecodable_ = true;
    return;
  }
  std::optional<protocol::Command> command;
  try {
    command.emplace(protocol::DecodeFrame(frame, *incomingCipher_));
  } catch (const protocol::FrameError& error) {
    throw CheckFailure(std::string("the server sent an undecodable frame: ") + error.what());
  }
  if (framesReceived_ == 0) {
    Check(command->header() == protocol::kConnectionAccepted ||
              command->header() == protocol::kConnectionRefused,
          "the first frame to a new connection is neither ConnectionAccepted nor "
          "ConnectionRefused");
  }
  ++framesReceived_;
  CheckServerCommand(*command, "a connection of the input");
  if (command->header() == protocol::kLoginAccepted && !keyKnown_) {
    try {
      const client::KeyMaterial material =
          FuzzClientKey().OpenKeyMaterial(client::ParseLoginAccepted(*command).sealed);
      incomingCipher_ = std::make_unique<crypto::SessionCipher>(material.key, material.iv);
      keyKnown_ = true;
    } catch (const std::runtime_error&) {
      // Sealed to a key the input chose; the frames stay readable until encryption starts.
    }
  }
}

}  // namespace vlm::fuzz
