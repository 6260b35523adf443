#pragma once
// What the main thread and the worker threads share during a run: the phase, the time base,
// and one block of counters per worker (summed by the main thread, written by one worker).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vlm::bench {

enum class Phase : int {
  kSetup,    // sessions connect and log in
  kWarmup,   // traffic runs, nothing is measured
  kMeasure,  // traffic runs; what is sent now is measured
  kDrain,    // no new traffic; waiting for the measured messages to arrive
  kStop,
};

// Each counter has one writer (its worker) and is only read elsewhere, so a relaxed load and
// store adds without the cost of a locked read-modify-write.
inline void Bump(std::atomic<std::int64_t>& counter, std::int64_t by = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

struct alignas(64) WorkerCounters {
  std::atomic<std::int64_t> ready{0};
  std::atomic<std::int64_t> failed{0};
  std::atomic<std::int64_t> sent{0};
  std::atomic<std::int64_t> measuredSent{0};
  std::atomic<std::int64_t> delivered{0};
  std::atomic<std::int64_t> measuredDelivered{0};
  // Deliveries that arrived while the phase was kMeasure, measured or not.
  std::atomic<std::int64_t> windowDelivered{0};
  // Completed connect or login loops, in total and while measuring.
  std::atomic<std::int64_t> completed{0};
  std::atomic<std::int64_t> measuredCompleted{0};
  std::atomic<std::int64_t> inProgress{0};
  // The phase of the worker's last finished round, published once the round's sends are
  // counted: from kDrain on, it sends no measured message any more.
  std::atomic<Phase> phaseSeen{Phase::kSetup};
};

struct CounterTotals {
  std::int64_t ready = 0;
  std::int64_t failed = 0;
  std::int64_t sent = 0;
  std::int64_t measuredSent = 0;
  std::int64_t delivered = 0;
  std::int64_t measuredDelivered = 0;
  std::int64_t windowDelivered = 0;
  std::int64_t completed = 0;
  std::int64_t measuredCompleted = 0;
  std::int64_t inProgress = 0;
  // The earliest phaseSeen of all workers.
  Phase slowestPhase = Phase::kStop;
};

// Whether every measured message has reached its receivers. A worker may still be sending one
// it stamped in kMeasure after the phase has moved on, so until every worker has finished a
// round in kDrain the count of measured messages is not final.
bool Drained(const CounterTotals& totals, std::int64_t receiversPerMessage);

class RunControl {
 public:
  explicit RunControl(int workers);

  Phase GetPhase() const { return phase_.load(std::memory_order_acquire); }
  void SetPhase(Phase phase) { phase_.store(phase, std::memory_order_release); }

  // Microseconds since the run began, on the monotonic clock all threads share.
  std::int64_t NowUs() const;
  // The same clock's reading at `when`.
  std::int64_t UsAt(std::chrono::steady_clock::time_point when) const;

  // The admission order's next place (setup_order.hpp): the session there may connect; once
  // the server has admitted it (or it failed), Admitted passes the turn on.
  std::int64_t AdmissionTurn() const { return admissionTurn_.load(std::memory_order_acquire); }
  void Admitted() { admissionTurn_.fetch_add(1, std::memory_order_acq_rel); }

  WorkerCounters& Counters(int worker) { return counters_[static_cast<std::size_t>(worker)]; }
  CounterTotals Totals() const;

  // Keeps the first few failure reasons for the report.
  void NoteFailure(const std::string& what);
  std::vector<std::string> Failures() const;

 private:
  std::atomic<Phase> phase_{Phase::kSetup};
  std::atomic<std::int64_t> admissionTurn_{0};
  std::chrono::steady_clock::time_point epoch_;
  std::vector<WorkerCounters> counters_;
  mutable std::mutex failuresMutex_;
  std::vector<std::string> failures_;
};

}  // namespace vlm::bench
