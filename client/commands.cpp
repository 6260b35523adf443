#include "client/commands.hpp"

#include <cstdio>
#include <stdexcept>

#include "client/errors.hpp"
#include "protocol/commands.hpp"
#include "protocol/encoding.hpp"
#include "protocol/field_list.hpp"
#include "protocol/payload_reader.hpp"

namespace client {
namespace {

void ExpectCode(const network::Command& command, std::int32_t code) {
  if (command.header() != code) {
    throw ProtocolError("expected " + CommandName(code) + ", got " +
                        CommandName(command.header()));
  }
}

// The protocol's strict reader, its error told as ours.
template <typename Payload>
Payload Read(const network::Command& command, std::int32_t code) {
  ExpectCode(command, code);
  try {
    return network::ReadPayload<Payload>(command.body());
  } catch (const network::PayloadError& error) {
    throw ProtocolError(error.what());
  }
}

// The header object the server builds: {"id":"N","time":"T"} without white space.
bool ParseDeliveryHeader(const std::string& header, std::int32_t& id, std::string& time) {
  const std::string idPrefix = "{\"id\":\"";
  const std::string timePrefix = "\",\"time\":\"";
  if (header.compare(0, idPrefix.size(), idPrefix) != 0) {
    return false;
  }
  const std::size_t idEnd = header.find(timePrefix, idPrefix.size());
  if (idEnd == std::string::npos || header.size() < idEnd + timePrefix.size() + 2 ||
      header.compare(header.size() - 2, 2, "\"}") != 0) {
    return false;
  }
  const std::string idText = header.substr(idPrefix.size(), idEnd - idPrefix.size());
  try {
    std::size_t used = 0;
    const long long value = std::stoll(idText, &used);
    if (used != idText.size()) {
      return false;
    }
    id = static_cast<std::int32_t>(value);
  } catch (const std::exception&) {
    return false;
  }
  const std::size_t timeStart = idEnd + timePrefix.size();
  time = header.substr(timeStart, header.size() - 2 - timeStart);
  return true;
}

}  // namespace

FieldList& FieldList::Add(std::uint16_t fieldId, const std::string& value) {
  if (!network::FieldCarriesValue(fieldId)) {
    throw std::invalid_argument("field " + std::to_string(fieldId) +
                                " carries no value in a field list");
  }
  bytes_ += network::Serialize(fieldId, value);
  return *this;
}

FieldList& FieldList::Bare(std::uint16_t fieldId) {
  bytes_ += network::Serialize(fieldId);
  return *this;
}

network::Command Login(const std::string& publicKeyDer, std::uint16_t version,
                       std::uint16_t udpPort) {
  return network::Command(network::kLogin,
                          network::WritePayload(network::LoginPayload{publicKeyDer, version, udpPort}));
}

network::Command Register(const std::string& publicKeyDer) {
  return network::Command(network::kRegister, publicKeyDer);
}

network::Command StartEncryption() { return network::Command(network::kStartEncryption, ""); }

network::Command UserStateUpdate(const UserState& state) {
  return network::Command(network::kUserStateUpdate, network::WritePayload(state));
}

network::Command UserDataRequest(std::int32_t userId, std::uint32_t knownRevision) {
  return network::Command(network::kUserDataRequest,
                          network::WritePayload(network::UserDataRequestPayload{
                              static_cast<std::uint32_t>(userId), knownRevision}));
}

network::Command Join(const FieldList& fields) {
  return network::Command(network::kJoin, fields.Bytes());
}

network::Command UpdateUserField(std::int32_t fieldId, const std::string& value) {
  return network::Command(network::kUpdateUserField,
                          network::WritePayload(network::UpdateUserFieldPayload{fieldId, value}));
}

network::Command JsonMessage(const std::string& jsonText) {
  return network::Command(network::kJsonMessage, jsonText);
}

network::Command Logout(std::int32_t userId) {
  return network::Command(network::kLogout, network::Serialize(userId));
}

std::string StatusQueryDatagram() {
  return std::string(1, static_cast<char>(network::kStatusQuery));
}

LoginAcceptedPayload ParseLoginAccepted(const network::Command& command) {
  return Read<LoginAcceptedPayload>(command, network::kLoginAccepted);
}

UserStateNoticePayload ParseUserStateNotice(const network::Command& command) {
  return Read<UserStateNoticePayload>(command, network::kUserStateNotice);
}

UserRevisionPayload ParseUserRevision(const network::Command& command) {
  return Read<UserRevisionPayload>(command, network::kUserRevision);
}

ChangeRecord ParseChangeRecord(const std::string& payload) {
  try {
    network::PayloadReader reader(payload, "UserData");
    ChangeRecord record;
    reader.Read(record.userId);
    reader.Read(record.revision);
    while (!reader.AtEnd()) {
      const auto field = reader.Take<std::uint16_t>();
      switch (field) {
        case network::kFieldOnline:
          record.online = static_cast<std::uint8_t>(reader.Take<char>());
          break;
        case network::kFieldName:
          record.name = reader.Take<std::string>();
          break;
        case network::kFieldTrip:
          record.trip = reader.Take<std::string>();
          break;
        case network::kFieldUserText:
          record.userText = reader.Take<std::string>();
          break;
        case network::kFieldGlobalAddress:
          record.globalAddress = reader.Take<std::string>();
          break;
        case network::kFieldUdpPort:
          record.udpPort = reader.Take<std::uint16_t>();
          break;
        default:
          throw ProtocolError("UserData: unknown field " + std::to_string(field));
      }
      record.fieldIds.push_back(field);
    }
    return record;
  } catch (const network::PayloadError& error) {
    throw ProtocolError(error.what());
  }
}

ChangeRecord ParseUserData(const network::Command& command) {
  ExpectCode(command, network::kUserData);
  return ParseChangeRecord(command.body());
}

std::int32_t ParseErrorNotice(const network::Command& command) {
  return Read<network::ErrorNoticePayload>(command, network::kErrorNotice).code;
}

std::string ParseStageInfo(const network::Command& command) {
  return Read<network::StageInfoPayload>(command, network::kStageInfo).stage;
}

JsonDelivery ParseJsonMessageDelivery(const network::Command& command) {
  const auto payload =
      Read<network::JsonMessageDeliveryPayload>(command, network::kJsonMessageDelivery);
  JsonDelivery delivery;
  delivery.header = payload.header;
  delivery.text = payload.text;
  if (!ParseDeliveryHeader(delivery.header, delivery.senderId, delivery.time)) {
    throw ProtocolError("JsonMessageDelivery: header is not {\"id\":..,\"time\":..}: " +
                        delivery.header);
  }
  return delivery;
}

std::string CommandName(std::int32_t code) {
  switch (code) {
    case network::kLogout: return "Logout";
    case network::kStartEncryption: return "StartEncryption";
    case network::kEncryptionStarted: return "EncryptionStarted";
    case network::kRegister: return "Register";
    case network::kLoginAccepted: return "LoginAccepted";
    case network::kUserStateNotice: return "UserStateNotice";
    case network::kUserStateUpdate: return "UserStateUpdate";
    case network::kLogin: return "Login";
    case network::kLoginRejected: return "LoginRejected";
    case network::kConnectionAccepted: return "ConnectionAccepted";
    case network::kUserData: return "UserData";
    case network::kUserDataRequest: return "UserDataRequest";
    case network::kUserRevision: return "UserRevision";
    case network::kConnectionRefused: return "ConnectionRefused";
    case network::kErrorNotice: return "ErrorNotice";
    case network::kJoin: return "Join";
    case network::kStageInfo: return "StageInfo";
    case network::kUpdateUserField: return "UpdateUserField";
    case network::kJsonMessage: return "JsonMessage";
    case network::kJsonMessageDelivery: return "JsonMessageDelivery";
    case network::kStatusQuery: return "StatusQuery";
    default: {
      char text[8];
      std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(code) & 0xFFu);
      return text;
    }
  }
}

}  // namespace client
