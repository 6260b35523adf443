// Frame decoding as the session does it: the bytes split at every delimiter, each frame
// unescaped, decrypted with one continuing stream, decompressed. Every frame that decodes must
// come back unchanged from an encode and decode with a matching pair of streams. A frame led by
// a request byte (InputFrameToWire) has its layers made by the harness, with a client's stream
// kept in step with the decoder's: it must decode to exactly the plain form it was made of.
#include <optional>
#include <string>

#include "crypto/session_cipher.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/fuzz_targets.hpp"
#include "fuzz/memory_watch.hpp"
#include "fuzz/server_frames.hpp"
#include "fuzz/session_key.hpp"
#include "protocol/frame_codec.hpp"

namespace vlm::fuzz {
namespace {

// Codes 0xF0 and 0xF1 read as markers when they lead a plain form, so they cannot travel.
bool Carriable(const protocol::Command& command) {
  return command.header() != protocol::kCompressedMarker &&
         command.header() != protocol::kEncryptedMarker;
}

// One pair of streams per input: both advance by the same bytes, so they stay matched from
// frame to frame, as a connection's two ends do.
class RoundTrip {
 public:
  RoundTrip()
      : sender_(kFuzzSessionKey, kFuzzSessionIv), receiver_(kFuzzSessionKey, kFuzzSessionIv) {}

  void Check(const protocol::Command& command, bool encrypt) {
    const std::string frame = protocol::EncodeFrame(command, sender_, encrypt);
    fuzz::Check(!frame.empty() && frame.back() == protocol::kDelimiter &&
                    frame.find(protocol::kDelimiter) == frame.size() - 1,
                "an encoded frame holds a delimiter before its end");
    const protocol::Command back =
        protocol::DecodeFrame(frame.substr(0, frame.size() - 1), receiver_);
    fuzz::Check(back.header() == command.header() && back.body() == command.body(),
                "encode then decode changed the command");
  }

 private:
  crypto::SessionCipher sender_;
  crypto::SessionCipher receiver_;
};

// The plain form a frame with request bytes was made of, when the decoder must give it back:
// one left uncompressed (empty, or too long for the length prefix) whose first byte is a
// marker the decoder looks for at that layer reads as that layer instead.
std::optional<std::string> RequestedPlainForm(const std::string& frame) {
  const auto at = [&frame](std::size_t i) {
    return i < frame.size() ? static_cast<unsigned char>(frame[i]) : 0;
  };
  if (at(0) != kEncryptRequest && at(0) != kCompressRequest) return std::nullopt;
  const bool encrypted = at(0) == kEncryptRequest;
  const bool both = encrypted && at(1) == kCompressRequest;
  const std::string plain = frame.substr(both ? 2 : 1);
  if (plain.empty()) return std::nullopt;
  if ((both || !encrypted) && plain.size() <= 0xFFFF) return plain;
  const auto first = static_cast<unsigned char>(plain[0]);
  if (first == protocol::kCompressedMarker) return std::nullopt;
  if (!encrypted && first == protocol::kEncryptedMarker) return std::nullopt;
  return plain;
}

std::string Bytes(const protocol::Command& command) {
  return std::string(1, static_cast<char>(command.header())) + command.body();
}

}  // namespace

void FuzzFrameCodec(const std::string& input) {
  MemoryWatch watch;
  crypto::SessionCipher cipher(kFuzzSessionKey, kFuzzSessionIv);
  // The client's end of the stream, for the frames whose layers the harness makes.
  crypto::SessionCipher client(kFuzzSessionKey, kFuzzSessionIv);
  RoundTrip roundTrip;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = input.find(protocol::kDelimiter, start);
    const std::string inputFrame =
        input.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::optional<std::string> requested = RequestedPlainForm(inputFrame);
    std::string frame = InputFrameToWire(inputFrame, client);
    frame.pop_back();

    const std::string escaped = protocol::EscapeFrame(frame);
    Check(protocol::UnescapeFrame(escaped.substr(0, escaped.size() - 1)) == frame,
          "unescape of escape changed the bytes");

    if (!frame.empty()) {
      try {
        const protocol::Command command = protocol::DecodeFrame(frame, cipher);
        Check(command.header() >= 0 && command.header() <= 255, "a code outside one byte");
        if (requested) {
          Check(Bytes(command) == *requested,
                "a frame made of a plain form decoded to another command");
        }
        if (Carriable(command)) {
          roundTrip.Check(command, false);
          roundTrip.Check(command, true);
        }
      } catch (const protocol::FrameError& error) {
        // A frame that cannot be a command is dropped by the session; that is the contract.
        Check(!requested,
              std::string("a frame made of a plain form did not decode: ") + error.what());
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }

  if (input.size() < 65536) {
    Check(protocol::DecompressBlock(protocol::CompressBlock(input), input.size()) == input,
          "LZ4 block round trip changed the bytes");
  }
}

}  // namespace vlm::fuzz
