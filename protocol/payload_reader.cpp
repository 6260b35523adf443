/*
 * Takes typed values off the front of a private copy of a payload: each Read checks the room it
 * needs through Need, then the shared decoder moves the start of rest_, so reads must follow wire
 * order.
 */
#include "protocol/payload_reader.hpp"

#include <utility>

#include "protocol/encoding.hpp"

namespace vlm::protocol {

PayloadReader::PayloadReader(const std::string& payload, std::string what, Mode mode)
    : payload_(payload), rest_(payload_), what_(std::move(what)), mode_(mode) {}

void PayloadReader::Need(std::size_t bytes) const {
  if (mode_ == Mode::kStrict && rest_.size() < bytes) {
    throw PayloadError(what_ + ": payload ends inside its layout");
  }
}

void PayloadReader::Read(char& value) {
  Need(1);
  value = DecodeU8(rest_);
}

void PayloadReader::Read(std::int16_t& value) {
  Need(2);
  value = static_cast<std::int16_t>(DecodeU16(rest_));
}

void PayloadReader::Read(std::uint16_t& value) {
  Need(2);
  value = DecodeU16(rest_);
}

void PayloadReader::Read(std::int32_t& value) {
  Need(4);
  value = DecodeU32(rest_);
}

void PayloadReader::Read(std::uint32_t& value) {
  Need(4);
  value = static_cast<std::uint32_t>(DecodeU32(rest_));
}

void PayloadReader::Read(std::string& value) {
  if (mode_ == Mode::kStrict) {
    Need(4);
    // The length is decoded through a copy of the view, so rest_ still starts at the prefix for
    // DecodeString. A length of 10 needs 14 bytes left.
    std::string_view prefix = rest_.substr(0, 4);
    const auto length = static_cast<std::uint32_t>(DecodeU32(prefix));
    Need(4 + static_cast<std::size_t>(length));
  }
  value = DecodeString(rest_);
}

}  // namespace vlm::protocol
