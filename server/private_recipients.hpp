#pragma once
// Whom a JsonMessage names: the children of its top-level "private" member, each a user id.
#include <cstdint>
#include <string>
#include <vector>

namespace vlm::server {

// The elements of a top-level "private" array, or the member values of such an object, in
// document order; a plain value, or a message that is not an object, names nobody. The whole
// message is read all the same: a text that is not JSON, or a child that is not a JSON number
// or string of digits within 32 bits unsigned, raises a std::exception.
std::vector<std::uint32_t> PrivateRecipients(const std::string& message);

}  // namespace vlm::server
