/*
 * Turns an input into a server's side of a connection and plays it over loopback.
 * ReadScriptedStream parses the whole input into pieces before anything is sent, noting what a
 * client should be able to read; Serve then writes those pieces to a socket, such as one from
 * Listener::Accept, and discards what it reads. Serve owns the descriptor and closes it.
 */
#include "fuzz/scripted_server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "protocol/command.hpp"
#include "protocol/frame_codec.hpp"

namespace vlm::fuzz {

Listener::Listener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is left at 0, so bind picks a free one and getsockname reads it back. The backlog
  // lets a client connect before Accept is called on the same thread.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, 4) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
}

Listener::~Listener() { ::close(fd_); }

int Listener::Accept() const { return ::accept(fd_, nullptr, nullptr); }

ScriptedStream ReadScriptedStream(const std::string& input, crypto::SessionCipher& serverCipher,
                                  std::size_t kRepeatedBytes) {
  ScriptedStream stream;
  std::vector<Piece>& pieces = stream.pieces;
  // The last piece is kept open for frames; a raw chunk gets its own piece and a new open one
  // follows, which keeps the input's order.
  pieces.emplace_back();
  auto& framed = stream.framed;
  bool& onlyFrames = stream.onlyFrames;
  bool& keyGiven = stream.keyGiven;
  bool encrypted = false;
  std::size_t repeated = 0;
  std::size_t at = 0;
  // Past the end this gives 0, so a truncated record still parses; substr likewise shortens a
  // chunk that claims more than is left.
  const auto byte = [&] { return at < input.size() ? static_cast<unsigned char>(input[at++]) : 0; };
  while (at < input.size()) {
    const unsigned op = byte();
    const std::size_t length = static_cast<std::size_t>(byte()) << 8 | byte();
    const std::string chunk = input.substr(std::min(at, input.size()), length);
    at += chunk.size();
    switch (op & 3) {
      case 0: {
        if (chunk.empty()) break;
        const bool encrypt = (op & 8) != 0;
        encrypted = encrypted || encrypt;
        const protocol::Command command(static_cast<unsigned char>(chunk[0]), chunk.substr(1));
        const auto code = static_cast<unsigned char>(chunk[0]);
        // A plain form that leads with a marker reads as that layer.
        if (!(op & 4) &&
            (code == protocol::kCompressedMarker || code == protocol::kEncryptedMarker)) {
          onlyFrames = false;
        }
        pieces.back().bytes +=
            protocol::SealFrame((op & 4) ? protocol::PreparePayload(command) : chunk,
                                serverCipher, encrypt);
        framed.emplace_back(command.header(), command.body());
        break;
      }
      case 1: {
        onlyFrames = false;
        // Up to the bound only where the op asks for it: a stream of 17 MB is slow to read.
        const std::size_t times = (op >> 4) == 15 ? kRepeatedBytes : (op >> 4) + 1;
        if (chunk.empty() || repeated + chunk.size() > kRepeatedBytes) break;
        // The limit is shared by all raw chunks of the stream. With a limit of 5242880 and a
        // 1000-byte chunk, op 0x21 asks for 3 repetitions, while 0xF1 as the first raw record gets
        // 5242; another 1000-byte chunk is then dropped, though one of 880 bytes still fits. The
        // test above rules out a division by zero.
        const std::size_t allowed = std::min(times, (kRepeatedBytes - repeated) / chunk.size());
        repeated += allowed * chunk.size();
        pieces.push_back({chunk, allowed});
        pieces.emplace_back();
        break;
      }
      case 2:
        keyGiven = true;
        break;
      default:
        break;
    }
  }
  // Decided after the loop, because the record that gives the key may follow the encrypted frames.
  if (encrypted && !keyGiven) onlyFrames = false;
  return stream;
}

void Serve(int fd, const std::vector<Piece>& pieces) {
  constexpr std::size_t kBlock = 64 * 1024;
  std::size_t piece = 0;
  std::size_t left = 0;  // repetitions of the current piece still to go
  std::string block;     // what is being written: whole repetitions of the piece
  std::size_t done = 0;
  bool ended = false;
  char buffer[65536];
  for (;;) {
    while (done == block.size() && left == 0 && piece < pieces.size()) {
      // Empty pieces are skipped, which also keeps the division below from dividing by zero. From
      // here on, piece is one past the current piece.
      left = pieces[piece].bytes.empty() ? 0 : pieces[piece].times;
      ++piece;
    }
    if (done == block.size() && left > 0) {
      const std::string& bytes = pieces[piece - 1].bytes;
      // A 1000-byte piece goes out 65 to a block; one longer than kBlock still goes out whole,
      // once per block.
      const std::size_t times = std::min(left, std::max<std::size_t>(1, kBlock / bytes.size()));
      block.clear();
      for (std::size_t i = 0; i < times; ++i) block += bytes;
      left -= times;
      done = 0;
    }
    if (done == block.size() && left == 0 && piece == pieces.size() && !ended) {
      ::shutdown(fd, SHUT_WR);
      ended = true;
    }
    // Once the sending side is shut down the socket always polls as writable, so asking for
    // POLLOUT would make the loop spin.
    pollfd descriptor{fd, static_cast<short>(POLLIN | (ended ? 0 : POLLOUT)), 0};
    if (::poll(&descriptor, 1, 30000) <= 0) break;
    if (descriptor.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    }
    if (!ended && (descriptor.revents & POLLOUT) && done < block.size()) {
      // A blocking send could wait for a client that is itself waiting to be read; a partial send
      // only advances done.
      const ssize_t n =
          ::send(fd, block.data() + done, block.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      if (n > 0) done += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
}


}  // namespace vlm::fuzz
