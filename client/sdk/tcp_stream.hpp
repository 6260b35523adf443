#pragma once
// A non-blocking TCP socket: the connect starts and completes later, reads and writes take what
// the kernel has room for and never wait. Writes never raise SIGPIPE.
#include <cstddef>
#include <string>

#include "client/sdk/socket_address.hpp"

namespace vlm::client::sdk {

class TcpStream {
 public:
  TcpStream() = default;
  ~TcpStream();
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Starts connecting. ApiError(VLM_E_SYSTEM) when no socket can be made or the connect fails
  // at once (an unreachable network, say); a refusal by the peer comes later, from
  // ConnectError.
  void Connect(const SocketAddress& address);
  // Once the socket is writable after Connect: 0 when the connection stands, else the errno
  // value of why it failed.
  int ConnectError() const;

  // Appends up to max bytes that have arrived to out. Returns how many (0 when none have), or -1
  // at the end of the stream. ApiError(VLM_E_CLOSED) when the connection broke.
  long Read(std::string& out, std::size_t max);
  // Writes what the kernel takes now of [data, data + length) and returns how much (maybe 0).
  // ApiError(VLM_E_CLOSED) when the connection broke.
  std::size_t Write(const char* data, std::size_t length);
  // Ends our sending side; the peer reads the end of the stream after what we wrote.
  void ShutdownWrite();
  void Close();

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  // What recv fills, made once: growing `out` by max for each read would zero it every time.
  std::string chunk_;
};

}  // namespace vlm::client::sdk
