#include "client/commands.hpp"

#include <cstdio>
#include <stdexcept>

#include "client/errors.hpp"
#include "protocol/commands.hpp"
#include "protocol/encoding.hpp"

namespace client {
namespace {

void ExpectCode(const network::Command& command, std::int32_t code) {
  if (command.header() != code) {
    throw ProtocolError("expected " + CommandName(code) + ", got " +
                        CommandName(command.header()));
  }
}

// Strict readers over a payload: a value that does not fit in what is left is an error,
// where the shared decoders would quietly yield zeros or a short string.
class Reader {
 public:
  Reader(const std::string& bytes, std::string what) : rest_(bytes), what_(std::move(what)) {}

  std::uint8_t U8() {
    Need(1);
    return static_cast<std::uint8_t>(network::DecodeU8(rest_));
  }
  std::uint16_t U16() {
    Need(2);
    return network::DecodeU16(rest_);
  }
  std::int32_t I32() {
    Need(4);
    return network::DecodeU32(rest_);
  }
  std::string String() {
    Need(4);
    std::string lengthBytes = rest_.substr(0, 4);
    const std::uint32_t length = static_cast<std::uint32_t>(network::DecodeU32(lengthBytes));
    if (length > rest_.size() - 4) {
      throw ProtocolError(what_ + ": string of " + std::to_string(length) + " bytes with only " +
                          std::to_string(rest_.size() - 4) + " left");
    }
    return network::DecodeString(rest_);
  }
  bool AtEnd() const { return rest_.empty(); }

 private:
  void Need(std::size_t n) const {
    if (rest_.size() < n) {
      throw ProtocolError(what_ + " is truncated");
    }
  }

  std::string rest_;
  std::string what_;
};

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
  if (fieldId != network::kFieldName && fieldId != network::kFieldTrip && fieldId != network::kFieldUserText) {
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
  return network::Command(network::kLogin, network::Serialize(publicKeyDer, version, udpPort));
}

network::Command Register(const std::string& publicKeyDer) {
  return network::Command(network::kRegister, publicKeyDer);
}

network::Command StartEncryption() { return network::Command(network::kStartEncryption, ""); }

network::Command UserStateUpdate(const UserState& state) {
  return network::Command(network::kUserStateUpdate,
                          network::Serialize(state.a, state.b, state.c, state.d, state.e));
}

network::Command UserDataRequest(std::int32_t userId, std::uint32_t knownRevision) {
  return network::Command(network::kUserDataRequest, network::Serialize(userId, knownRevision));
}

network::Command Join(const FieldList& fields) {
  return network::Command(network::kJoin, fields.Bytes());
}

network::Command UpdateUserField(std::int32_t fieldId, const std::string& value) {
  return network::Command(network::kUpdateUserField, network::Serialize(fieldId, value));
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
  ExpectCode(command, network::kLoginAccepted);
  Reader reader(command.body(), "LoginAccepted");
  LoginAcceptedPayload payload;
  payload.sealed = reader.String();
  payload.signature = reader.String();
  payload.userId = reader.I32();
  return payload;
}

UserStateNoticePayload ParseUserStateNotice(const network::Command& command) {
  ExpectCode(command, network::kUserStateNotice);
  Reader reader(command.body(), "UserStateNotice");
  UserStateNoticePayload payload;
  payload.userId = reader.I32();
  payload.state.a = static_cast<std::int16_t>(reader.U16());
  payload.state.b = static_cast<std::int16_t>(reader.U16());
  payload.state.c = static_cast<std::int16_t>(reader.U16());
  payload.state.d = static_cast<char>(reader.U8());
  payload.state.e = static_cast<char>(reader.U8());
  return payload;
}

UserRevisionPayload ParseUserRevision(const network::Command& command) {
  ExpectCode(command, network::kUserRevision);
  Reader reader(command.body(), "UserRevision");
  UserRevisionPayload payload;
  payload.userId = reader.I32();
  payload.revision = static_cast<std::uint32_t>(reader.I32());
  return payload;
}

ChangeRecord ParseChangeRecord(const std::string& payload) {
  Reader reader(payload, "UserData");
  ChangeRecord record;
  record.userId = reader.I32();
  record.revision = static_cast<std::uint32_t>(reader.I32());
  while (!reader.AtEnd()) {
    const std::uint16_t field = reader.U16();
    switch (field) {
      case network::kFieldOnline:
        record.online = reader.U8();
        break;
      case network::kFieldName:
        record.name = reader.String();
        break;
      case network::kFieldTrip:
        record.trip = reader.String();
        break;
      case network::kFieldUserText:
        record.userText = reader.String();
        break;
      case network::kFieldGlobalAddress:
        record.globalAddress = reader.String();
        break;
      case network::kFieldUdpPort:
        record.udpPort = reader.U16();
        break;
      default:
        throw ProtocolError("UserData: unknown field " + std::to_string(field));
    }
    record.fieldIds.push_back(field);
  }
  return record;
}

ChangeRecord ParseUserData(const network::Command& command) {
  ExpectCode(command, network::kUserData);
  return ParseChangeRecord(command.body());
}

std::int32_t ParseErrorNotice(const network::Command& command) {
  ExpectCode(command, network::kErrorNotice);
  Reader reader(command.body(), "ErrorNotice");
  return reader.I32();
}

std::string ParseStageInfo(const network::Command& command) {
  ExpectCode(command, network::kStageInfo);
  Reader reader(command.body(), "StageInfo");
  return reader.String();
}

JsonDelivery ParseJsonMessageDelivery(const network::Command& command) {
  ExpectCode(command, network::kJsonMessageDelivery);
  Reader reader(command.body(), "JsonMessageDelivery");
  JsonDelivery delivery;
  delivery.header = reader.String();
  delivery.text = reader.String();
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
