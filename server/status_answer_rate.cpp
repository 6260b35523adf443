#include "server/status_answer_rate.hpp"

#include <algorithm>
#include <utility>

namespace vlm::server {

StatusAnswerRate::StatusAnswerRate(double perSecond, double burst, Clock clock,
                                   std::size_t sources)
    : perSecond_(perSecond),
      burst_(std::max(burst, 1.0)),
      clock_(std::move(clock)),
      buckets_(sources) {}

bool StatusAnswerRate::Allow(const boost::asio::ip::address& source) {
  if (perSecond_ <= 0) return true;
  const auto now = clock_();
  Bucket& bucket = buckets_.Touch(source);
  if (!bucket.made) {
    bucket = Bucket{true, burst_, now};
  } else if (now > bucket.refilled) {
    const double seconds = std::chrono::duration<double>(now - bucket.refilled).count();
    bucket.tokens = std::min(burst_, bucket.tokens + seconds * perSecond_);
    bucket.refilled = now;
  }
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

}  // namespace vlm::server
