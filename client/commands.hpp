#pragma once
// Typed commands for a client: a builder for every command a client sends and a parser for every
// payload the server sends, both over the protocol's payload layouts. Parsers check the code and
// the length and throw ProtocolError for a payload that is short or has the wrong code.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/command.hpp"
#include "protocol/fields.hpp"
#include "protocol/payloads.hpp"
#include "protocol/version.hpp"

namespace vlm::client {

using protocol::UserState;

// The Join payload: entries in the order added. Only name, trip and user text carry a value.
class FieldList {
 public:
  FieldList& Name(const std::string& name) { return Add(protocol::kFieldName, name); }
  FieldList& Trip(const std::string& secret) { return Add(protocol::kFieldTrip, secret); }
  FieldList& UserText(const std::string& text) { return Add(protocol::kFieldUserText, text); }
  // fieldId must be 163, 164 or 165 (std::invalid_argument otherwise).
  FieldList& Add(std::uint16_t fieldId, const std::string& value);
  // An id alone, which the server steps over; for probing how the server reads lists.
  FieldList& Bare(std::uint16_t fieldId);

  const std::string& Bytes() const { return bytes_; }
  bool Empty() const { return bytes_.empty(); }

 private:
  std::string bytes_;
};

// Client -> server.
protocol::Command Login(const std::string& publicKeyDer,
                        std::uint16_t version = protocol::kClientVersion,
                        std::uint16_t udpPort = 0);
protocol::Command Register(const std::string& publicKeyDer);
protocol::Command StartEncryption();
protocol::Command UserStateUpdate(const UserState& state);
protocol::Command UserDataRequest(std::int32_t userId, std::uint32_t knownRevision);
protocol::Command Join(const FieldList& fields);
protocol::Command UpdateUserField(std::int32_t fieldId, const std::string& value);
protocol::Command JsonMessage(const std::string& jsonText);
protocol::Command Logout(std::int32_t userId);
// The status query as a datagram for the server's UDP port: the single byte 0xE0.
std::string StatusQueryDatagram();

// Server -> client.
using protocol::LoginAcceptedPayload;
LoginAcceptedPayload ParseLoginAccepted(const protocol::Command& command);

using protocol::UserStateNoticePayload;
UserStateNoticePayload ParseUserStateNotice(const protocol::Command& command);

using protocol::UserRevisionPayload;
UserRevisionPayload ParseUserRevision(const protocol::Command& command);

// The UserData payload: the fields that changed since the revision we asked with.
struct ChangeRecord {
  std::int32_t userId = 0;
  std::uint32_t revision = 0;
  std::vector<std::uint16_t> fieldIds;  // as they stood in the record
  std::optional<std::uint8_t> online;
  std::optional<std::string> name;
  std::optional<std::string> trip;
  std::optional<std::string> userText;
  std::optional<std::string> globalAddress;
  std::optional<std::uint16_t> udpPort;
};
// The record carries no types: a field id we do not know ends the parse with ProtocolError.
ChangeRecord ParseChangeRecord(const std::string& payload);
ChangeRecord ParseUserData(const protocol::Command& command);

std::int32_t ParseErrorNotice(const protocol::Command& command);
std::string ParseStageInfo(const protocol::Command& command);

struct JsonDelivery {
  std::string header;  // {"id":"N","time":"YYYY-MM-DDTHH:MM:SS"}
  std::string text;    // the sender's JSON text as it sent it
  std::int32_t senderId = 0;
  std::string time;    // UTC, from the header
};
JsonDelivery ParseJsonMessageDelivery(const protocol::Command& command);

// "Login", "UserData", ... for a command code; "0x2A" style for codes without a name.
std::string CommandName(std::int32_t code);

}  // namespace vlm::client
