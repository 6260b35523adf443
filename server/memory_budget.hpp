#pragma once
// The most memory the settings let the server hold, against the memory limit of its cgroup: a
// container whose limit is lower is ended by the kernel, every player with it, before any of the
// server's own bounds cuts a client off. The count is the worst case of every admitted session
// at once: its output up to output_limit_hard_bytes, its unread input, and the kernel's socket
// buffers, which are charged to the cgroup too; then the rest of the server.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "config/config.hpp"

namespace vlm::server {

// What the kernel lets one session's socket hold, as this network namespace sets it.
struct SocketBufferBounds {
  // Twice the SO_RCVBUF the sessions ask for (the kernel doubles it for its bookkeeping), at
  // most twice net.core.rmem_max.
  std::int64_t receive = 0;
  // The most the send buffer may grow to by itself: the third value of net.ipv4.tcp_wmem.
  std::int64_t send = 0;

  // From root/proc/sys; a value that cannot be read is taken at Linux's default.
  static SocketBufferBounds Read(const std::filesystem::path& root = "/");
};

struct MemoryBudget {
  // Per admitted session; output is 0 without a hard bound, which bounds nothing.
  std::int64_t output = 0;
  std::int64_t input = 0;
  std::int64_t socketBuffers = 0;
  std::int64_t state = 0;
  // The program itself, the log's queues, and one session's output copied as it grows.
  std::int64_t rest = 0;
  std::int32_t capacity = 0;

  std::int64_t PerSession() const { return output + input + socketBuffers + state; }
  std::int64_t Total() const;
};

MemoryBudget WorstCaseMemory(const config::Config& config, const SocketBufferBounds& sockets);

// The warning when the worst case does not fit limitBytes (set in source), or when no hard
// output bound makes it unbounded; nothing when it fits.
std::optional<std::string> MemoryLimitWarning(const config::Config& config,
                                              const SocketBufferBounds& sockets,
                                              std::int64_t limitBytes, const std::string& source);

// Logs MemoryLimitWarning for the cgroup limit the process runs under, if it has one.
void WarnIfOverMemoryLimit(const config::Config& config);

}  // namespace vlm::server
