#include "server/private_recipients.hpp"

#include <stdexcept>

#include "json/reader.hpp"

namespace vlm::server {

namespace {

// A recipient is a JSON number or a string of digits that fits in 32 bits unsigned.
std::uint32_t ToUserId(const std::string& text) {
  const bool digits = !text.empty() && text.size() <= 10 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoull(text) > 0xFFFFFFFFull) {
    throw std::invalid_argument("JsonMessage: \"private\" holds \"" + text +
                                "\", which is not a user id");
  }
  return static_cast<std::uint32_t>(std::stoull(text));
}

}  // namespace

std::vector<std::uint32_t> PrivateRecipients(const std::string& message) {
  std::vector<std::uint32_t> recipients;
  // Only that member is kept of the message, which is read whole all the same.
  for (const std::string& text : json::ReadChildTexts(message, "private")) {
    recipients.push_back(ToUserId(text));
  }
  return recipients;
}

}  // namespace vlm::server
