/*
 * Turns bytes of uncertain encoding into text for output. ToUtf8 picks the first reading that
 * works, and DisplayText then replaces control characters in its result. That result is valid
 * UTF-8 on each path, which DisplayText relies on when it looks at byte pairs.
 */
#include "client/text.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace vlm::client {
namespace {

std::string HexByte(unsigned char byte) {
  char text[5];
  std::snprintf(text, sizeof text, "\\x%02X", byte);
  return text;
}

}  // namespace

bool DecodeCp932(const std::string& bytes, std::string& utf8) {
  iconv_t converter = iconv_open("UTF-8", "CP932");
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    return false;
  }
  std::string in = bytes;
  char* inPointer = in.empty() ? nullptr : &in[0];
  std::size_t inLeft = in.size();
  // Four bytes for each input byte leave room for growth: a half-width kana is one byte in CP932
  // and three in UTF-8.
  std::string out(bytes.size() * 4 + 4, '\0');
  char* outPointer = &out[0];
  std::size_t outLeft = out.size();
  const std::size_t result = iconv(converter, &inPointer, &inLeft, &outPointer, &outLeft);
  iconv_close(converter);
  if (result == static_cast<std::size_t>(-1) || inLeft != 0) {
    return false;
  }
  out.resize(out.size() - outLeft);
  utf8 = out;
  return true;
}

std::string EscapeBytes(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Doubled so that a backslash in the input cannot be taken for the start of an escape.
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      out += HexByte(byte);
    }
  }
  return out;
}

std::string ToUtf8(const std::string& bytes) {
  // Tested before CP932, which accepts many UTF-8 sequences too: C3 A9 would become two half-width
  // kana.
  if (logging::IsValidUtf8(bytes)) {
    return bytes;
  }
  std::string converted;
  if (DecodeCp932(bytes, converted)) {
    return converted;
  }
  return EscapeBytes(bytes);
}

std::string DisplayText(const std::string& bytes) {
  const std::string text = ToUtf8(bytes);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Tabs and line feeds are escaped too, as \x09 and \x0A, so the result stays on one line.
    if (byte < 0x20 || byte == 0x7F) {
      out += HexByte(byte);
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // A C1 control (U+0080 to U+009F): 0x9B alone opens a terminal control sequence.
      out += HexByte(byte) + HexByte(static_cast<unsigned char>(text[++i]));
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace vlm::client
