// The client library's readers of what a server sends: a hostile server picks every byte.
// Each parser either gives a value or raises its own error type, and where the library can
// write the value back, writing and reading again gives the same value.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "client/client_key.hpp"
#include "client/commands.hpp"
#include "client/errors.hpp"
#include "client/json.hpp"
#include "client/status_query.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/fuzz_targets.hpp"
#include "fuzz/memory_watch.hpp"
#include "protocol/commands.hpp"
#include "protocol/encoding.hpp"

namespace vlm::fuzz {
namespace {

constexpr std::int32_t kServerCodes[] = {protocol::kLoginAccepted,      protocol::kUserStateNotice,
                                         protocol::kUserRevision,       protocol::kUserData,
                                         protocol::kErrorNotice,        protocol::kStageInfo,
                                         protocol::kJsonMessageDelivery};

// Parsers read what their layout needs and ignore the rest.
bool StartsWith(const std::string& payload, const std::string& encoded) {
  return payload.compare(0, encoded.size(), encoded) == 0;
}

// The change record as the server's account store writes it, from what the parser read.
std::string EncodeChangeRecord(const client::ChangeRecord& record) {
  std::string out = protocol::Serialize(record.userId, record.revision);
  for (const std::uint16_t field : record.fieldIds) {
    out += protocol::Serialize(field);
    switch (field) {
      case protocol::kFieldOnline:
        out += protocol::Serialize(static_cast<char>(*record.online));
        break;
      case protocol::kFieldName:
        out += protocol::Serialize(*record.name);
        break;
      case protocol::kFieldTrip:
        out += protocol::Serialize(*record.trip);
        break;
      case protocol::kFieldUserText:
        out += protocol::Serialize(*record.userText);
        break;
      case protocol::kFieldGlobalAddress:
        out += protocol::Serialize(*record.globalAddress);
        break;
      case protocol::kFieldUdpPort:
        out += protocol::Serialize(*record.udpPort);
        break;
      default:
        break;
    }
  }
  return out;
}

// Parses as the code says; the value written back where the protocol has a writer for it.
void ParseAs(std::int32_t code, const std::string& payload) {
  const protocol::Command command(code, payload);
  switch (code) {
    case protocol::kLoginAccepted: {
      const client::LoginAcceptedPayload p = client::ParseLoginAccepted(command);
      Check(StartsWith(payload, protocol::LoginAccepted(p.sealed, p.signature, p.userId).body()),
            "LoginAccepted read back differs");
      break;
    }
    case protocol::kUserStateNotice: {
      const client::UserStateNoticePayload p = client::ParseUserStateNotice(command);
      Check(
          protocol::UserStateNotice(p.userId, p.state.a, p.state.b, p.state.c, p.state.d, p.state.e)
                  .body() == payload.substr(0, 12),
          "UserStateNotice read back differs");
      break;
    }
    case protocol::kUserRevision: {
      const client::UserRevisionPayload p = client::ParseUserRevision(command);
      Check(protocol::UserRevision(p.userId, static_cast<std::int32_t>(p.revision)).body() ==
                payload.substr(0, 8),
            "UserRevision read back differs");
      break;
    }
    case protocol::kUserData: {
      const client::ChangeRecord record = client::ParseUserData(command);
      // The parser reads entries until the payload ends, so the whole payload is the record;
      // a field named twice keeps only its last value, which cannot be written back.
      const std::set<std::uint16_t> distinct(record.fieldIds.begin(), record.fieldIds.end());
      if (distinct.size() == record.fieldIds.size()) {
        Check(EncodeChangeRecord(record) == payload, "change record read back differs");
      }
      break;
    }
    case protocol::kErrorNotice:
      client::ParseErrorNotice(command);
      break;
    case protocol::kStageInfo:
      Check(StartsWith(payload, protocol::StageInfo(client::ParseStageInfo(command)).body()),
            "StageInfo read back differs");
      break;
    case protocol::kJsonMessageDelivery: {
      const client::JsonDelivery d = client::ParseJsonMessageDelivery(command);
      Check(d.header.find("\"id\":\"" + std::to_string(d.senderId) + "\"") != std::string::npos,
            "a delivery's sender id is not the one in its header");
      break;
    }
    default:
      break;
  }
}

}  // namespace

void FuzzClientCommands(const std::string& input) {
  MemoryWatch watch;
  if (input.empty()) return;
  const std::int32_t code = kServerCodes[static_cast<unsigned char>(input[0]) %
                                         (sizeof kServerCodes / sizeof *kServerCodes)];
  try {
    ParseAs(code, input.substr(1));
  } catch (const client::ProtocolError&) {
  }
}

void FuzzClientJson(const std::string& input) {
  MemoryWatch watch;
  client::JsonValue value;
  try {
    value = client::ParseJson(input);
  } catch (const client::JsonError&) {
    return;
  }
  // Writing converts strings to UTF-8 once; from then on text and value must be stable.
  const std::string once = value.Serialize();
  client::JsonValue again;
  try {
    again = client::ParseJson(once);
  } catch (const client::JsonError& error) {
    throw CheckFailure(std::string("the writer's own output does not parse: ") + error.what());
  }
  Check(again.Serialize() == once, "JSON written, read and written again differs");
}

void FuzzClientStatus(const std::string& input) {
  MemoryWatch watch;
  const std::optional<client::StatusRecord> record = client::ParseStatusRecord(input);
  if (!record) return;
  Check(record->name.size() + record->stage.size() + record->version.size() < input.size(),
        "the status record's texts are longer than the datagram");
}

void FuzzClientPem(const std::string& input) {
  MemoryWatch watch;
  try {
    const client::ClientKey key = client::ClientKey::FromPem(input);
    const client::ClientKey back = client::ClientKey::FromPem(key.PrivateKeyPem());
    Check(back.PublicKeyDer() == key.PublicKeyDer(), "PEM written and read back is another key");
  } catch (const CheckFailure&) {
    throw;
  } catch (const std::exception&) {
    // A file that is not a usable key is refused with an error; that is the contract.
  }
}

}  // namespace vlm::fuzz
