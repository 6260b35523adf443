#pragma once
// What the bench puts into the messages it relays: the sender, a sequence number, whether the
// message is measured, and its send time, so that every receiver can take the latency.
//   JSON text (JsonMessage, Redis payload): {"i":3,"s":17,"m":1,"t":1234567,"p":"xxxx"}, padded
//   with "p" to an exact size;
//   state record (UserStateUpdate): the values A and B hold the measured flag and a 31-bit
//   sequence, C, D and E the low 32 bits of the send time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "client/commands.hpp"

namespace vlm::bench {

struct BenchMessage {
  std::int64_t sender = 0;
  std::int64_t sequence = 0;
  bool measured = false;
  std::int64_t sentUs = 0;
};

// Exactly size bytes, or std::invalid_argument when the fields alone are longer.
std::string FormatMessageText(const BenchMessage& message, std::size_t size);
// nullopt for a text the bench did not write.
std::optional<BenchMessage> ParseMessageText(const char* text, std::size_t length);

// The message text of a JsonMessageDelivery payload (header string, then text string), without
// copying; nullopt when the payload does not have that layout.
std::optional<BenchMessage> ParseDeliveryPayload(const std::string& payload);

client::UserState PackState(const BenchMessage& message);
// The time comes back as the low 32 bits; the caller takes the difference modulo 2^32.
BenchMessage UnpackState(const client::UserState& state);

// Latency in microseconds between a 32-bit send time and now, modulo 2^32.
std::int64_t ElapsedSince32(std::int64_t nowUs, std::int64_t sentUs32);

}  // namespace vlm::bench
