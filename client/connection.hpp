#pragma once
// One TCP connection to a server, speaking frames through the shared codec. Blocking calls with
// timeouts; NativeHandle lets a caller wait on the socket together with other descriptors.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/send_pacer.hpp"
#include "crypto/session_cipher.hpp"
#include "protocol/command.hpp"

namespace vlm::client {

// A server never sends frames anywhere near this; a stream without a delimiter for this long
// is not our protocol, and a reader that buffered on would let a server fill its memory.
inline constexpr std::size_t kMaxUnframedBytes = 16 * 1024 * 1024;

enum class Direction { kSent, kReceived };

class Connection {
 public:
  // Called for every frame: the command and the frame's bytes on the wire (delimiter included).
  using FrameObserver =
      std::function<void(Direction, const protocol::Command&, const std::string& wireFrame)>;
  // Called before Send waits to stay within the server's receive limit.
  using PacingNotice = std::function<void(std::chrono::milliseconds wait)>;

  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Every wait (connecting, pacing, receiving) also watches fd and throws Interrupted once it
  // is readable; Close then closes at once. -1 (the default) watches nothing.
  void SetInterrupt(int fd) { interruptFd_ = fd; }

  // Resolves host (IPv4, or IPv6 for an IPv6 address) and connects within timeout. Throws boost::system::system_error whose
  // text names the failing step ("resolve: ...", "connect: ..."), or Timeout.
  void Connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

  // Queue, then waits until every queued frame is written. Throws ConnectionClosed when the write
  // fails, Interrupted when the interrupt descriptor ends a pacing wait (the frames still
  // waiting stay queued and unsent).
  void Send(const protocol::Command& command);

  // Encodes the command as one frame (encrypted once SetSessionKey was called unless
  // SetEncryptOutgoing(false)) and queues it behind the frames already waiting, for the moment
  // at which it keeps the server's view of our sending rate within the pacer's limit. Returns how
  // long from now until then. Frames leave in the order they were queued.
  std::chrono::milliseconds Queue(const protocol::Command& command);
  // What Queue would return for the command now, without encoding or queueing anything. The
  // frame's length is taken before the escaping that its encrypted bytes may need, so a frame
  // may come out a few bytes longer than reckoned here.
  std::chrono::milliseconds QueueWait(const protocol::Command& command) const;
  // Writes the queued frames whose time has come. Returns the time until the next one is due,
  // or nullopt when nothing is left waiting. Throws ConnectionClosed when a write fails.
  std::optional<std::chrono::milliseconds> SendDue();
  std::size_t QueuedFrames() const { return queue_.size(); }
  // Frames written since the connection was made; with QueuedFrames, tells whether a frame
  // queued earlier has gone out.
  std::uint64_t FramesWritten() const { return framesWritten_; }

  // The next command from the server, or nullopt when none arrives within timeout.
  // Throws ConnectionClosed at the end of the stream, ProtocolError for a frame that does not
  // decode (including an encrypted frame before the key is known).
  std::optional<protocol::Command> Receive(std::chrono::milliseconds timeout);

  // The session key material from LoginAccepted: 16-byte key, 16-byte IV. Encrypted frames from
  // the server are decrypted with it from now on, and ours encrypted (see Send).
  void SetSessionKey(const std::string& key, const std::string& iv);
  void SetEncryptOutgoing(bool on) { encryptOutgoing_ = on; }

  void SetFrameObserver(FrameObserver observer) { observer_ = std::move(observer); }
  void SetPacingNotice(PacingNotice notice) { pacingNotice_ = std::move(notice); }
  // Bytes per second the server accepts from one session; 0 sends without waiting.
  void SetSendRateLimit(double bytesPerSecond) { pacer_.SetLimit(bytesPerSecond); }

  // Ends our sending side, waits up to timeout for the server to close its side (so that it has
  // read everything we sent), then closes the socket. Never throws.
  void Close(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  bool IsOpen() const;

  // For poll(): the socket. Check HasBufferedFrame first: a frame may already be read.
  int NativeHandle();
  bool HasBufferedFrame() const;

  std::string RemoteAddress() const;

 private:
  struct QueuedFrame {
    protocol::Command command;
    std::string frame;
    std::chrono::steady_clock::time_point due;
  };

  std::optional<protocol::Command> TakeBufferedFrame();
  // True when the socket became readable within timeout; Interrupted when the interrupt did.
  bool WaitReadable(std::chrono::milliseconds timeout);
  // Sleeps for timeout unless the interrupt comes first (Interrupted).
  void Pause(std::chrono::milliseconds timeout);
  bool InterruptPending() const;
  // Whole seconds since connecting, the pacer's clock.
  std::int64_t Elapsed() const;
  std::size_t WireLength(const std::string& payload) const;
  bool Encrypting() const { return encryptOutgoing_ && cipher_ != nullptr; }
  // Reads what the socket has; false at the end of the stream.
  bool ReadSome();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string inbound_;
  // Where the frames not yet taken begin in inbound_.
  std::size_t inboundStart_ = 0;
  // Decoding needs a cipher even before the key exchange; this one is never used to decrypt.
  std::unique_ptr<crypto::SessionCipher> placeholderCipher_;
  std::unique_ptr<crypto::SessionCipher> cipher_;
  bool encryptOutgoing_ = true;
  bool ended_ = false;
  FrameObserver observer_;
  PacingNotice pacingNotice_;
  SendPacer pacer_;
  std::chrono::steady_clock::time_point connectedAt_;
  std::deque<QueuedFrame> queue_;
  // The pacer's second of the last frame queued; later frames are reckoned from there.
  std::int64_t lastScheduled_ = 0;
  int interruptFd_ = -1;
  std::uint64_t framesWritten_ = 0;
};

}  // namespace vlm::client
