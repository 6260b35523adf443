/*
 * Splits byte strings into UTF-8 sequences, and tests or repairs text by that split. One decoding
 * step judges the sequence at an offset and tells where the next begins. The validity test stops
 * at the first bad sequence, while the repair loop puts U+FFFD in place of each. The plain and
 * terminal repairs share that loop; a flag makes it also spell out valid characters that terminals
 * obey.
 */
#include "logging/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vlm::logging {

namespace {

const char kReplacementCharacter[] = "\xEF\xBF\xBD";

}  // namespace

// The offset must lie inside the string. The returned end is past it even on failure, so a
// caller's loop advances. A bad trailing byte is left out of the failed sequence and judged next
// as a lead: E3 81 41 gives one invalid piece of two bytes, then a valid "A".
Utf8Sequence NextUtf8Sequence(const std::string& bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return {at + 1, true};
  // Trailing byte count and the allowed range of the first trailing byte, which rules out
  // overlong forms, surrogates and code points above U+10FFFF.
  int trailing = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
  } else if (lead == 0xE0) {
    trailing = 2;
    low = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    trailing = 2;
  } else if (lead == 0xED) {
    trailing = 2;
    high = 0x9F;
  } else if (lead == 0xF0) {
    trailing = 3;
    low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    trailing = 3;
  } else if (lead == 0xF4) {
    trailing = 3;
    high = 0x8F;
  } else {
    return {at + 1, false};
  }
  std::size_t end = at + 1;
  for (int k = 0; k < trailing; ++k, ++end) {
    if (end >= bytes.size()) return {end, false};
    const auto c = static_cast<unsigned char>(bytes[end]);
    if (c < low || c > high) return {end, false};
    // Only the first trailing byte has a narrowed range; those after it may be anything from 80 to
    // BF.
    low = 0x80;
    high = 0xBF;
  }
  return {end, true};
}

bool IsValidUtf8(const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Sequence sequence = NextUtf8Sequence(bytes, i);
    if (!sequence.valid) return false;
    i = sequence.end;
  }
  return true;
}

std::string ReplaceInvalidUtf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  AppendReplacingInvalidUtf8(out, bytes);
  return out;
}

namespace {

// The C1 controls are C2 80 to C2 9F; U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
bool ObeyedByTerminals(const std::string& bytes, std::size_t at, std::size_t end) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[at + k]); };
  // The sequence was found valid before this call, so its second byte is at least 80 and only the
  // upper limit needs a test.
  if (end - at == 2) return byte(0) == 0xC2 && byte(1) <= 0x9F;
  return end - at == 3 && byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9);
}

void AppendCodePointEscape(std::string& out, const std::string& bytes, std::size_t at,
                           std::size_t end) {
  static const char kHex[] = "0123456789ABCDEF";
  unsigned codePoint = static_cast<unsigned char>(bytes[at]) & (end - at == 2 ? 0x1F : 0x0F);
  for (std::size_t k = at + 1; k < end; ++k) {
    codePoint = (codePoint << 6) | (static_cast<unsigned char>(bytes[k]) & 0x3F);
  }
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(codePoint >> shift) & 0xF];
}

// Bytes from run up to i are accepted but not yet copied; a replacement first appends them, then
// moves run past the sequence it replaced.
void AppendRepaired(std::string& out, const std::string& bytes, bool forTerminal) {
  // Every log line passes through here: valid runs, ASCII above all, are copied whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    // Eight ASCII bytes at a time: none has its high bit set.
    std::uint64_t word;
    if (bytes.size() - i >= sizeof word) {
      // Copied out because the position may not be aligned for a 64-bit read.
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Sequence sequence = NextUtf8Sequence(bytes, i);
    if (!sequence.valid) {
      out.append(bytes, run, i - run);
      out += kReplacementCharacter;
      run = sequence.end;
    } else if (forTerminal && ObeyedByTerminals(bytes, i, sequence.end)) {
      out.append(bytes, run, i - run);
      AppendCodePointEscape(out, bytes, i, sequence.end);
      run = sequence.end;
    }
    i = sequence.end;
  }
  out.append(bytes, run, bytes.size() - run);
}

}  // namespace

void AppendReplacingInvalidUtf8(std::string& out, const std::string& bytes) {
  AppendRepaired(out, bytes, false);
}

void AppendForTerminal(std::string& out, const std::string& bytes) {
  AppendRepaired(out, bytes, true);
}

}  // namespace vlm::logging
