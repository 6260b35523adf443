#include "protocol/delivery_header.hpp"

#include <charconv>
#include <cstddef>

namespace vlm::protocol {

namespace {

constexpr std::string_view kIdPrefix = "{\"id\":\"";
constexpr std::string_view kTimePrefix = "\",\"time\":\"";
constexpr std::string_view kEnd = "\"}";
constexpr std::string_view kTimeForm = "0000-00-00T00:00:00";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits where the form has 0, the form's own character elsewhere.
bool IsTime(std::string_view text) {
  if (text.size() != kTimeForm.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kTimeForm[i] == '0' ? !IsDigit(text[i]) : text[i] != kTimeForm[i]) return false;
  }
  return true;
}

// A 32-bit id in the form std::to_string gives it.
std::optional<std::int32_t> ReadId(std::string_view text) {
  const std::string_view digits = text.substr(text.empty() || text[0] != '-' ? 0 : 1);
  if (digits.empty() || (digits[0] == '0' && text.size() > 1)) return std::nullopt;
  std::int32_t id = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

}  // namespace

std::string WriteDeliveryHeader(std::int32_t senderId, std::string_view time) {
  std::string header;
  header.reserve(kIdPrefix.size() + 11 + kTimePrefix.size() + time.size() + kEnd.size());
  header += kIdPrefix;
  header += std::to_string(senderId);
  header += kTimePrefix;
  header += time;
  header += kEnd;
  return header;
}

std::optional<DeliveryHeader> ReadDeliveryHeader(std::string_view header) {
  const std::size_t fixed = kIdPrefix.size() + kTimePrefix.size() + kTimeForm.size() + kEnd.size();
  if (header.size() <= fixed || header.substr(0, kIdPrefix.size()) != kIdPrefix ||
      header.substr(header.size() - kEnd.size()) != kEnd) {
    return std::nullopt;
  }
  const std::size_t timeAt = header.size() - kEnd.size() - kTimeForm.size();
  const std::size_t idEnd = timeAt - kTimePrefix.size();
  if (header.substr(idEnd, kTimePrefix.size()) != kTimePrefix) return std::nullopt;
  const std::optional<std::int32_t> id =
      ReadId(header.substr(kIdPrefix.size(), idEnd - kIdPrefix.size()));
  const std::string_view time = header.substr(timeAt, kTimeForm.size());
  if (!id || !IsTime(time)) return std::nullopt;
  return DeliveryHeader{*id, std::string(time)};
}

}  // namespace vlm::protocol
