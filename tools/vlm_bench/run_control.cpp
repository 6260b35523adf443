#include "tools/vlm_bench/run_control.hpp"

#include <algorithm>

namespace vlm::bench {
namespace {

constexpr std::size_t kFailuresKept = 5;

}  // namespace

// Sized once and never resized, because workers hold references to their blocks.
RunControl::RunControl(int workers)
    : epoch_(std::chrono::steady_clock::now()), counters_(static_cast<std::size_t>(workers)) {}

std::int64_t RunControl::NowUs() const { return UsAt(std::chrono::steady_clock::now()); }

std::int64_t RunControl::UsAt(std::chrono::steady_clock::time_point when) const {
  return std::chrono::duration_cast<std::chrono::microseconds>(when - epoch_).count();
}

CounterTotals RunControl::Totals() const {
  CounterTotals totals;
  for (const WorkerCounters& c : counters_) {
    // First, and acquiring: the counts the worker published with its phase are then read.
    totals.slowestPhase =
        std::min(totals.slowestPhase, c.phaseSeen.load(std::memory_order_acquire));
    totals.ready += c.ready.load(std::memory_order_relaxed);
    totals.failed += c.failed.load(std::memory_order_relaxed);
    totals.sent += c.sent.load(std::memory_order_relaxed);
    totals.measuredSent += c.measuredSent.load(std::memory_order_relaxed);
    totals.delivered += c.delivered.load(std::memory_order_relaxed);
    totals.measuredDelivered += c.measuredDelivered.load(std::memory_order_relaxed);
    totals.windowDelivered += c.windowDelivered.load(std::memory_order_relaxed);
    totals.completed += c.completed.load(std::memory_order_relaxed);
    totals.measuredCompleted += c.measuredCompleted.load(std::memory_order_relaxed);
    totals.inProgress += c.inProgress.load(std::memory_order_relaxed);
  }
  return totals;
}

bool Drained(const CounterTotals& totals, std::int64_t receiversPerMessage) {
  // 100 measured sends to 3 receivers each need 300 measured deliveries. With nothing measured, 0
  // >= 0 holds and the other two tests decide.
  return totals.slowestPhase >= Phase::kDrain &&
         totals.measuredDelivered >= totals.measuredSent * receiversPerMessage &&
         totals.inProgress == 0;
}

void RunControl::NoteFailure(const std::string& what) {
  const std::lock_guard<std::mutex> lock(failuresMutex_);
  // Later reasons are dropped here, though Worker::CountFailure still counts each one.
  if (failures_.size() < kFailuresKept) failures_.push_back(what);
}

std::vector<std::string> RunControl::Failures() const {
  const std::lock_guard<std::mutex> lock(failuresMutex_);
  // Copied while the lock is held, so a worker failing later cannot change the caller's list.
  return failures_;
}

}  // namespace vlm::bench
