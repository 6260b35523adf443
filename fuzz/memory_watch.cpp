/*
 * Bounds the heap one input may hold. With AddressSanitizer, the allocator hooks keep liveBytes as
 * a running total for the process, and a watch only records a baseline and clears the peak, so
 * growth is a difference. Otherwise the peak resident size is compared in the destructor. The hook
 * counters are shared, so watches must not overlap.
 */
#include "fuzz/memory_watch.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "fuzz/fuzz_check.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VLM_FUZZ_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VLM_FUZZ_HOOKS 1
#endif

#ifdef VLM_FUZZ_HOOKS
// The sanitizer runtime's allocator interface; GCC ships no header for it.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* pointer);
void __sanitizer_print_stack_trace();
}
#endif

namespace vlm::fuzz {
namespace {

std::int64_t PeakRssBytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in units of 1024 bytes.
  return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
}

#ifdef VLM_FUZZ_HOOKS
// The allocator's hooks are plain functions, so their counters cannot live in an object.
std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> baseline{0};
std::atomic<std::int64_t> peak{0};
std::atomic<bool> watching{false};

void OnMalloc(const volatile void*, std::size_t size) {
  const std::int64_t now =
      liveBytes.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
  // The total is kept between watches too, so that the next baseline is current.
  if (!watching.load(std::memory_order_relaxed)) return;
  const std::int64_t growth = now - baseline.load(std::memory_order_relaxed);
  std::int64_t high = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads high with what another thread stored, so the loop ends once the peak
  // is at least growth.
  while (growth > high && !peak.compare_exchange_weak(high, growth)) {
  }
  if (growth > MemoryWatch::kBoundBytes) {
    // Inside the allocator: no allocation, only a fixed text, the stack and the end.
    watching = false;
    char line[160];
    const int n = std::snprintf(line, sizeof line,
                                "\n==MemoryWatch== one input holds %lld bytes of heap, over the "
                                "bound of %lld bytes\n",
                                static_cast<long long>(growth),
                                static_cast<long long>(MemoryWatch::kBoundBytes));
    if (n > 0) {
      const ssize_t ignored = ::write(2, line, static_cast<std::size_t>(n));
      (void)ignored;
    }
    __sanitizer_print_stack_trace();
    std::abort();
  }
}

void OnFree(const volatile void* pointer) {
  if (pointer == nullptr) return;
  // Blocks allocated before the hooks were installed are subtracted too, so the total can fall
  // below zero; only its distance from the baseline counts.
  liveBytes.fetch_sub(
      static_cast<std::int64_t>(__sanitizer_get_allocated_size(pointer)));
}

bool InstallHooks() {
  __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
  return true;
}
#endif

}  // namespace

MemoryWatch::MemoryWatch() {
#ifdef VLM_FUZZ_HOOKS
  // A static local, so that later watches do not install the hooks again and count each block
  // twice.
  static const bool installed = InstallHooks();
  (void)installed;
  baseline = liveBytes.load();
  peak = 0;
  // Set last, so that no allocation is measured against an earlier watch's baseline.
  watching = true;
#endif
  startRss_ = PeakRssBytes();
}

MemoryWatch::~MemoryWatch() noexcept(false) {
#ifdef VLM_FUZZ_HOOKS
  watching = false;
#endif
  const std::int64_t growth = PeakGrowth();
  // Already unwinding: the first failure is the one to report.
  if (std::uncaught_exceptions() > 0) return;
  Check(growth <= kBoundBytes, "one input raised the memory high-water mark by " +
                                   std::to_string(growth) + " bytes, over the bound of " +
                                   std::to_string(kBoundBytes));
}

std::int64_t MemoryWatch::PeakGrowth() const {
#ifdef VLM_FUZZ_HOOKS
  return peak.load();
#else
  // The high-water mark never falls, so an input that stays below an earlier peak shows a growth
  // of 0.
  return PeakRssBytes() - startRss_;
#endif
}

}  // namespace vlm::fuzz
