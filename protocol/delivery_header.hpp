#pragma once
// The header object of a JsonMessageDelivery: {"id":"N","time":"T"} with no white space, N the
// sender's user id in decimal and T the UTC time of relaying as YYYY-MM-DDTHH:MM:SS. The server
// writes it and clients read it back; Read takes exactly the texts that Write makes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlm::protocol {

struct DeliveryHeader {
  std::int32_t senderId = 0;
  std::string time;  // YYYY-MM-DDTHH:MM:SS, UTC
};

std::string WriteDeliveryHeader(std::int32_t senderId, std::string_view time);

// nullopt for any other text: members in another order or with white space, an id that is not
// a 32-bit decimal as Write writes it (no sign but '-', no leading zero), a time of another form.
std::optional<DeliveryHeader> ReadDeliveryHeader(std::string_view header);

}  // namespace vlm::protocol
