#pragma once
// What the kernel says of the event loop's core: how long the loop's thread ran and how long it
// was ready but waited for a core, and how many cores the process's cgroup quota allows. Under a
// quota (a container's CPU limit) a loop that wants more than its share is stopped for the rest
// of each period, tens of milliseconds at a time; its own CPU time then looks like spare time,
// and only the wait shows what it wanted.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace network {

struct CoreUse {
  std::chrono::nanoseconds ran{};
  // Ready to run and not running: other threads had the core, or the quota was spent.
  std::chrono::nanoseconds waited{};
};

// The calling thread's, from /proc/thread-self/schedstat; where that cannot be read, its CPU
// clock and no wait; zero where both fail.
CoreUse ThreadCoreUse();

// The first two numbers of a schedstat line (time run and time waited, in nanoseconds).
std::optional<CoreUse> ParseSchedstat(const std::string& text);

// The cores the process may use by its cgroup CPU quotas: the smallest quota on the way from its
// own cgroup up to the top of the mounted hierarchy, cgroup v2 or v1's cpu controller. nullopt
// where no quota is set or none can be read. Every path read is taken below root, so that tests
// can give a tree of their own.
std::optional<double> CgroupCoreLimit(const std::filesystem::path& root = "/");

}  // namespace network
