#pragma once
// The server side of the client targets: a loopback listener, and a stream of server frames and
// raw bytes that an input describes, written while what the client sends is read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "crypto/session_cipher.hpp"

namespace vlm::fuzz {

class Listener {
 public:
  // On 127.0.0.1, a free port.
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t Port() const { return port_; }
  // The next connection; -1 if none comes.
  int Accept() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// What the server's side writes: each piece as often as it says, one after the other.
struct Piece {
  std::string bytes;
  std::size_t times = 1;
};

// An input's stream: records of an op byte and a chunk (two-byte big-endian length, bytes).
// The op's low two bits: 0 a frame of that plain form (bit 2: compressed where that pays, bit
// 3: encrypted with cipher's outgoing stream), 1 the chunk as wire bytes, sent (op >> 4) + 1
// times, or with 15 until the stream has passed repeatLimit, 2 the client holds the session key
// from the start, 3 nothing.
struct ScriptedStream {
  std::vector<Piece> pieces;
  // The commands framed, in order.
  std::vector<std::pair<std::int32_t, std::string>> framed;
  // Whether the stream holds only frames the client can read as the harness framed them: no
  // raw bytes, no plain form that leads with a marker, no encrypted frame without the key.
  bool onlyFrames = true;
  bool keyGiven = false;
};
ScriptedStream ReadScriptedStream(const std::string& input, crypto::SessionCipher& cipher,
                                  std::size_t repeatLimit);

// Writes the pieces to fd while reading what the peer sends (a client blocked on its own
// sending would not read), then ends its side and reads on until the peer closes or nothing
// comes for 30 s; closes fd. Repeated pieces go out some 64 kB at a time.
void Serve(int fd, const std::vector<Piece>& pieces);

}  // namespace vlm::fuzz
