#include "server/memory_budget.hpp"

#include <algorithm>
#include <fstream>

#include <boost/format.hpp>

#include "logging/logger.hpp"
#include "network/core_use.hpp"
#include "network/server.hpp"
#include "network/session.hpp"

namespace vlm::server {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
// Measured: about 10 MiB resident when idle; the signers, the metrics endpoint and the account
// store's records take the rest.
constexpr std::int64_t kProgramBytes = 16 * kMiB;
// A session's own objects and the buffers it keeps between writes and reads, beside its bounded
// output and input (about 26 KiB with a registered user, 64 KiB each kept for writing and
// reading).
constexpr std::int64_t kSessionStateBytes = 192 * 1024;
// Linux's own upper bound of send buffer autotuning, where the namespace's cannot be read.
constexpr std::int64_t kDefaultTcpSendMax = 4 * kMiB;

// The nth whole number of a file under /proc/sys, if it has one.
std::optional<std::int64_t> ReadSysctl(const std::filesystem::path& file, int nth) {
  std::ifstream in(file);
  std::int64_t value = 0;
  for (int i = 0; i <= nth; ++i) {
    if (!(in >> value)) return std::nullopt;
  }
  return value > 0 ? std::optional<std::int64_t>(value) : std::nullopt;
}

std::string InMiB(std::int64_t bytes) {
  // Rounded up: the point is whether it fits.
  const std::int64_t tenths = (bytes * 10 + kMiB - 1) / kMiB;
  if (tenths % 10 == 0) return std::to_string(tenths / 10) + " MiB";
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

}  // namespace

SocketBufferBounds SocketBufferBounds::Read(const std::filesystem::path& root) {
  SocketBufferBounds bounds;
  std::int64_t asked = network::Server::kSessionReceiveBufferBytes;
  if (const auto max = ReadSysctl(root / "proc/sys/net/core/rmem_max", 0)) {
    asked = std::min(asked, *max);
  }
  bounds.receive = 2 * asked;
  bounds.send =
      ReadSysctl(root / "proc/sys/net/ipv4/tcp_wmem", 2).value_or(kDefaultTcpSendMax);
  return bounds;
}

std::int64_t MemoryBudget::Total() const {
  return std::max<std::int32_t>(capacity, 0) * PerSession() + rest;
}

MemoryBudget WorstCaseMemory(const config::Config& config, const SocketBufferBounds& sockets) {
  MemoryBudget budget;
  budget.capacity = config.Capacity();
  budget.output = std::max<std::int64_t>(config.OutputLimitHardBytes(), 0);
  budget.input = static_cast<std::int64_t>(network::Session::kReceiveBufferLimit);
  budget.socketBuffers = sockets.receive + sockets.send;
  budget.state = kSessionStateBytes;
  const std::int64_t logQueues =
      config.LogDirectory().empty()
          ? static_cast<std::int64_t>(logging::Logger::kConsoleOnlyQueueBytes)
          : static_cast<std::int64_t>(logging::Logger::kFileQueueBytes +
                                      logging::Logger::kConsoleQueueBytes);
  // A queue that grows is copied into a larger one while the old one still exists.
  budget.rest = kProgramBytes + logQueues + budget.output;
  return budget;
}

std::optional<std::string> MemoryLimitWarning(const config::Config& config,
                                              const SocketBufferBounds& sockets,
                                              std::int64_t limitBytes, const std::string& source) {
  const MemoryBudget budget = WorstCaseMemory(config, sockets);
  const std::string limit = "the memory limit of " + InMiB(limitBytes) + " set in " + source;
  if (budget.capacity > 0 && config.OutputLimitHardBytes() <= 0) {
    return "Memory: output_limit_hard_bytes " + std::to_string(config.OutputLimitHardBytes()) +
           " sets no bound, so a client that stops reading can make the server hold any "
           "amount of memory, and " + limit +
           " would end it, every player with it; give output_limit_hard_bytes a value";
  }
  if (budget.Total() <= limitBytes) return std::nullopt;
  return (boost::format("Memory: at capacity %d the sessions may hold %s (%s each: "
                        "output_limit_hard_bytes %d, %s of unread input, %s of socket buffers) "
                        "and the rest of the server %s, %s in all, more than %s: the kernel "
                        "would end the server, every player with it, before an output limit "
                        "cuts a client off; lower capacity or output_limit_hard_bytes, or raise "
                        "the limit") %
          budget.capacity % InMiB(budget.capacity * budget.PerSession()) %
          InMiB(budget.PerSession()) % config.OutputLimitHardBytes() % InMiB(budget.input) %
          InMiB(budget.socketBuffers) % InMiB(budget.rest) % InMiB(budget.Total()) % limit)
      .str();
}

void WarnIfOverMemoryLimit(const config::Config& config) {
  const network::CgroupMemoryLimit limit;
  if (!limit.Bytes()) return;
  if (const std::optional<std::string> warning =
          MemoryLimitWarning(config, SocketBufferBounds::Read(), *limit.Bytes(), limit.Source())) {
    logging::LogWarning(*warning);
  }
}

}  // namespace vlm::server
