#pragma once
// The client side of the login and key exchange:
//   <- ConnectionAccepted (or ConnectionRefused: ServerFull)
//   -> Login(public key, version, UDP port)   <- LoginRejected (or ErrorNotice: ErrorNoticeReceived)
//   -> Register(public key)                   <- LoginAccepted: open the key material, user id
//   -> StartEncryption                        <- StageInfo, EncryptionStarted (both in clear)
// From EncryptionStarted on the server encrypts everything it sends us.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/client_key.hpp"
#include "client/connection.hpp"
#include "protocol/command.hpp"

namespace vlm::client {

struct LoginOptions {
  std::uint16_t version = 2;
  // Where we receive datagrams; the server sends its test packets there. 0 announces none.
  std::uint16_t udpPort = 0;
  // Ask the server to encrypt (StartEncryption); false stays in clear both ways.
  bool startEncryption = true;
  // Encrypt our own frames once the key is known; the server reads both forms.
  bool encryptOutgoing = true;
  // For each answer of the exchange.
  std::chrono::milliseconds timeout{10000};
};

// What the commands kept in LoginResult::pending may take, payloads and records counted: as
// much as a server lets wait for one session. More is a server that would fill our memory.
inline constexpr std::size_t kMaxPendingBytes = 8 * 1024 * 1024;

struct LoginResult {
  std::int32_t userId = 0;
  std::string stage;      // StageInfo; empty without StartEncryption
  KeyMaterial keyMaterial;
  // Commands that arrived during the exchange but are not part of it (deliveries sent to every
  // session, state notices), in arrival order, for the caller to handle.
  std::vector<protocol::Command> pending;
};

// Runs the exchange on a connected Connection. Throws ServerFull, ErrorNoticeReceived,
// ConnectionClosed, Timeout or ProtocolError (also once the commands to keep in pending would
// pass kMaxPendingBytes); on success the connection holds the session key.
LoginResult LogIn(Connection& connection, const ClientKey& key, const LoginOptions& options = {});

}  // namespace vlm::client
