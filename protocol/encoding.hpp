#pragma once
// Payload encoding: big-endian integers and byte strings with a 32-bit length prefix.
// Decoders never read past the end of the buffer: missing integer bytes read as zero, and a
// string whose length is negative or larger than what remains yields the bytes that remain.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vlm::protocol {

std::string EncodeU8(char value);
std::string EncodeU16(std::uint16_t value);
std::string EncodeU32(std::uint32_t value);
std::string EncodeString(const std::string& bytes);

char DecodeU8(std::string& buffer);
std::uint16_t DecodeU16(std::string& buffer);
std::int32_t DecodeU32(std::string& buffer);
std::string DecodeString(std::string& buffer);
// The same, taking the bytes off the front of a view: a reader that walks a long payload this
// way does not move what remains after every value.
char DecodeU8(std::string_view& buffer);
std::uint16_t DecodeU16(std::string_view& buffer);
std::int32_t DecodeU32(std::string_view& buffer);
std::string DecodeString(std::string_view& buffer);

namespace detail {
// Appends one value's encoding; the argument's type selects the primitive.
void Append(std::string& out, char value);
void Append(std::string& out, std::int16_t value);
void Append(std::string& out, std::uint16_t value);
void Append(std::string& out, std::int32_t value);
void Append(std::string& out, std::uint32_t value);
void Append(std::string& out, const std::string& value);

// The length of one value's encoding.
constexpr std::size_t EncodedSize(char) { return 1; }
constexpr std::size_t EncodedSize(std::int16_t) { return 2; }
constexpr std::size_t EncodedSize(std::uint16_t) { return 2; }
constexpr std::size_t EncodedSize(std::int32_t) { return 4; }
constexpr std::size_t EncodedSize(std::uint32_t) { return 4; }
inline std::size_t EncodedSize(const std::string& value) { return 4 + value.size(); }

void Read(std::string& buffer, char& value);
void Read(std::string& buffer, std::int16_t& value);
void Read(std::string& buffer, std::uint16_t& value);
void Read(std::string& buffer, std::int32_t& value);
void Read(std::string& buffer, std::uint32_t& value);
void Read(std::string& buffer, std::string& value);
}  // namespace detail

// Concatenation of the arguments' encodings, in order, with nothing between them.
template <typename... Values>
std::string Serialize(const Values&... values) {
  std::string out;
  out.reserve((detail::EncodedSize(values) + ... + std::size_t{0}));
  (detail::Append(out, values), ...);
  return out;
}

// Decodes the outputs in order from a copy of payload; returns how many bytes were consumed.
template <typename... Values>
std::size_t Deserialize(const std::string& payload, Values&... values) {
  std::string rest = payload;
  (detail::Read(rest, values), ...);
  return payload.size() - rest.size();
}

}  // namespace vlm::protocol
