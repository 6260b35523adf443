#pragma once
// What the game knows of one connection, and the order it goes through: admitted, registered
// (a user, after the UDP port its Login named), joined, and logged out, after which it may
// register again. Encryption is a separate flag, as a client may start it at any stage.
#include <cstdint>

namespace vlm::server {

class ConnectionState {
 public:
  enum class Stage { kAdmitted, kRegistered, kJoined, kLoggedOut };

  Stage CurrentStage() const { return stage_; }
  // 0 unless registered or joined.
  std::int32_t UserId() const { return userId_; }
  bool HasUser() const { return userId_ != 0; }
  std::uint16_t UdpPort() const { return udpPort_; }
  bool Encrypted() const { return encrypted_; }

  void SetUdpPort(std::uint16_t port) { udpPort_ = port; }
  void StartEncryption() { encrypted_ = true; }
  // Raises std::logic_error when the connection has a user already or userId is 0.
  void Register(std::int32_t userId);
  // A Join of a connection without a user changes nothing.
  void Join();
  // The connection keeps no user; a later Register may give it another.
  void LogOut();

 private:
  Stage stage_ = Stage::kAdmitted;
  std::int32_t userId_ = 0;
  std::uint16_t udpPort_ = 0;
  bool encrypted_ = false;
};

}  // namespace vlm::server
