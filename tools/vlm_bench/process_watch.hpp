#pragma once
// CPU time and resident memory of another process, from /proc/PID.
#include <optional>
#include <sys/types.h>

namespace vlm::bench {

class ProcessWatch {
 public:
  explicit ProcessWatch(pid_t pid) : pid_(pid) {}

  // User plus system CPU seconds so far; nullopt once the process is gone.
  std::optional<double> CpuSeconds() const;
  // VmRSS in KiB; nullopt once the process is gone.
  std::optional<long> RssKib() const;

 private:
  pid_t pid_;
};

}  // namespace vlm::bench
