#pragma once
// The decaying byte counters of a session: a count and the start of the window it covers.
#include <cstddef>
#include <cstdint>

namespace vlm::protocol {

// The shortest window the decay rule ever leaves behind; younger windows are judged as if
// they were this long, so a session's first seconds are not over-weighted.
constexpr std::int64_t kMinRateWindowSeconds = 15;

// Adds `bytes` (saturating at the largest 32-bit count), then applies the decay rule: once the
// window is 30 seconds old or more, the count is halved and the window start moves to now minus
// half the window. A `now` before the window start (a clock set back) moves the start to now
// and halves nothing: the bytes counted so far keep their weight.
void CountWithDecay(std::int32_t& counter, std::int64_t& windowStart, std::size_t bytes,
                    std::int64_t now);

// What a frame of `wireBytes` escaped bytes (delimiter not counted) whose command has a body of
// `bodyBytes` is charged: its wire bytes, and a compressed frame at least its code byte and
// body, as if it had come uncompressed. Other frames are never shorter than that: stuffing only
// adds bytes, and the encrypted form adds its marker.
std::size_t FrameCharge(std::size_t wireBytes, std::size_t bodyBytes);

// counter / max(now - windowStart, kMinRateWindowSeconds), in bytes per second.
double WindowRate(std::int32_t counter, std::int64_t windowStart, std::int64_t now);

}  // namespace vlm::protocol
