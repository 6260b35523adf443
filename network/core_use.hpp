#pragma once
// What the kernel says of the event loop's core: how long the loop's thread ran and how long it
// was ready but waited for a core, and how many cores the process's cgroup quota allows (under a
// quota, only the wait shows what a throttled loop wanted: docs/design.md, "network/"). Beside
// it, the memory limit of the process's cgroup.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vlm::network {

struct CoreUse {
  std::chrono::nanoseconds ran{};
  // Ready to run and not running: other threads had the core, or the quota was spent. Unknown
  // where the kernel's scheduler statistics cannot be read.
  std::optional<std::chrono::nanoseconds> waited;
};

// The calling thread's: its CPU clock, and its run delay from /proc/thread-self/schedstat.
CoreUse ThreadCoreUse();

// The run delay of a schedstat line, its second number (nanoseconds).
std::optional<std::chrono::nanoseconds> ParseRunDelay(const std::string& text);

// The process's cgroup CPU quota: the smallest on the way from its own cgroup up to the top of
// the mounted hierarchy, cgroup v2 or v1's cpu controller. Where it may be set is found once
// (mountinfo can run to thousands of lines); what it is, is read anew on each Cores(). Every
// path is taken below root, so that tests can give a tree of their own.
// One directory where a controller's limits may be set, and whether it is cgroup v2's.
struct CgroupDir {
  std::filesystem::path path;
  bool v2 = false;
};

class CgroupQuota {
 public:
  explicit CgroupQuota(const std::filesystem::path& root = "/");
  // In cores; nullopt where no quota is set or none can be read.
  std::optional<double> Cores() const;

 private:
  std::vector<CgroupDir> dirs_;
};

// The process's cgroup memory limit: the smallest on the way from its own cgroup up to the top
// of the mounted hierarchy, cgroup v2's memory.max or v1's memory.limit_in_bytes. Read once.
class CgroupMemoryLimit {
 public:
  explicit CgroupMemoryLimit(const std::filesystem::path& root = "/");
  // Bytes; nullopt where no limit is set or none can be read.
  std::optional<std::int64_t> Bytes() const { return bytes_; }
  // The file that sets it, as the process sees it ("/sys/fs/cgroup/pod/memory.max").
  const std::string& Source() const { return source_; }

 private:
  std::optional<std::int64_t> bytes_;
  std::string source_;
};

}  // namespace vlm::network
