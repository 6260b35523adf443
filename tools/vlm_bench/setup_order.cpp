#include "tools/vlm_bench/setup_order.hpp"

namespace vlm::bench {

std::int64_t SetupPosition(std::int64_t tag, std::int64_t clients, int threads, Layout layout) {
  if (layout == Layout::kInterleaved) return tag;
  const std::int64_t thread = tag % threads;
  // Thread j holds the tags j, j + threads, ...: ceil((clients - j) / threads) of them.
  std::int64_t before = 0;
  for (std::int64_t j = 0; j < thread; ++j) before += (clients - j + threads - 1) / threads;
  return before + tag / threads;
}

}  // namespace vlm::bench
