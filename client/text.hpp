#pragma once
// Texts from the server are bytes in an unknown encoding (the default stage is Shift-JIS).
// For display: valid UTF-8 as it is, else Shift-JIS (CP932) converted to UTF-8, else the bytes
// with every byte that is not printable ASCII written as \xNN.
#include <string>

namespace client {

bool IsValidUtf8(const std::string& bytes);
// Empty optional-like result: returns false when the bytes are not valid CP932.
bool DecodeCp932(const std::string& bytes, std::string& utf8);
std::string EscapeBytes(const std::string& bytes);
std::string DisplayText(const std::string& bytes);

}  // namespace client
