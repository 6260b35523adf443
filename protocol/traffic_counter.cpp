#include "protocol/traffic_counter.hpp"

#include <algorithm>
#include <limits>

namespace vlm::protocol {

void CountWithDecay(std::int32_t& counter, std::int64_t& windowStart, std::size_t bytes,
                    std::int64_t now) {
  // A fast peer can pass 2 GiB inside one window; wrapping would turn its rate negative.
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  const std::int64_t room = kMax - std::max<std::int64_t>(counter, 0);
  counter = static_cast<std::uint64_t>(bytes) > static_cast<std::uint64_t>(room)
                ? static_cast<std::int32_t>(kMax)
                : static_cast<std::int32_t>(counter + static_cast<std::int64_t>(bytes));

  // A clock that went back would otherwise make the window decades long, and its rate nil.
  if (now < windowStart) {
    windowStart = now;
    return;
  }
  const std::int64_t elapsed = now - windowStart;
  if (elapsed >= 30) {
    counter /= 2;
    windowStart = now - elapsed / 2;
  }
}

std::size_t FrameCharge(std::size_t wireBytes, std::size_t bodyBytes) {
  // 60 wire bytes with a 500-byte body are charged 501.
  return std::max(wireBytes, 1 + bodyBytes);
}

double WindowRate(std::int32_t counter, std::int64_t windowStart, std::int64_t now) {
  const std::int64_t window = std::max(now - windowStart, kMinRateWindowSeconds);
  return static_cast<double>(counter) / static_cast<double>(window);
}

}  // namespace vlm::protocol
