// The worst case of memory the settings allow, the warning when it does not fit the cgroup's
// limit, and the shipped fleet's pod limit against its own configuration.
#include "server/memory_budget.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace vlm::server {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kMiB = 1024 * 1024;

config::Config ConfigOf(const std::string& json) {
  std::istringstream in(json);
  return config::Config::Parse(in);
}

// What the kernel allows by default: SO_RCVBUF 1 MiB doubled, send autotuning up to 4 MiB.
const SocketBufferBounds kLinuxSockets{2 * kMiB, 4 * kMiB};

struct WarningCase {
  const char* name;
  std::string json;
  std::int64_t limit;
  // Empty for none.
  std::string warning;
};
void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

class MemoryLimitWarningTest : public ::testing::TestWithParam<WarningCase> {};

TEST_P(MemoryLimitWarningTest, WarnsOnlyWhenTheWorstCaseDoesNotFit) {
  const WarningCase& c = GetParam();
  const std::optional<std::string> warning =
      MemoryLimitWarning(ConfigOf(c.json), kLinuxSockets, c.limit, "/sys/fs/cgroup/memory.max");
  EXPECT_EQ(warning.value_or(""), c.warning);
}

// Each default session: 1 MiB of output, 1 MiB of input, 6 MiB of socket buffers and 192 KiB of
// its own, 8.2 MiB in all; the rest is 16 MiB of program, the log's queues (20 MiB with a file,
// 8 MiB without) and one session's output in transit.
INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryLimitWarningTest,
    ::testing::Values(
        WarningCase{"DefaultsFitTheirArithmetic", "{\"log_directory\": \"\"}", 189 * kMiB, ""},
        WarningCase{"DefaultsOverTheOldPodLimit", "{\"log_directory\": \"\"}", 64 * kMiB,
                    "Memory: at capacity 20 the sessions may hold 163.8 MiB (8.2 MiB each: "
                    "output_limit_hard_bytes 1048576, 1 MiB of unread input, 6 MiB of socket "
                    "buffers) and the rest of the server 25 MiB, 188.8 MiB in all, more than the "
                    "memory limit of 64 MiB set in /sys/fs/cgroup/memory.max: the kernel would "
                    "end the server, every player with it, before an output limit cuts a client "
                    "off; lower capacity or output_limit_hard_bytes, or raise the limit"},
        // The file's queue waits for a stalled disk as well.
        WarningCase{"ALogFileCountsItsQueue", "{}", 189 * kMiB,
                    "Memory: at capacity 20 the sessions may hold 163.8 MiB (8.2 MiB each: "
                    "output_limit_hard_bytes 1048576, 1 MiB of unread input, 6 MiB of socket "
                    "buffers) and the rest of the server 37 MiB, 200.8 MiB in all, more than the "
                    "memory limit of 189 MiB set in /sys/fs/cgroup/memory.max: the kernel would "
                    "end the server, every player with it, before an output limit cuts a client "
                    "off; lower capacity or output_limit_hard_bytes, or raise the limit"},
        WarningCase{"SmallerRoomFits", "{\"capacity\": 4, \"log_directory\": \"\"}", 64 * kMiB,
                    ""},
        WarningCase{"NoSessionsAdmitted", "{\"capacity\": 0}", 64 * kMiB, ""},
        WarningCase{"NoHardOutputBound", "{\"output_limit_hard_bytes\": 0}", 1024 * kMiB,
                    "Memory: output_limit_hard_bytes 0 sets no bound, so a client that stops "
                    "reading can make the server hold any amount of memory, and the memory limit "
                    "of 1024 MiB set in /sys/fs/cgroup/memory.max would end it, every player "
                    "with it; give output_limit_hard_bytes a value"}),
    [](const auto& info) { return std::string(info.param.name); });

class ProcSysTest : public ::testing::Test {
 protected:
  ProcSysTest()
      : root_(fs::temp_directory_path() / ("vlm-memory-budget-" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
  }
  ~ProcSysTest() override { fs::remove_all(root_); }
  void Write(const std::string& path, const std::string& text) {
    fs::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path) << text;
  }
  fs::path root_;
};

TEST_F(ProcSysTest, SocketBuffersAsTheNamespaceBoundsThem) {
  // Nothing to read: what the sessions ask for, and Linux's default autotuning bound.
  SocketBufferBounds bounds = SocketBufferBounds::Read(root_);
  EXPECT_EQ(bounds.receive, 2 * kMiB);
  EXPECT_EQ(bounds.send, 4 * kMiB);
  // A lower rmem_max caps what SO_RCVBUF gets; tcp_wmem's third value is the send bound.
  Write("proc/sys/net/core/rmem_max", "212992\n");
  Write("proc/sys/net/ipv4/tcp_wmem", "4096\t16384\t6291456\n");
  bounds = SocketBufferBounds::Read(root_);
  EXPECT_EQ(bounds.receive, 2 * 212992);
  EXPECT_EQ(bounds.send, 6291456);
  // A higher one leaves what was asked.
  Write("proc/sys/net/core/rmem_max", "33554432\n");
  EXPECT_EQ(SocketBufferBounds::Read(root_).receive, 2 * kMiB);
}

// The shipped fleet runs the shipped configuration under its pod's memory limit: the worst case
// of those settings must fit, or the kernel ends a full room before any output limit fires.
TEST(FleetMemoryLimit, HoldsTheWorstCaseOfItsConfiguration) {
  std::ifstream in(std::string(VLM_SOURCE_DIR) + "/deploy/agones/fleet.yaml");
  ASSERT_TRUE(in) << "no fleet.yaml";
  const std::string yaml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::smatch limit;
  ASSERT_TRUE(std::regex_search(yaml, limit, std::regex(R"(limits:\s*\n(?:\s+cpu:.*\n)?\s+memory:\s*(\d+)Mi)")))
      << "no memory limit in fleet.yaml";
  const std::size_t json = yaml.find("config.json: |");
  ASSERT_NE(json, std::string::npos) << "no config.json in the fleet's ConfigMap";
  const config::Config config = ConfigOf(yaml.substr(yaml.find('{', json)));
  ASSERT_EQ(config.LogDirectory(), "") << "the fleet's config.json was not read";
  const std::int64_t limitBytes = std::stoll(limit[1]) * kMiB;
  EXPECT_LE(WorstCaseMemory(config, kLinuxSockets).Total(), limitBytes);
  EXPECT_EQ(MemoryLimitWarning(config, kLinuxSockets, limitBytes, "fleet.yaml"), std::nullopt);
}

}  // namespace
}  // namespace vlm::server
