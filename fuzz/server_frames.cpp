/*
 * Judges what a server sends and builds what a client would send it. Checking hands a command to
 * the client library's reader for its code and turns a ProtocolError into a CheckFailure. Building
 * splits the input at delimiters and converts the frames one after another with a single
 * SessionCipher, whose two directions both advance over every encrypted frame, so frames must be
 * converted in the order they are sent.
 */
#include "fuzz/server_frames.hpp"

#include <cstdint>

#include "client/commands.hpp"
#include "client/errors.hpp"
#include "crypto/fixed_session_key.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/session_key.hpp"
#include "protocol/commands.hpp"
#include "protocol/encoding.hpp"
#include "protocol/frame_codec.hpp"

namespace vlm::fuzz {
namespace {

void ParseServerCommand(const protocol::Command& command, const std::string& who) {
  switch (command.header()) {
    // These codes pass on the header alone; the payload is not looked at.
    case protocol::kEncryptionStarted:
    case protocol::kLoginRejected:
    case protocol::kConnectionAccepted:
    case protocol::kConnectionRefused:
      break;
    case protocol::kLoginAccepted:
      client::ParseLoginAccepted(command);
      break;
    case protocol::kUserStateNotice:
      client::ParseUserStateNotice(command);
      break;
    case protocol::kUserData:
      client::ParseUserData(command);
      break;
    case protocol::kUserRevision:
      client::ParseUserRevision(command);
      break;
    case protocol::kErrorNotice:
      client::ParseErrorNotice(command);
      break;
    case protocol::kStageInfo:
      client::ParseStageInfo(command);
      break;
    case protocol::kJsonMessageDelivery:
      client::ParseJsonMessageDelivery(command);
      break;
    default:
      throw CheckFailure(who + " got code " + std::to_string(command.header()) +
                         ", which no server sends");
  }
}

}  // namespace

void CheckServerCommand(const protocol::Command& command, const std::string& who) {
  try {
    ParseServerCommand(command, who);
  } catch (const client::ProtocolError& error) {
    throw CheckFailure(who + " got a frame the client cannot read: " + error.what());
  }
}

std::string InputFrameToWire(const std::string& frame, crypto::SessionCipher& cipher) {
  const auto at = [&frame](std::size_t i) {
    // Reading past the end gives 0, which is no request byte, so an empty frame takes the raw
    // path.
    return i < frame.size() ? static_cast<unsigned char>(frame[i]) : 0;
  };
  if (at(0) != kEncryptRequest && at(0) != kCompressRequest) {
    const std::string payload = protocol::UnescapeFrame(frame);
    if (!payload.empty() &&
        static_cast<unsigned char>(payload[0]) == protocol::kEncryptedMarker) {
      // CFB feeds the ciphertext back: the outgoing stream is in step with the server's
      // incoming one only if it made these very bytes, so it encrypts what they decrypt to.
      std::string bytes = payload.substr(1);
      // The result in bytes is thrown away; only the state it leaves in both directions matters.
      auto* data = reinterpret_cast<std::uint8_t*>(bytes.data());
      cipher.DecryptInPlace(data, bytes.size());
      cipher.EncryptInPlace(data, bytes.size());
    }
    return frame + protocol::kDelimiter;
  }
  const bool encrypt = at(0) == kEncryptRequest;
  const bool compress = at(0) == kCompressRequest || (encrypt && at(1) == kCompressRequest);
  // F2 F3 41 42 leaves 41 42, compressed first and then encrypted; in F3 F2 41 only F3 is a
  // request and F2 is data.
  std::string payload = frame.substr(encrypt && compress ? 2 : 1);
  // The declared length is 16 bits: longer plain forms go as they are.
  if (compress && payload.size() <= 0xFFFF) {
    payload = protocol::Serialize(static_cast<char>(protocol::kCompressedMarker),
                                  static_cast<std::uint16_t>(payload.size())) +
              protocol::CompressBlock(payload);
  }
  if (encrypt) {
    auto* data = reinterpret_cast<std::uint8_t*>(payload.data());
    cipher.EncryptInPlace(data, payload.size());
    // The incoming stream follows the same ciphertext, for the raw frames above.
    std::string copy = payload;
    // Decrypting payload itself would destroy the ciphertext about to be sent, hence the copy.
    cipher.DecryptInPlace(reinterpret_cast<std::uint8_t*>(copy.data()), copy.size());
    // Put in front after encryption, so the marker stays plain and neither stream counts it.
    payload.insert(payload.begin(), static_cast<char>(protocol::kEncryptedMarker));
  }
  return protocol::EscapeFrame(payload);
}

std::string InputStreamToWire(const std::string& bytes, crypto::SessionCipher& cipher) {
  std::string wire;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = bytes.find(protocol::kDelimiter, start);
    if (end == std::string::npos) break;
    wire += InputFrameToWire(bytes.substr(start, end - start), cipher);
    start = end + 1;
  }
  // After a final delimiter start equals the size and nothing is added; otherwise the unfinished
  // tail goes raw, without touching the cipher.
  wire.append(bytes, start, std::string::npos);
  return wire;
}

bool ServerSessionKey(std::string& key, std::string& iv) {
#ifdef VLM_FUZZ_BUILD
  key = crypto::FixedSessionKey();
  iv = crypto::FixedSessionIv();
  return true;
#else
  // Filled in here too, but the false result says they are not the server's.
  key = kFuzzSessionKey;
  iv = kFuzzSessionIv;
  return false;
#endif
}

}  // namespace vlm::fuzz
