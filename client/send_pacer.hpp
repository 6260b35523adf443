#pragma once
// Keeps a client's sending within the server's receive limit. The server divides the bytes it
// received from a session by the seconds since the session's window start (at least 15), and
// halves the count when a frame arrives 30 s or more after that start; a frame over the limit is
// dropped without a word, over a second limit the session is closed. The pacer mirrors that
// arithmetic from the moment we connected (the server's window cannot start later than that)
// and says how long to wait before a frame so that the rate stays at or below the limit.
#include <cstddef>
#include <cstdint>

#include "protocol/version.hpp"

namespace vlm::client {

class SendPacer {
 public:
  // Limit in bytes per second; 0 means no pacing. The default is the server's default limit.
  explicit SendPacer(double limit = protocol::kDefaultReceiveLimit1) : limit_(limit) {}

  void SetLimit(double limit) { limit_ = limit; }

  // Whole seconds to wait, counted from elapsedSeconds since connecting, before a frame of
  // `bytes` may be sent so that the server's rate stays within the limit.
  std::int64_t WaitSeconds(std::int64_t elapsedSeconds, std::size_t bytes) const;
  // Records a frame of `bytes` sent at elapsedSeconds.
  void Sent(std::int64_t elapsedSeconds, std::size_t bytes);

  std::int64_t Counter() const { return counter_; }
  std::int64_t WindowStart() const { return windowStart_; }

 private:
  // The rate the server computes when a frame of `bytes` arrives at `at`, and the state after it.
  double RateAfter(std::int64_t at, std::size_t bytes, std::int32_t& counter,
                   std::int64_t& windowStart) const;

  double limit_;
  std::int32_t counter_ = 0;
  std::int64_t windowStart_ = 0;
};

}  // namespace vlm::client
