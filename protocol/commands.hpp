#pragma once
// Command codes of the protocol and one constructor type per command the server sends.
// Each type adds no fields: it only fixes the code and encodes its arguments into the body,
// so objects of these types are used and passed as plain Command values.
#include <cstdint>
#include <string>

#include "protocol/command.hpp"

namespace vlm::protocol {

struct UserState;

// C->S: sent by a client; S->C: sent by the server.
constexpr std::int32_t kLogout = 1;               // empty, or 32-bit user id
constexpr std::int32_t kStartEncryption = 2;      // C->S, payload ignored
constexpr std::int32_t kEncryptionStarted = 3;    // S->C, empty
constexpr std::int32_t kRegister = 4;             // C->S, raw DER public key
constexpr std::int32_t kLoginAccepted = 5;        // S->C, sealed, signature, user id
constexpr std::int32_t kUserStateNotice = 6;      // S->C, user id + the five state values
constexpr std::int32_t kUserStateUpdate = 7;      // C->S, the five state values
constexpr std::int32_t kLogin = 8;                // C->S, public key, version, UDP port
constexpr std::int32_t kLoginRejected = 9;        // S->C, empty
constexpr std::int32_t kConnectionAccepted = 10;  // S->C, empty
constexpr std::int32_t kUserData = 11;            // S->C, raw change record
constexpr std::int32_t kUserDataRequest = 12;     // C->S, user id, known revision
constexpr std::int32_t kUserRevision = 13;        // S->C, user id, revision
constexpr std::int32_t kConnectionRefused = 15;   // S->C, empty
constexpr std::int32_t kErrorNotice = 16;         // S->C, 32-bit error code
constexpr std::int32_t kJoin = 17;                // C->S, raw field list
constexpr std::int32_t kStageInfo = 18;           // S->C, stage text
constexpr std::int32_t kUpdateUserField = 19;     // C->S, field id, value
constexpr std::int32_t kJsonMessage = 20;         // C->S, raw JSON text
constexpr std::int32_t kJsonMessageDelivery = 21; // S->C, header object, message text
constexpr std::int32_t kStatusQuery = 224;        // C->S, as datagram or command

// The only error code the server sends in ErrorNotice.
constexpr std::int32_t kErrorUnsupportedVersion = 1;

class Logout : public Command {
 public:
  Logout();
  explicit Logout(std::int32_t userId);
};

class EncryptionStarted : public Command {
 public:
  EncryptionStarted();
};

class LoginAccepted : public Command {
 public:
  LoginAccepted(const std::string& sealed, const std::string& signature, std::int32_t userId);
};

class UserStateNotice : public Command {
 public:
  UserStateNotice(std::int32_t userId, const UserState& state);
  UserStateNotice(std::int32_t userId, std::int16_t a, std::int16_t b, std::int16_t c, char d,
                  char e);
};

class LoginRejected : public Command {
 public:
  LoginRejected();
};

class ConnectionAccepted : public Command {
 public:
  ConnectionAccepted();
};

// The change record travels as the whole payload, without a length prefix.
class UserData : public Command {
 public:
  explicit UserData(std::string changeRecord);
};

class UserRevision : public Command {
 public:
  UserRevision(std::int32_t userId, std::int32_t revision);
};

class ConnectionRefused : public Command {
 public:
  ConnectionRefused();
};

class ErrorNotice : public Command {
 public:
  explicit ErrorNotice(std::int32_t code);
};

class StageInfo : public Command {
 public:
  explicit StageInfo(const std::string& stage);
};

class JsonMessageDelivery : public Command {
 public:
  JsonMessageDelivery(const std::string& header, const std::string& text);
};

}  // namespace vlm::protocol
