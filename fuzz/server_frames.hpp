#pragma once
// What the harness's own connections check in every frame a server sends them, and how they
// build the frames an input describes.
#include <string>

#include "crypto/session_cipher.hpp"
#include "protocol/command.hpp"

namespace vlm::fuzz {

// Raises CheckFailure, naming who, unless the command is one a server sends and the client
// library's reader for its code takes it.
void CheckServerCommand(const protocol::Command& command, const std::string& who);

// Request bytes that lead a frame of an input (after unescaping nothing: the frame as it stands
// between two delimiters) and ask the harness to make a layer that a fuzzer cannot: 0xF2 seals
// the rest under the session's incoming stream as an encrypted frame, 0xF3 compresses the rest
// as a compressed frame; 0xF2 0xF3 does both. Such commands cannot be sent in plain form; no
// command has those codes.
constexpr unsigned char kEncryptRequest = 0xF2;
constexpr unsigned char kCompressRequest = 0xF3;

// The wire bytes (escaped, delimiter included) of one input frame, written by a client whose
// outgoing stream is cipher's. A frame without a request byte goes as it stands; the cipher
// still advances over an encrypted one (0xF1) the way the server's incoming stream does, so the
// two stay in step. The cipher's incoming stream is the harness's too: it follows the same
// ciphertext, which that needs.
std::string InputFrameToWire(const std::string& frame, crypto::SessionCipher& cipher);

// The same for a whole input stream: split at delimiters, each frame as above; the bytes after
// the last delimiter are sent as they stand.
std::string InputStreamToWire(const std::string& bytes, crypto::SessionCipher& cipher);

// The session key and IV of the server's sessions where the build fixes them (fuzz builds);
// false where each session draws its own.
bool ServerSessionKey(std::string& key, std::string& iv);

}  // namespace vlm::fuzz
