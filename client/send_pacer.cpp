#include "client/send_pacer.hpp"

#include "protocol/traffic_counter.hpp"

namespace vlm::client {
namespace {

// Our clock and the server's differ by network delay and by where the seconds tick over;
// aiming a little below the limit keeps those out of the judgement.
constexpr double kMargin = 0.9;
// A frame so large that it never fits would otherwise wait for ever; past this we send anyway.
constexpr std::int64_t kLongestWait = 24 * 60 * 60;

}  // namespace

// The server's own counting, on our clock.
double SendPacer::RateAfter(std::int64_t at, std::size_t bytes, std::int32_t& counter,
                            std::int64_t& windowStart) const {
  protocol::CountWithDecay(counter, windowStart, bytes, at);
  return protocol::WindowRate(counter, windowStart, at);
}

std::int64_t SendPacer::WaitSeconds(std::int64_t elapsedSeconds, std::size_t bytes) const {
  if (limit_ <= 0) {
    return 0;
  }
  for (std::int64_t wait = 0; wait < kLongestWait; ++wait) {
    std::int32_t counter = counter_;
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

}  // namespace vlm::client
