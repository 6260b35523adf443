#include "protocol/encoding.hpp"

#include <algorithm>

namespace vlm::protocol {
namespace {

// Big-endian bytes of an unsigned value of the given width, independent of the host's order.
std::string BigEndian(std::uint32_t value, int width) {
  std::string out(static_cast<std::size_t>(width), '\0');
  // Fills from the last index down, lowest byte first: 0x0102 at width 2 stores 02 at index 1,
  // then 01 at index 0.
  for (int i = width - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFFu);
    value >>= 8;
  }
  return out;
}

// Takes up to `width` bytes off the front; bytes that are not there count as zero.
std::uint32_t TakeBigEndian(std::string_view& buffer, std::size_t width) {
  const std::size_t available = std::min(width, buffer.size());
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const std::uint8_t byte = i < available ? static_cast<std::uint8_t>(buffer[i]) : 0;
    // Missing bytes are the low ones: a lone byte 0x12 read at width 2 gives 0x1200, not 0x12.
    value = (value << 8) | byte;
  }
  // Removes only bytes that exist, as remove_prefix beyond the view's size is undefined.
  buffer.remove_prefix(available);
  return value;
}

// Decodes from a view of the buffer, then removes what the view gave up.
template <typename Decoder>
auto TakeFront(std::string& buffer, Decoder decode) {
  std::string_view rest(buffer);
  auto value = decode(rest);
  // The decoded value must own its bytes, because erase shifts the storage that the view points
  // into.
  buffer.erase(0, buffer.size() - rest.size());
  return value;
}

// The same bytes as BigEndian, appended.
void AppendBigEndian(std::string& out, std::uint32_t value, int width) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFFu));
  }
}

}  // namespace

std::string EncodeU8(char value) { return std::string(1, value); }

std::string EncodeU16(std::uint16_t value) { return BigEndian(value, 2); }

std::string EncodeU32(std::uint32_t value) { return BigEndian(value, 4); }

std::string EncodeString(const std::string& bytes) {
  std::string out = EncodeU32(static_cast<std::uint32_t>(bytes.size()));
  out += bytes;
  return out;
}

char DecodeU8(std::string_view& buffer) { return static_cast<char>(TakeBigEndian(buffer, 1)); }

std::uint16_t DecodeU16(std::string_view& buffer) {
  return static_cast<std::uint16_t>(TakeBigEndian(buffer, 2));
}

std::int32_t DecodeU32(std::string_view& buffer) {
  return static_cast<std::int32_t>(TakeBigEndian(buffer, 4));
}

std::string DecodeString(std::string_view& buffer) {
  const std::int32_t length = DecodeU32(buffer);
  // A length of 10 with 3 bytes left yields those 3. Negative is tested first, since converted to
  // size_t it would be huge.
  const std::size_t n = length < 0 ? buffer.size()
                                   : std::min(static_cast<std::size_t>(length), buffer.size());
  std::string out(buffer.substr(0, n));
  buffer.remove_prefix(n);
  return out;
}

char DecodeU8(std::string& buffer) {
  // The lambda's argument is a view, so this calls the string_view overload and does not recurse.
  return TakeFront(buffer, [](std::string_view& rest) { return DecodeU8(rest); });
}

std::uint16_t DecodeU16(std::string& buffer) {
  return TakeFront(buffer, [](std::string_view& rest) { return DecodeU16(rest); });
}

std::int32_t DecodeU32(std::string& buffer) {
  return TakeFront(buffer, [](std::string_view& rest) { return DecodeU32(rest); });
}

std::string DecodeString(std::string& buffer) {
  return TakeFront(buffer, [](std::string_view& rest) { return DecodeString(rest); });
}

namespace detail {

// Straight into out: every command's payload is made here, most of them per message.
void Append(std::string& out, char value) { out.push_back(value); }
// Negative values travel as two's complement: -2 is written as FF FE, and the matching Read casts
// 0xFFFE back to -2.
void Append(std::string& out, std::int16_t value) {
  AppendBigEndian(out, static_cast<std::uint16_t>(value), 2);
}
void Append(std::string& out, std::uint16_t value) { AppendBigEndian(out, value, 2); }
void Append(std::string& out, std::int32_t value) {
  AppendBigEndian(out, static_cast<std::uint32_t>(value), 4);
}
void Append(std::string& out, std::uint32_t value) { AppendBigEndian(out, value, 4); }
// Same layout as EncodeString, without its temporary strings: "abc" appends 00 00 00 03 61 62 63.
void Append(std::string& out, const std::string& value) {
  AppendBigEndian(out, static_cast<std::uint32_t>(value.size()), 4);
  out += value;
}

void Read(std::string& buffer, char& value) { value = DecodeU8(buffer); }
void Read(std::string& buffer, std::int16_t& value) {
  value = static_cast<std::int16_t>(DecodeU16(buffer));
}
void Read(std::string& buffer, std::uint16_t& value) { value = DecodeU16(buffer); }
void Read(std::string& buffer, std::int32_t& value) { value = DecodeU32(buffer); }
void Read(std::string& buffer, std::uint32_t& value) {
  value = static_cast<std::uint32_t>(DecodeU32(buffer));
}
void Read(std::string& buffer, std::string& value) { value = DecodeString(buffer); }

}  // namespace detail
}  // namespace vlm::protocol
