#pragma once
// What the event loop counts for an observer on another thread (the metrics endpoint). Each
// value has one writer, the event-loop thread, so an update is a relaxed load and store: no
// lock and no locked read-modify-write on the hot path; a reader sees every value whole.
#include <atomic>
#include <cstdint>
#include <vector>

namespace vlm::network {

class LoopCounter {
 public:
  void Add(std::uint64_t n = 1) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class LoopGauge {
 public:
  void Set(std::int64_t value) { value_.store(value, std::memory_order_relaxed); }
  std::int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Durations in seconds, counted into buckets with fixed upper bounds and one bucket above them.
class LoopHistogram {
 public:
  struct Snapshot {
    std::vector<double> upperBounds;
    // Per upper bound, the observations at or below it; then the count of all of them.
    std::vector<std::uint64_t> cumulativeCounts;
    double sum = 0;
  };

  // The bounds ascend.
  explicit LoopHistogram(std::vector<double> upperBounds);

  void Observe(double seconds);
  // Buckets are read one by one while the loop may add: the snapshot may lag by the
  // observations made meanwhile, but its counts are cumulative and its total is their sum.
  Snapshot Read() const;

 private:
  std::vector<double> upperBounds_;
  std::vector<LoopCounter> buckets_;
  LoopCounter sumNanoseconds_;
};

struct ServerCounters {
  // Snapshots the loop refreshes; see Server::RefreshSessionGauges.
  LoopGauge sessionsAdmitted;
  LoopGauge sessionsRegistered;
  // The capacity setting, which a reload may change.
  LoopGauge capacity;

  LoopCounter connectionsAccepted;
  LoopCounter connectionsRefused;
  // Refused because their address held max_connections_per_address already.
  LoopCounter connectionsRefusedPerAddress;
  LoopCounter connectionsBlocked;
  LoopCounter commandsThrottled;
  LoopCounter sessionsBanished;
  LoopCounter framesReceived;
  LoopCounter bytesReceived;
  LoopCounter framesSent;
  LoopCounter bytesSent;
  LoopCounter jsonMessagesRelayed;
  LoopCounter jsonMessageDeliveries;
  LoopCounter stateUpdatesRelayed;
  LoopCounter stateUpdateDeliveries;
  LoopCounter registers;
  LoopCounter loginDeadlineClosures;
  LoopCounter sendQueueCutOffs;
  // Lines about bad input counted into summary lines instead of written (BadInputLog).
  LoopCounter logLinesSummarised;
  LoopCounter statusAnswers;
  // Queries over their source's answer rate.
  LoopCounter statusAnswersDropped;
  // Errors the UDP socket reported, mostly ICMP answers to datagrams sent to closed ports.
  LoopCounter udpReceiveErrors;

  // An RSA signature takes milliseconds; a loop round from microseconds up.
  LoopHistogram registerSigningSeconds{{0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.25}};
  LoopHistogram loopRoundSeconds{
      {0.00001, 0.00005, 0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1.0}};
};

}  // namespace vlm::network
