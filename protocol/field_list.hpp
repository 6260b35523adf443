#pragma once
// The Join payload: field ids, each followed by a string value when it is name, trip or user
// text; any other id stands alone.
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/payload_reader.hpp"

namespace vlm::protocol {

struct FieldEntry {
  std::uint16_t fieldId = 0;
  std::string value;
};

// True for the three fields that carry a value in a field list.
bool FieldCarriesValue(std::uint16_t fieldId);

// The entries that carry a value, in order. Strict: a list that does not end on an entry
// boundary raises PayloadError. Lenient: read by the shared decoders' rules, so every list
// reads as something.
std::vector<FieldEntry> ReadFieldList(const std::string& list,
                                      PayloadReader::Mode mode = PayloadReader::Mode::kStrict);

}  // namespace vlm::protocol
