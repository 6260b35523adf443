// The pacer against the server's arithmetic: whatever a client sends through it, the rate the
// server computes at each arrival stays within the limit, from wherever the server's window
// started (its session object is made before we connect).
#include "client/send_pacer.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace vlm::client {

namespace {

// The server's receive accounting for one session, in its whole seconds.
struct ServerCounter {
  std::int64_t counter = 0;
  std::int64_t windowStart = 0;

  double Arrive(std::int64_t now, std::int64_t bytes) {
    counter += bytes;
    const std::int64_t d = now - windowStart;
    if (d >= 30) {
      counter /= 2;
      windowStart = now - d / 2;
    }
    return static_cast<double>(counter) / static_cast<double>(std::max<std::int64_t>(15, now - windowStart));
  }
};

struct Traffic {
  const char* name;
  std::vector<std::size_t> frames;
};

const Traffic kTraffic[] = {
    {"Login2048", {306, 297, 3, 40}},
    {"Login4096", {562, 553, 3, 40}},
    {"LoginThenChatter", {306, 297, 3, 40, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60}},
    {"OneLargeMessage", {306, 297, 3, 40, 2500}},
    {"ManySmallRequests", std::vector<std::size_t>(120, 11)},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Traffic& c, std::ostream* os) { *os << c.name; }

class PacedTraffic : public ::testing::TestWithParam<Traffic> {};

TEST_P(PacedTraffic, NeverTakesTheServersRateOverTheLimit) {
  const double limit = 60;
  // How long before our connect the server made the session, and where in its second we connect.
  for (const std::int64_t before : {0, 1, 14, 29, 31, 100}) {
    for (const double phase : {0.0, 0.5, 0.999}) {
      client::SendPacer pacer(limit);
      ServerCounter server;
      server.windowStart = -before;
      std::int64_t elapsed = 0;
      std::size_t total = 0;
      for (const std::size_t frame : GetParam().frames) {
        elapsed += pacer.WaitSeconds(elapsed, frame);
        pacer.Sent(elapsed, frame);
        total += frame;
        const auto now = static_cast<std::int64_t>(std::floor(phase + static_cast<double>(elapsed)));
        const double rate = server.Arrive(now, static_cast<std::int64_t>(frame));
        EXPECT_LE(rate, limit) << GetParam().name << " before=" << before << " phase=" << phase
                               << " at " << elapsed << " s";
      }
      // Waiting is bounded by what the limit needs, not open-ended.
      EXPECT_LE(static_cast<double>(elapsed), static_cast<double>(total) / (0.9 * limit) + 16)
          << GetParam().name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PacedTraffic, ::testing::ValuesIn(kTraffic),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SendPacer, LetsADefaultLoginThroughAtOnce) {
  client::SendPacer pacer;
  for (const std::size_t frame : {306u, 297u, 3u, 40u}) {
    EXPECT_EQ(pacer.WaitSeconds(0, frame), 0);
    pacer.Sent(0, frame);
  }
  // A long message right after it has to wait for the window to widen.
  EXPECT_GT(pacer.WaitSeconds(0, 500), 0);
  client::SendPacer off(0);
  EXPECT_EQ(off.WaitSeconds(0, 1000000), 0);
}

}  // namespace

}  // namespace vlm::client
