#pragma once
// The one seam through which time enters: seconds of a clock that never steps back for the
// traffic counters, and seconds since 1970 for the texts built from UTC and local time. Tests
// pass their own clock.
#include <cstdint>
#include <functional>

namespace vlm::logging {

using SecondsClock = std::function<std::int64_t()>;

// Wall-clock seconds since 1970-01-01 UTC.
std::int64_t SystemSeconds();
// Seconds since an arbitrary start, never stepping back when the wall clock is set: what a
// window of traffic is measured on.
std::int64_t MonotonicSeconds();

}  // namespace vlm::logging
