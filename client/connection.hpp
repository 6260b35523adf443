#pragma once
// One TCP connection to a server, speaking frames through the shared codec. Blocking calls with
// timeouts; NativeHandle lets a caller wait on the socket together with other descriptors.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/send_pacer.hpp"
#include "crypto/session_cipher.hpp"
#include "network/command.hpp"

namespace client {

enum class Direction { kSent, kReceived };

class Connection {
 public:
  // Called for every frame: the command and the frame's bytes on the wire (delimiter included).
  using FrameObserver =
      std::function<void(Direction, const network::Command&, const std::string& wireFrame)>;
  // Called before Send sleeps to stay within the server's receive limit.
  using PacingNotice = std::function<void(std::chrono::milliseconds wait)>;

  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Resolves host (IPv4) and connects within timeout. Throws boost::system::system_error whose
  // text names the failing step ("resolve: ...", "connect: ..."), or Timeout.
  void Connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

  // Encodes the command as one frame and writes it whole; encrypted once SetSessionKey was called
  // unless SetEncryptOutgoing(false). Waits first if the frame would take the server's view of our
  // sending rate over the pacer's limit. Throws ConnectionClosed when the write fails.
  void Send(const network::Command& command);

  // The next command from the server, or nullopt when none arrives within timeout.
  // Throws ConnectionClosed at the end of the stream, ProtocolError for a frame that does not
  // decode (including an encrypted frame before the key is known).
  std::optional<network::Command> Receive(std::chrono::milliseconds timeout);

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
  std::optional<network::Command> TakeBufferedFrame();
  bool WaitReadable(std::chrono::milliseconds timeout);
  // Reads what the socket has; false at the end of the stream.
  bool ReadSome();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string inbound_;
  // Decoding needs a cipher even before the key exchange; this one is never used to decrypt.
  std::unique_ptr<SessionCipher> placeholderCipher_;
  std::unique_ptr<SessionCipher> cipher_;
  bool encryptOutgoing_ = true;
  bool ended_ = false;
  FrameObserver observer_;
  PacingNotice pacingNotice_;
  SendPacer pacer_;
  std::chrono::steady_clock::time_point connectedAt_;
};

}  // namespace client
