#pragma once
// One generator thread: its EventLoop, its share of the sessions, its latency histogram. The
// workload subclasses decide what the sessions do; Run is the thread body.
#include <netinet/in.h>

#include <cstdint>
#include <vector>

#include "client/client_key.hpp"
#include "tools/vlm_bench/bench_options.hpp"
#include "tools/vlm_bench/event_loop.hpp"
#include "tools/vlm_bench/latency_histogram.hpp"
#include "tools/vlm_bench/run_control.hpp"

namespace vlm_bench {

class Worker {
 public:
  Worker(int index, const BenchOptions& options, RunControl& control, const sockaddr_in& target,
         const std::vector<client::ClientKey>& keys);
  virtual ~Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Until the phase is kStop; an exception ends the thread and counts as a failed client.
  void Run();
  const LatencyHistogram& Histogram() const { return histogram_; }

 protected:
  // Before the first poll.
  virtual void Start() = 0;
  // After every poll, with no callback of a session on the stack.
  virtual void Tick(std::int64_t nowUs) = 0;

  // The global numbers 0..count-1 that belong to this worker: index, index + threads, ...
  std::vector<std::int64_t> OwnTags(std::int64_t count) const;
  void CountFailure(const std::string& what);
  // Sending is allowed in these phases only.
  static bool Sending(Phase phase) { return phase == Phase::kWarmup || phase == Phase::kMeasure; }

  int index_;
  const BenchOptions& options_;
  RunControl& control_;
  WorkerCounters& counters_;
  sockaddr_in target_;
  const std::vector<client::ClientKey>& keys_;
  EventLoop loop_;
  LatencyHistogram histogram_;
};

}  // namespace vlm_bench
