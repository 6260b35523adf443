// Frame decoding as the session does it: the bytes split at every delimiter, each frame
// unescaped, decrypted with one continuing stream, decompressed. Every frame that decodes must
// come back unchanged from an encode and decode with a matching pair of streams.
#include <string>

#include "crypto/session_cipher.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/fuzz_targets.hpp"
#include "fuzz/memory_watch.hpp"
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

}  // namespace

void FuzzFrameCodec(const std::string& input) {
  MemoryWatch watch;
  crypto::SessionCipher cipher(kFuzzSessionKey, kFuzzSessionIv);
  RoundTrip roundTrip;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = input.find(protocol::kDelimiter, start);
    const std::string frame =
        input.substr(start, end == std::string::npos ? std::string::npos : end - start);

    const std::string escaped = protocol::EscapeFrame(frame);
    Check(protocol::UnescapeFrame(escaped.substr(0, escaped.size() - 1)) == frame,
          "unescape of escape changed the bytes");

    if (!frame.empty()) {
      try {
        const protocol::Command command = protocol::DecodeFrame(frame, cipher);
        Check(command.header() >= 0 && command.header() <= 255, "a code outside one byte");
        if (Carriable(command)) {
          roundTrip.Check(command, false);
          roundTrip.Check(command, true);
        }
      } catch (const protocol::FrameError&) {
        // A frame that cannot be a command is dropped by the session; that is the contract.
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
