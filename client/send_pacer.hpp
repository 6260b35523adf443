#pragma once
// Keeps a client's sending within the server's receive limit (docs/protocol.md, section 6): it
// mirrors the server's arithmetic from the moment we connected, when the server's window starts
// at the latest, and says how long to wait before a frame so the rate stays within the limit.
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
