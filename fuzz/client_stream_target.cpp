// The client library against a scripted server: a loopback connection whose server side writes
// what the input says, in the pieces it says, while the client's event loop reassembles the
// frames, keeps the roster and answers with its requests. The client must take every frame
// the harness framed, in order and unchanged, end only with its own errors (a closed
// connection, a protocol error), and keep the roster's account of arrivals and departures.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/connection.hpp"
#include "client/errors.hpp"
#include "client/event_loop.hpp"
#include "client/udp_listener.hpp"
#include "crypto/session_cipher.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/fuzz_targets.hpp"
#include "fuzz/memory_watch.hpp"
#include "fuzz/session_key.hpp"
#include "protocol/encoding.hpp"
#include "protocol/frame_codec.hpp"

namespace vlm::fuzz {
namespace {

// The stream without a delimiter may pass the client's bound, and no further.
constexpr std::size_t kRepeatedBytes = client::kMaxUnframedBytes + 1024 * 1024;
constexpr std::int32_t kOwnId = 7;

class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t Port() const { return port_; }
  int Accept() const { return ::accept(fd_, nullptr, nullptr); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// What the server's side writes: each piece as often as it says, one after the other.
struct Piece {
  std::string bytes;
  std::size_t times = 1;
};

// The server's side: writes the stream while it reads what the client sends (a client blocked
// on its requests would not read), ends its side, and reads on until the client closes. A piece
// repeated goes out some 64 kB at a time, not a tiny chunk per system call.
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
      left = pieces[piece].bytes.empty() ? 0 : pieces[piece].times;
      ++piece;
    }
    if (done == block.size() && left > 0) {
      const std::string& bytes = pieces[piece - 1].bytes;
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
    pollfd descriptor{fd, static_cast<short>(POLLIN | (ended ? 0 : POLLOUT)), 0};
    if (::poll(&descriptor, 1, 30000) <= 0) break;
    if (descriptor.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    }
    if (!ended && (descriptor.revents & POLLOUT) && done < block.size()) {
      const ssize_t n =
          ::send(fd, block.data() + done, block.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      if (n > 0) done += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
}

// Checks the roster's events against what it held before each.
class CheckedLoop : public client::EventLoop {
 public:
  using client::EventLoop::EventLoop;

 protected:
  bool Done() const override { return false; }
  void OnRoster(const client::RosterEvent& event) override {
    const bool known = present_.count(event.user.id) != 0;
    switch (event.kind) {
      case client::RosterEvent::Kind::kJoined:
        Check(!known, "the roster announced a user it already held as joining");
        present_.insert(event.user.id);
        break;
      case client::RosterEvent::Kind::kChanged:
        Check(known && event.before.has_value(),
              "the roster announced a change of a user it did not hold");
        break;
      case client::RosterEvent::Kind::kLeft:
        Check(known, "the roster announced a user it did not hold as leaving");
        present_.erase(event.user.id);
        break;
    }
    Check(Roster().Users().size() <= client::Roster::kMaxUsers, "the roster passed its bound");
  }

 public:
  void CheckRoster() {
    std::set<std::int32_t> held;
    for (const auto& [id, user] : Roster().Users()) held.insert(id);
    Check(held == present_, "the roster holds other users than its events announced");
  }

 private:
  std::set<std::int32_t> present_;
};

}  // namespace

// Records of an op byte and a chunk (two-byte big-endian length, bytes). The op's low two
// bits: 0 a frame of that plain form (bit 2: compressed where that pays, bit 3: encrypted),
// 1 the chunk as wire bytes, sent (op >> 4) + 1 times, or with 15 there until the stream passes
// the client's bound, 2 the client holds the session key from the start, 3 nothing.
void FuzzClientStream(const std::string& input) {
  static Listener listener;
  static client::UdpListener udp;
  MemoryWatch watch;

  const std::string key = kFuzzSessionKey;
  const std::string iv = kFuzzSessionIv;
  crypto::SessionCipher serverCipher(key, iv);
  std::vector<Piece> pieces(1);
  std::vector<std::pair<std::int32_t, std::string>> framed;
  // Whether the stream holds only frames the client can read, as the harness framed them.
  bool onlyFrames = true;
  bool encrypted = false;
  bool keyGiven = false;
  std::size_t repeated = 0;
  std::size_t at = 0;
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
  if (encrypted && !keyGiven) onlyFrames = false;

  client::Connection connection;
  connection.SetSendRateLimit(0);
  // Kept only where they are compared: raw bytes may carry millions of tiny frames.
  std::vector<std::pair<std::int32_t, std::string>> received;
  connection.SetFrameObserver(
      [&received, onlyFrames](client::Direction direction, const protocol::Command& command,
                              const std::string&) {
        if (direction == client::Direction::kReceived && onlyFrames) {
          received.emplace_back(command.header(), command.body());
        }
      });
  connection.Connect("127.0.0.1", listener.Port(), std::chrono::seconds(10));
  const int served = listener.Accept();
  Check(served >= 0, "the harness could not accept the client's connection");
  std::thread server([served, &pieces] { Serve(served, pieces); });
  if (keyGiven) connection.SetSessionKey(key, iv);
  CheckedLoop loop(connection, kOwnId, udp);
  bool clean = false;
  try {
    loop.Run({}, false);
  } catch (const client::ConnectionClosed&) {
    clean = true;
  } catch (const client::ProtocolError&) {
  } catch (...) {
    connection.Close(std::chrono::milliseconds(0));
    server.join();
    throw;
  }
  connection.Close(std::chrono::milliseconds(0));
  server.join();
  loop.CheckRoster();
  for (std::size_t i = 0; i < received.size() && i < framed.size() && onlyFrames; ++i) {
    Check(received[i] == framed[i], "the client read frame " + std::to_string(i) +
                                        " as another command than the one framed");
  }
  if (onlyFrames && clean) {
    Check(received.size() == framed.size(), "the client read " + std::to_string(received.size()) +
                                                " of " + std::to_string(framed.size()) +
                                                " frames before the end of the stream");
  }
}

}  // namespace vlm::fuzz
