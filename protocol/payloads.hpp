#pragma once
// The payload layouts of the command catalogue as typed structs. Fields() lists the members in
// wire order; WritePayload and ReadPayload are the one writer and the one strict reader of every
// layout, for the server and the client alike. Join's field list and UserData's change record
// have layouts of their own (field_list.hpp, the account store).
#include <cstdint>
#include <string>
#include <tuple>

#include "protocol/encoding.hpp"
#include "protocol/payload_reader.hpp"

namespace vlm::protocol {

// The five values of a state update; the server passes them through untouched.
struct UserState {
  static constexpr const char* kName = "UserStateUpdate";
  std::int16_t a = 0;
  std::int16_t b = 0;
  std::int16_t c = 0;
  char d = 0;
  char e = 0;
  auto Fields() { return std::tie(a, b, c, d, e); }
  auto Fields() const { return std::tie(a, b, c, d, e); }
};

struct LoginPayload {
  static constexpr const char* kName = "Login";
  std::string publicKey;  // the server does not look users up by it
  std::uint16_t version = 0;
  std::uint16_t udpPort = 0;
  auto Fields() { return std::tie(publicKey, version, udpPort); }
  auto Fields() const { return std::tie(publicKey, version, udpPort); }
};

struct UserDataRequestPayload {
  static constexpr const char* kName = "UserDataRequest";
  std::uint32_t userId = 0;
  std::uint32_t knownRevision = 0;
  auto Fields() { return std::tie(userId, knownRevision); }
  auto Fields() const { return std::tie(userId, knownRevision); }
};

struct UpdateUserFieldPayload {
  static constexpr const char* kName = "UpdateUserField";
  std::int32_t fieldId = 0;
  std::string value;
  auto Fields() { return std::tie(fieldId, value); }
  auto Fields() const { return std::tie(fieldId, value); }
};

struct LoginAcceptedPayload {
  static constexpr const char* kName = "LoginAccepted";
  std::string sealed;     // session key and IV, RSAES-OAEP under the client's key
  std::string signature;  // by the server key, which is not published
  std::int32_t userId = 0;
  auto Fields() { return std::tie(sealed, signature, userId); }
  auto Fields() const { return std::tie(sealed, signature, userId); }
};

struct UserStateNoticePayload {
  static constexpr const char* kName = "UserStateNotice";
  std::int32_t userId = 0;
  UserState state;
  auto Fields() { return std::tie(userId, state.a, state.b, state.c, state.d, state.e); }
  auto Fields() const { return std::tie(userId, state.a, state.b, state.c, state.d, state.e); }
};

struct UserRevisionPayload {
  static constexpr const char* kName = "UserRevision";
  std::int32_t userId = 0;
  std::uint32_t revision = 0;
  auto Fields() { return std::tie(userId, revision); }
  auto Fields() const { return std::tie(userId, revision); }
};

struct ErrorNoticePayload {
  static constexpr const char* kName = "ErrorNotice";
  std::int32_t code = 0;
  auto Fields() { return std::tie(code); }
  auto Fields() const { return std::tie(code); }
};

struct StageInfoPayload {
  static constexpr const char* kName = "StageInfo";
  std::string stage;
  auto Fields() { return std::tie(stage); }
  auto Fields() const { return std::tie(stage); }
};

struct JsonMessageDeliveryPayload {
  static constexpr const char* kName = "JsonMessageDelivery";
  std::string header;  // {"id":"N","time":"YYYY-MM-DDTHH:MM:SS"}, see delivery_header.hpp
  std::string text;    // the sender's JSON text as it sent it
  auto Fields() { return std::tie(header, text); }
  auto Fields() const { return std::tie(header, text); }
};

template <typename Payload>
std::string WritePayload(const Payload& payload) {
  return std::apply([](const auto&... fields) { return Serialize(fields...); }, payload.Fields());
}

// Bytes after the layout are ignored; a payload shorter than it raises PayloadError.
template <typename Payload>
Payload ReadPayload(const std::string& bytes) {
  Payload payload;
  PayloadReader reader(bytes, Payload::kName);
  std::apply([&reader](auto&... fields) { (reader.Read(fields), ...); }, payload.Fields());
  return payload;
}

}  // namespace vlm::protocol
