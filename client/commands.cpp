#include "client/commands.hpp"

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <utility>

#include "client/errors.hpp"
#include "protocol/commands.hpp"
#include "protocol/delivery_header.hpp"
#include "protocol/encoding.hpp"
#include "protocol/field_list.hpp"
#include "protocol/payload_reader.hpp"

namespace vlm::client {
namespace {

void ExpectCode(const protocol::Command& command, std::int32_t code) {
  if (command.header() != code) {
    throw ProtocolError("expected " + CommandName(code) + ", got " +
                        CommandName(command.header()));
  }
}

// The protocol's strict reader, its error told as ours.
template <typename Payload>
Payload Read(const protocol::Command& command, std::int32_t code) {
  ExpectCode(command, code);
  try {
    return protocol::ReadPayload<Payload>(command.body());
  } catch (const protocol::PayloadError& error) {
    throw ProtocolError(error.what());
  }
}

}  // namespace

FieldList& FieldList::Add(std::uint16_t fieldId, const std::string& value) {
  if (!protocol::FieldCarriesValue(fieldId)) {
    throw std::invalid_argument("field " + std::to_string(fieldId) +
                                " carries no value in a field list");
  }
  bytes_ += protocol::Serialize(fieldId, value);
  return *this;
}

FieldList& FieldList::Bare(std::uint16_t fieldId) {
  bytes_ += protocol::Serialize(fieldId);
  return *this;
}

protocol::Command Login(const std::string& publicKeyDer, std::uint16_t version,
                        std::uint16_t udpPort) {
  return protocol::Command(protocol::kLogin, protocol::WritePayload(protocol::LoginPayload{
                                                 publicKeyDer, version, udpPort}));
}

protocol::Command Register(const std::string& publicKeyDer) {
  return protocol::Command(protocol::kRegister, publicKeyDer);
}

protocol::Command StartEncryption() { return protocol::Command(protocol::kStartEncryption, ""); }

protocol::Command UserStateUpdate(const UserState& state) {
  return protocol::Command(protocol::kUserStateUpdate, protocol::WritePayload(state));
}

protocol::Command UserDataRequest(std::int32_t userId, std::uint32_t knownRevision) {
  return protocol::Command(protocol::kUserDataRequest,
                           protocol::WritePayload(protocol::UserDataRequestPayload{
                               static_cast<std::uint32_t>(userId), knownRevision}));
}

protocol::Command Join(const FieldList& fields) {
  return protocol::Command(protocol::kJoin, fields.Bytes());
}

protocol::Command UpdateUserField(std::int32_t fieldId, const std::string& value) {
  return protocol::Command(
      protocol::kUpdateUserField,
      protocol::WritePayload(protocol::UpdateUserFieldPayload{fieldId, value}));
}

protocol::Command JsonMessage(const std::string& jsonText) {
  return protocol::Command(protocol::kJsonMessage, jsonText);
}

protocol::Command Logout(std::int32_t userId) {
  return protocol::Command(protocol::kLogout, protocol::Serialize(userId));
}

std::string StatusQueryDatagram() {
  return std::string(1, static_cast<char>(protocol::kStatusQuery));
}

LoginAcceptedPayload ParseLoginAccepted(const protocol::Command& command) {
  return Read<LoginAcceptedPayload>(command, protocol::kLoginAccepted);
}

UserStateNoticePayload ParseUserStateNotice(const protocol::Command& command) {
  return Read<UserStateNoticePayload>(command, protocol::kUserStateNotice);
}

UserRevisionPayload ParseUserRevision(const protocol::Command& command) {
  return Read<UserRevisionPayload>(command, protocol::kUserRevision);
}

ChangeRecord ParseChangeRecord(const std::string& payload) {
  try {
    protocol::PayloadReader reader(payload, "UserData");
    ChangeRecord record;
    reader.Read(record.userId);
    reader.Read(record.revision);
    while (!reader.AtEnd()) {
      const auto field = reader.Take<std::uint16_t>();
      switch (field) {
        case protocol::kFieldOnline:
          record.online = static_cast<std::uint8_t>(reader.Take<char>());
          break;
        case protocol::kFieldName:
          record.name = reader.Take<std::string>();
          break;
        case protocol::kFieldTrip:
          record.trip = reader.Take<std::string>();
          break;
        case protocol::kFieldUserText:
          record.userText = reader.Take<std::string>();
          break;
        case protocol::kFieldGlobalAddress:
          record.globalAddress = reader.Take<std::string>();
          break;
        case protocol::kFieldUdpPort:
          record.udpPort = reader.Take<std::uint16_t>();
          break;
        default:
          throw ProtocolError("UserData: unknown field " + std::to_string(field));
      }
      record.fieldIds.push_back(field);
    }
    return record;
  } catch (const protocol::PayloadError& error) {
    throw ProtocolError(error.what());
  }
}

ChangeRecord ParseUserData(const protocol::Command& command) {
  ExpectCode(command, protocol::kUserData);
  return ParseChangeRecord(command.body());
}

std::int32_t ParseErrorNotice(const protocol::Command& command) {
  return Read<protocol::ErrorNoticePayload>(command, protocol::kErrorNotice).code;
}

std::string ParseStageInfo(const protocol::Command& command) {
  return Read<protocol::StageInfoPayload>(command, protocol::kStageInfo).stage;
}

JsonDelivery ParseJsonMessageDelivery(const protocol::Command& command) {
  const auto payload =
      Read<protocol::JsonMessageDeliveryPayload>(command, protocol::kJsonMessageDelivery);
  JsonDelivery delivery;
  delivery.header = payload.header;
  delivery.text = payload.text;
  std::optional<protocol::DeliveryHeader> header = protocol::ReadDeliveryHeader(delivery.header);
  if (!header) {
    throw ProtocolError("JsonMessageDelivery: header is not {\"id\":..,\"time\":..}: " +
                        delivery.header);
  }
  delivery.senderId = header->senderId;
  delivery.time = std::move(header->time);
  return delivery;
}

std::string CommandName(std::int32_t code) {
  switch (code) {
    case protocol::kLogout: return "Logout";
    case protocol::kStartEncryption: return "StartEncryption";
    case protocol::kEncryptionStarted: return "EncryptionStarted";
    case protocol::kRegister: return "Register";
    case protocol::kLoginAccepted: return "LoginAccepted";
    case protocol::kUserStateNotice: return "UserStateNotice";
    case protocol::kUserStateUpdate: return "UserStateUpdate";
    case protocol::kLogin: return "Login";
    case protocol::kLoginRejected: return "LoginRejected";
    case protocol::kConnectionAccepted: return "ConnectionAccepted";
    case protocol::kUserData: return "UserData";
    case protocol::kUserDataRequest: return "UserDataRequest";
    case protocol::kUserRevision: return "UserRevision";
    case protocol::kConnectionRefused: return "ConnectionRefused";
    case protocol::kErrorNotice: return "ErrorNotice";
    case protocol::kJoin: return "Join";
    case protocol::kStageInfo: return "StageInfo";
    case protocol::kUpdateUserField: return "UpdateUserField";
    case protocol::kJsonMessage: return "JsonMessage";
    case protocol::kJsonMessageDelivery: return "JsonMessageDelivery";
    case protocol::kStatusQuery: return "StatusQuery";
    default: {
      char text[8];
      std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(code) & 0xFFu);
      return text;
    }
  }
}

}  // namespace vlm::client
