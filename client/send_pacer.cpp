#include "client/send_pacer.hpp"

#include <algorithm>

namespace client {
namespace {

// The server's shortest divisor, and the age of a window at which it halves the count.
constexpr std::int64_t kMinimumWindow = 15;
constexpr std::int64_t kDecayAge = 30;
// Our clock and the server's differ by network delay and by where the seconds tick over;
// aiming a little below the limit keeps those out of the judgement.
constexpr double kMargin = 0.9;
// A frame so large that it never fits would otherwise wait for ever; past this we send anyway.
constexpr std::int64_t kLongestWait = 24 * 60 * 60;

}  // namespace

double SendPacer::RateAfter(std::int64_t at, std::size_t bytes, std::int64_t& counter,
                            std::int64_t& windowStart) const {
  counter += static_cast<std::int64_t>(bytes);
  const std::int64_t age = at - windowStart;
  if (age >= kDecayAge) {
    counter /= 2;
    windowStart = at - age / 2;
  }
  const std::int64_t divisor = std::max(kMinimumWindow, at - windowStart);
  return static_cast<double>(counter) / static_cast<double>(divisor);
}

std::int64_t SendPacer::WaitSeconds(std::int64_t elapsedSeconds, std::size_t bytes) const {
  if (limit_ <= 0) {
    return 0;
  }
  for (std::int64_t wait = 0; wait < kLongestWait; ++wait) {
    std::int64_t counter = counter_;
    std::int64_t windowStart = windowStart_;
    if (RateAfter(elapsedSeconds + wait, bytes, counter, windowStart) <= limit_ * kMargin) {
      return wait;
    }
  }
  return kLongestWait;
}

void SendPacer::Sent(std::int64_t elapsedSeconds, std::size_t bytes) {
  RateAfter(elapsedSeconds, bytes, counter_, windowStart_);
}

}  // namespace client
