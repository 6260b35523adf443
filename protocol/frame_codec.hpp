#pragma once
// The TCP wire format of one command: plain form, optional LZ4 layer, optional AES-CFB layer,
// byte stuffing with the 0x7E delimiter. Pure transformations; no I/O.
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "protocol/command.hpp"

namespace vlm::crypto {
class SessionCipher;
}  // namespace vlm::crypto

namespace vlm::protocol {

constexpr char kDelimiter = 0x7E;
constexpr char kEscape = 0x7D;
constexpr unsigned char kCompressedMarker = 0xF0;
constexpr unsigned char kEncryptedMarker = 0xF1;
constexpr std::size_t kCompressionThreshold = 100;

// Raised by the decoding steps for a frame that cannot be a command.
class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string EscapeFrame(const std::string& payload);
std::string UnescapeFrame(std::string_view frame);
std::string CompressBlock(const std::string& plain);
// Exactly plainLength bytes, or FrameError.
std::string DecompressBlock(const std::string& block, std::size_t plainLength);

// The whole frame, delimiter included; advances the cipher's outgoing stream when encrypting.
// Equal to SealFrame(PreparePayload(command), cipher, encrypt).
std::string EncodeFrame(const Command& command, crypto::SessionCipher& cipher, bool encrypt);
// The two halves of EncodeFrame. PreparePayload is the session-independent part (plain form,
// compressed when that pays): a fan-out can compute it once and seal a copy per receiver.
// A plain form of 65536 bytes or more stays uncompressed, as its length would not fit the prefix.
std::string PreparePayload(const Command& command);
// Encrypts the prepared payload when asked (advancing the outgoing stream), then escapes it.
std::string SealFrame(std::string payload, crypto::SessionCipher& cipher, bool encrypt);
// The same frame appended to `out`, where it is encrypted and escaped in place: a session's
// output buffer takes frame after frame without an allocation of its own per frame.
void AppendSealedFrame(std::string& out, std::string_view payload, crypto::SessionCipher& cipher,
                       bool encrypt);
// Encrypted frames of one payload appended to several outputs, outs[i] sealed with ciphers[i]:
// the same as AppendSealedFrame(*outs[i], payload, *ciphers[i], true) for each i, with the
// ciphers' streams advanced side by side. Outputs and ciphers must be distinct.
void AppendSealedFrames(std::string* const* outs, crypto::SessionCipher* const* ciphers,
                        std::size_t count, std::string_view payload);
// A frame without its delimiter; decrypts whenever the frame carries the marker. A frame that
// unescapes to nothing or leaves no code byte, and a compressed block that is malformed or does
// not give exactly its declared length, raise FrameError; nothing is read out of range.
Command DecodeFrame(std::string_view frame, crypto::SessionCipher& cipher,
                    const std::shared_ptr<network::Session>& session = nullptr);

}  // namespace vlm::protocol
