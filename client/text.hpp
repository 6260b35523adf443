#pragma once
// Texts from the server are bytes in an unknown encoding (the default stage is Shift-JIS).
// For display: valid UTF-8 as it is, else Shift-JIS (CP932) converted to UTF-8, else the bytes
// with every byte that is not printable ASCII written as \xNN.
#include <string>

#include "logging/utf8.hpp"

namespace vlm::client {

// The logger's scanner, so the console and the client agree on what is UTF-8.
using logging::IsValidUtf8;
// False when the bytes are not valid CP932; utf8 is then unspecified.
bool DecodeCp932(const std::string& bytes, std::string& utf8);
// Printable ASCII as it is (a backslash doubled), every other byte as \xNN.
std::string EscapeBytes(const std::string& bytes);
// UTF-8 by the rule above; for JSON output, whose own escaping handles control characters.
std::string ToUtf8(const std::string& bytes);
// ToUtf8 with control characters, C0 and C1 (U+0080 to U+009F, as its two UTF-8 bytes), written
// as \xNN, so no text can steer a terminal.
std::string DisplayText(const std::string& bytes);

}  // namespace vlm::client
