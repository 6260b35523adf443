/*
 * Reads the wall and steady clocks in whole seconds; the steady one's fraction is cut, 1.9 s
 * giving 1.
 */
#include "logging/clock.hpp"

#include <chrono>
#include <ctime>

namespace vlm::logging {

std::int64_t SystemSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::int64_t MonotonicSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace vlm::logging
