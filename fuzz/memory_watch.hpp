#pragma once
// What a fuzzer cannot see: how much memory one input costs the process. Under AddressSanitizer
// the allocator's hooks count live heap bytes and stop the process the moment one input holds
// more than the bound (so a gigabyte fan-out fails in milliseconds, not after it ran); in other
// builds the peak resident size is compared before and after the input.
#include <cstddef>
#include <cstdint>

namespace vlm::fuzz {

class MemoryWatch {
 public:
  // Far more than any single frame or command needs: a 64 kB frame fanned out to every
  // connection of a harness stays under a few MiB.
  static constexpr std::int64_t kBoundBytes = 64LL * 1024 * 1024;

  // Starts counting from the current level; the destructor checks the peak growth.
  MemoryWatch();
  ~MemoryWatch() noexcept(false);

  MemoryWatch(const MemoryWatch&) = delete;
  MemoryWatch& operator=(const MemoryWatch&) = delete;

  // Growth above the level at construction, at its highest so far.
  std::int64_t PeakGrowth() const;

 private:
  std::int64_t startRss_ = 0;
};

}  // namespace vlm::fuzz
