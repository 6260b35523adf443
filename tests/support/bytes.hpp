#pragma once
// Byte strings for expectations: written as a list of values or as hex, shown as unspaced
// lowercase hex (the form the crypto cross-check script speaks) or spaced ("00 a3 3f") where a
// reader lines fields up.
#include <cctype>
#include <cstddef>
#include <initializer_list>
#include <string>

namespace vlm::test_support {

inline std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

inline std::string Hex(const std::string& bytes, bool spaced = false) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (spaced && !out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string SpacedHex(const std::string& bytes) { return Hex(bytes, true); }

// Pairs of hex digits in either case; anything between them (spaces) is skipped.
inline std::string FromHex(const std::string& hex) {
  std::string out;
  std::string pair;
  for (char c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    pair += c;
    if (pair.size() == 2) {
      out += static_cast<char>(std::stoi(pair, nullptr, 16));
      pair.clear();
    }
  }
  return out;
}

}  // namespace vlm::test_support
