#pragma once
// The one seam through which time enters: seconds since 1970 for the traffic counters, and
// the same seconds for the texts built from UTC and local time. Tests pass their own clock.
#include <cstdint>
#include <functional>

namespace vlm::logging {

using SecondsClock = std::function<std::int64_t()>;

// Wall-clock seconds since 1970-01-01 UTC.
std::int64_t SystemSeconds();

}  // namespace vlm::logging
