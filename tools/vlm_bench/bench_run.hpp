#pragma once
// One whole run: keys, workers, setup, warm-up, measured window, drain, and the figures.
#include <string>

#include "tools/vlm_bench/bench_options.hpp"

namespace vlm::bench {

struct BenchResult {
  // One JSON object on one line.
  std::string json;
  bool failed = false;  // a client failed or a measured delivery was lost
};

BenchResult RunBench(const BenchOptions& options);

}  // namespace vlm::bench
