#pragma once
// User fields as they appear in change records, Join and UpdateUserField, and the lengths the
// server accepts for the three a client sets.
#include <cstddef>
#include <cstdint>
#include <string>

namespace vlm::protocol {

constexpr std::uint16_t kFieldRevision = 0;        // 32-bit, kept by the store, never sent
constexpr std::uint16_t kFieldPublicKey = 1;       // string, kept by the store, never sent
constexpr std::uint16_t kFieldOnline = 2;          // 8-bit
constexpr std::uint16_t kFieldName = 163;          // string
constexpr std::uint16_t kFieldTrip = 164;          // string; the client sends the secret source
constexpr std::uint16_t kFieldUserText = 165;      // string
constexpr std::uint16_t kFieldGlobalAddress = 240; // string
constexpr std::uint16_t kFieldUdpPort = 241;       // 16-bit

constexpr std::size_t kMaxNameBytes = 32;
constexpr std::size_t kMaxTripSourceBytes = 64;
constexpr std::size_t kMaxUserTextBytes = 64;

// Name, trip source and user text are taken when 1 to their maximum bytes long.
inline bool FieldLengthAccepted(const std::string& value, std::size_t maxBytes) {
  return !value.empty() && value.size() <= maxBytes;
}

}  // namespace vlm::protocol
