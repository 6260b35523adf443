#pragma once
// What can go wrong talking to a server, as exception types a caller can tell apart.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vlm::client {

// The server closed the connection, or it broke, while we were using it.
class ConnectionClosed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Nothing arrived within the time we were willing to wait.
class Timeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A wait ended because the interrupt descriptor became readable (Connection::SetInterrupt).
class Interrupted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server is at capacity: it sent ConnectionRefused instead of ConnectionAccepted.
class ServerFull : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server answered Login with ErrorNotice (1: unsupported client version).
class ErrorNoticeReceived : public std::runtime_error {
 public:
  ErrorNoticeReceived(const std::string& what, std::int32_t code)
      : std::runtime_error(what), code_(code) {}
  std::int32_t Code() const { return code_; }

 private:
  std::int32_t code_;
};

// A frame or payload from the server that does not have the layout its code requires.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vlm::client
