#include "tools/vlm_bench/bench_message.hpp"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vlm::bench {
namespace {

// Reads the digits after `key` at *at, moving past them and one separator.
bool ReadField(const char*& at, const char* end, const char* key, std::int64_t& value) {
  // On success the cursor is at the next key: with "s":17,"m":1 it reads 17, skips the comma and
  // stops at "m". The separator may be any byte but must exist, so digits that run to the end
  // fail. A minus sign is no digit, so negative values fail too.
  const std::size_t keyLength = std::strlen(key);
  if (static_cast<std::size_t>(end - at) < keyLength || std::memcmp(at, key, keyLength) != 0) {
    return false;
  }
  at += keyLength;
  const char* digits = at;
  value = 0;
  while (at < end && *at >= '0' && *at <= '9') value = value * 10 + (*at++ - '0');
  if (at == digits || at == end) return false;
  ++at;
  return true;
}

// Reads a big-endian value; the caller must have checked that four bytes exist at that offset.
// Going through unsigned char stops bytes from 0x80 up from sign-extending over the others.
std::uint32_t ReadU32(const std::string& bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
  };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

}  // namespace

std::string FormatMessageText(const BenchMessage& message, std::size_t size) {
  char head[128];
  // Three numbers of at most 20 characters, one flag digit and 26 fixed characters make 87 at
  // most, so the buffer never truncates.
  const int length =
      std::snprintf(head, sizeof head, "{\"i\":%lld,\"s\":%lld,\"m\":%d,\"t\":%lld,\"p\":\"",
                    static_cast<long long>(message.sender),
                    static_cast<long long>(message.sequence), message.measured ? 1 : 0,
                    static_cast<long long>(message.sentUs));
  // The 2 is for the closing quote and brace. With sender 3, sequence 17, measured and time
  // 1234567 the head is 37 bytes, so fixed is 39 and a size of 64 gets 25 padding bytes.
  const std::size_t fixed = static_cast<std::size_t>(length) + 2;
  if (fixed > size) {
    throw std::invalid_argument("a message of " + std::to_string(size) +
                                " bytes cannot hold the bench's fields (" +
                                std::to_string(fixed) + " bytes)");
  }
  std::string text(head, static_cast<std::size_t>(length));
  text.append(size - fixed, 'x');
  text.append("\"}");
  return text;
}

std::optional<BenchMessage> ParseMessageText(const char* text, std::size_t length) {
  const char* at = text;
  const char* end = text + length;
  BenchMessage message;
  std::int64_t measured = 0;
  if (!ReadField(at, end, "{\"i\":", message.sender) ||
      !ReadField(at, end, "\"s\":", message.sequence) ||
      !ReadField(at, end, "\"m\":", measured) || !ReadField(at, end, "\"t\":", message.sentUs)) {
    return std::nullopt;
  }
  message.measured = measured != 0;
  return message;
}

std::optional<BenchMessage> ParseDeliveryPayload(const std::string& payload) {
  if (payload.size() < 8) return std::nullopt;
  const std::size_t headerLength = ReadU32(payload, 0);
  // Compared against the size less both 4-byte length prefixes, so the second prefix is sure to
  // lie inside the payload and the subtraction below cannot wrap.
  if (headerLength > payload.size() - 8) return std::nullopt;
  const std::size_t textAt = 4 + headerLength + 4;
  const std::size_t textLength = ReadU32(payload, 4 + headerLength);
  if (textLength > payload.size() - textAt) return std::nullopt;
  return ParseMessageText(payload.data() + textAt, textLength);
}

client::UserState PackState(const BenchMessage& message) {
  // Bit 31 is kept free for the measured flag. Sequence 70000, measured, becomes 0x80011170, so a
  // holds 0x8001 and b 0x1170.
  const auto sequence = static_cast<std::uint32_t>(message.sequence) & 0x7FFFFFFFu;
  const std::uint32_t flagged = sequence | (message.measured ? 0x80000000u : 0u);
  const auto time = static_cast<std::uint32_t>(message.sentUs);
  client::UserState state;
  state.a = static_cast<std::int16_t>(flagged >> 16);
  state.b = static_cast<std::int16_t>(flagged & 0xFFFF);
  state.c = static_cast<std::int16_t>(time >> 16);
  state.d = static_cast<char>((time >> 8) & 0xFF);
  state.e = static_cast<char>(time & 0xFF);
  return state;
}

BenchMessage UnpackState(const client::UserState& state) {
  // Widens through the unsigned type first; a negative half would otherwise fill the upper bits
  // with ones and spoil the values joined to it. The sender is not in the record and stays 0.
  const auto u16 = [](std::int16_t v) { return static_cast<std::uint32_t>(static_cast<std::uint16_t>(v)); };
  const auto u8 = [](char v) { return static_cast<std::uint32_t>(static_cast<unsigned char>(v)); };
  const std::uint32_t flagged = u16(state.a) << 16 | u16(state.b);
  BenchMessage message;
  message.measured = (flagged & 0x80000000u) != 0;
  message.sequence = flagged & 0x7FFFFFFFu;
  message.sentUs = u16(state.c) << 16 | u8(state.d) << 8 | u8(state.e);
  return message;
}

// Unsigned subtraction survives the wrap: sent at 0xFFFFFF00 and received at 0x100000100 gives
// 0x200, or 512 microseconds. Both times must come from the same clock, and a delay of 2^32
// microseconds (about 71 minutes) or more shows up shortened.
std::int64_t ElapsedSince32(std::int64_t nowUs, std::int64_t sentUs32) {
  return static_cast<std::int64_t>(static_cast<std::uint32_t>(nowUs) -
                                   static_cast<std::uint32_t>(sentUs32));
}

}  // namespace vlm::bench
