/*
 * Checks how CPU quotas and memory limits are read from cgroup files, and how a thread's run time
 * and run delay are obtained. For the limit tests, a parameter supplies the text of a fake /proc
 * and cgroup tree; the fixture writes it under a temporary root, and the reader under test is
 * given that root in place of the real one. The tree must be written before the reader is
 * constructed. The last tests need no tree: they parse literal text, or compare two readings taken
 * around a measured busy loop.
 */
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "network/core_use.hpp"

namespace vlm::network {

namespace {

namespace fs = std::filesystem;

// mountinfo lines of a few common machines.
const std::string kV2Mount = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// The optional field shared:9 stands before the dash here and is absent from the other mounts, so
// the filesystem type can't be found by counting fields from the left.
const std::string kV1CpuMount =
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup "
    "rw,cpu,cpuacct\n";
// The controller name cpuset begins with cpu, so a lookup by prefix would take this mount for the
// CPU controller's. V1CoMountedCpuController lists it first to catch that.
const std::string kV1CpusetMount =
    "39 36 0:35 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";
const std::string kHybridV2Mount =
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

// One machine as the reader would see it, with the quota expected from it. The name becomes part
// of the test's name, so it must be unique in its suite and made of letters and digits.
struct LimitCase {
  const char* name;
  std::string mountinfo;
  // Lines of the form id:controllers:path. On v2 the id is 0 and the controller list is empty,
  // which gives "0::/path".
  std::string cgroup;
  // Files below the test's root, by path.
  std::map<std::string, std::string> files;
  // In cores, that is quota divided by period; nullopt means that no quota applies, which is
  // different from a quota of zero.
  std::optional<double> expected;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type. Without it a failure would show the parameter as raw bytes.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

// A fake /proc and cgroup tree under a directory of the test's own, made from the case's
// mountinfo, cgroup membership and files.
template <typename Case>
class FakeCgroupTree : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // The name of a parameterized test has the form Test/Case. Left in, the slash would make a
    // nested directory, and removing root_ would leave its parent behind.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
      if (c == '/') c = '-';
    }
    // The process id keeps test processes running at the same time apart. The name leaves out the
    // suite, so two suites sharing a case name, as with V2NamespacedAtTheTop, stay apart by the
    // name of their TEST_P.
    root_ = fs::temp_directory_path() /
            ("vlm-cgroup-tree-" + std::to_string(::getpid()) + "-" + name);
    // A leftover tree under the same name could add limit files that the case doesn't list, and so
    // change the smallest one.
    fs::remove_all(root_);
    // The base class depends on Case, so GetParam is found only when qualified with this.
    const Case& c = this->GetParam();
    Write("proc/self/mountinfo", c.mountinfo);
    Write("proc/self/cgroup", c.cgroup);
    for (const auto& [path, text] : c.files) Write(path, text);
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& path, const std::string& text) {
    // The path must be relative: joining an absolute one would discard root_ and write to the real
    // filesystem.
    const fs::path file = root_ / path;
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before a reader opens it.
    std::ofstream(file) << text;
  }

  fs::path root_;
};

class CgroupCoreLimitTest : public FakeCgroupTree<LimitCase> {};

TEST_P(CgroupCoreLimitTest, ReadsTheSmallestQuotaOnTheWayUp) {
  const std::optional<double> limit = network::CgroupQuota(root_).Cores();
  // An assertion rather than an expectation: it ends the test when just one side has a value, so
  // both dereferences below are of optionals that hold one.
  ASSERT_EQ(limit.has_value(), GetParam().expected.has_value());
  if (limit) {
    EXPECT_DOUBLE_EQ(*limit, *GetParam().expected);
  }
}

// Expected values are the smallest quota over period from the process's cgroup up to the mount's
// top. In V2AncestorsQuota the container has max, the pod 150000 / 100000 = 1.5 and kubepods
// 400000 / 100000 = 4, which gives 1.5. Levels without a file, such as kubepods in V2OwnQuota, are
// passed over. MalformedFilesAreNoQuota covers a missing period, a quota that is no number and a
// period of zero, which must not be divided by.
INSTANTIATE_TEST_SUITE_P(
    Cases, CgroupCoreLimitTest,
    ::testing::Values(
        LimitCase{"V2OwnQuota",
                  kV2Mount,
                  "0::/kubepods/pod1/c1\n",
                  {{"sys/fs/cgroup/kubepods/pod1/c1/cpu.max", "60000 100000\n"},
                   {"sys/fs/cgroup/kubepods/pod1/cpu.max", "max 100000\n"}},
                  0.6},
        // A pod's limit above the container's, and no limit on the container.
        LimitCase{"V2AncestorsQuota",
                  kV2Mount,
                  "0::/kubepods/pod1/c1\n",
                  {{"sys/fs/cgroup/kubepods/pod1/c1/cpu.max", "max 100000\n"},
                   {"sys/fs/cgroup/kubepods/pod1/cpu.max", "150000 100000\n"},
                   {"sys/fs/cgroup/kubepods/cpu.max", "400000 100000\n"}},
                  1.5},
        LimitCase{"V2NoQuota",
                  kV2Mount,
                  "0::/user.slice\n",
                  {{"sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"}},
                  std::nullopt},
        // Inside a cgroup namespace the process is at the top of what is mounted.
        LimitCase{"V2NamespacedAtTheTop",
                  kV2Mount,
                  "0::/\n",
                  {{"sys/fs/cgroup/cpu.max", "50000 100000\n"}},
                  0.5},
        // Without one, the mount's top is the container's cgroup, which the path starts with.
        LimitCase{"V2ContainerMountedAtItsOwnCgroup",
                  "30 25 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
                  "0::/docker/abc\n",
                  {{"sys/fs/cgroup/cpu.max", "25000 50000\n"}},
                  0.5},
        LimitCase{"V2PathOutsideTheMountReadsItsTop",
                  "30 25 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
                  "0::/docker/abcdef\n",
                  {{"sys/fs/cgroup/cpu.max", "20000 100000\n"}},
                  0.2},
        LimitCase{"V1CoMountedCpuController",
                  kV1CpusetMount + kV1CpuMount,
                  "4:cpuset:/\n3:cpu,cpuacct:/docker/abc\n",
                  {{"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "80000\n"},
                   {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
                  0.8},
        LimitCase{"V1NoQuota",
                  kV1CpuMount,
                  "3:cpu,cpuacct:/\n",
                  {{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
                   {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
                  std::nullopt},
        // The cpu controller on v1 and a v2 mount beside it without one.
        LimitCase{"HybridReadsTheCpuController",
                  kV1CpuMount + kHybridV2Mount,
                  "3:cpu,cpuacct:/job\n0::/job\n",
                  {{"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "30000\n"},
                   {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
                  0.3},
        LimitCase{"EscapedMountPoint",
                  "30 25 0:26 / /mnt/cg\\040two rw - cgroup2 cgroup2 rw\n",
                  "0::/a\n",
                  {{"mnt/cg two/a/cpu.max", "70000 100000\n"}},
                  0.7},
        LimitCase{"MalformedFilesAreNoQuota",
                  kV2Mount,
                  "0::/a/b\n",
                  {{"sys/fs/cgroup/a/b/cpu.max", "60000\n"},
                   {"sys/fs/cgroup/a/cpu.max", "x 100000\n"},
                   {"sys/fs/cgroup/cpu.max", "60000 0\n"}},
                  std::nullopt},
        LimitCase{"NoCgroupMounted",
                  "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n",
                  "0::/\n",
                  {},
                  std::nullopt},
        // A path that climbs out of the mount is not followed.
        LimitCase{"PathWithDotDotIsNotFollowed",
                  kV2Mount,
                  "0::/../etc\n",
                  {{"sys/fs/cgroup/cpu.max", "60000 100000\n"}},
                  std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct MemoryCase {
  const char* name;
  std::string mountinfo;
  std::string cgroup;
  std::map<std::string, std::string> files;
  std::optional<std::int64_t> bytes;
  // The path of the file that set the limit, as the machine itself would name it, without the
  // temporary root in front. Empty when there is no limit.
  std::string source;
};
void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

const std::string kV1MemoryMount =
    "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";

class CgroupMemoryLimitTest : public FakeCgroupTree<MemoryCase> {};

TEST_P(CgroupMemoryLimitTest, ReadsTheSmallestLimitOnTheWayUp) {
  const network::CgroupMemoryLimit limit(root_);
  EXPECT_EQ(limit.Bytes(), GetParam().bytes);
  EXPECT_EQ(limit.Source(), GetParam().source);
}

// In V2PodBelowContainer the candidates are 67108864 and 1073741824, so the pod's file wins and is
// also the reported source. The unlimited v1 value is 2^63 - 4096, which still fits std::int64_t,
// so it has to be recognised by its size and not by a failed parse.
INSTANTIATE_TEST_SUITE_P(
    Cases, CgroupMemoryLimitTest,
    ::testing::Values(
        // A pod's limit below its container's.
        MemoryCase{"V2PodBelowContainer",
                   kV2Mount,
                   "0::/kubepods/pod1/c1\n",
                   {{"sys/fs/cgroup/kubepods/pod1/c1/memory.max", "max\n"},
                    {"sys/fs/cgroup/kubepods/pod1/memory.max", "67108864\n"},
                    {"sys/fs/cgroup/kubepods/memory.max", "1073741824\n"}},
                   67108864,
                   "/sys/fs/cgroup/kubepods/pod1/memory.max"},
        MemoryCase{"V2NamespacedAtTheTop",
                   kV2Mount,
                   "0::/\n",
                   {{"sys/fs/cgroup/memory.max", "268435456\n"}},
                   268435456,
                   "/sys/fs/cgroup/memory.max"},
        MemoryCase{"V2NoLimit",
                   kV2Mount,
                   "0::/user.slice\n",
                   {{"sys/fs/cgroup/user.slice/memory.max", "max\n"}},
                   std::nullopt,
                   ""},
        MemoryCase{"V1Limit",
                   kV1CpuMount + kV1MemoryMount,
                   "4:memory:/docker/abc\n3:cpu,cpuacct:/docker/abc\n",
                   {{"sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "134217728\n"},
                    {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
                   134217728,
                   "/sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes"},
        // v1 writes "no limit" as a number near 2^63.
        MemoryCase{"V1Unlimited",
                   kV1MemoryMount + kHybridV2Mount,
                   "4:memory:/process_api/x\n0::/\n",
                   {{"sys/fs/cgroup/memory/process_api/x/memory.limit_in_bytes",
                     "9223372036854771712\n"}},
                   std::nullopt,
                   ""},
        // The cpu controller's hierarchy says nothing of memory.
        MemoryCase{"V1CpuOnly",
                   kV1CpuMount,
                   "3:cpu,cpuacct:/job\n",
                   {{"sys/fs/cgroup/cpu,cpuacct/job/memory.limit_in_bytes", "1048576\n"}},
                   std::nullopt,
                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CgroupCoreLimitEdgeTest, AMissingTreeIsNoQuota) {
  // Neither mountinfo nor the cgroup file can be opened below this root; construction has to
  // survive that as well as the call.
  EXPECT_EQ(network::CgroupQuota("/nonexistent-vlm-root").Cores(), std::nullopt);
}

// Where the quota is set is found once; what it is, is read on every call (a container's
// limit may be changed while it runs).
TEST(CgroupCoreLimitEdgeTest, AChangedQuotaIsReadAgain) {
  const fs::path root = fs::temp_directory_path() / ("vlm-core-use-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // Opening the stream truncates the file, so a later call replaces the quota instead of appending
  // to it.
  const auto write = [&root](const std::string& path, const std::string& text) {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path) << text;
  };
  write("proc/self/mountinfo", kV2Mount);
  write("proc/self/cgroup", "0::/pod\n");
  write("sys/fs/cgroup/pod/cpu.max", "100000 100000\n");
  // Built after the three writes, since the place of the quota is looked up once; the same object
  // then has to see the later changes.
  const network::CgroupQuota quota(root);
  // 1.0 and 2.5 are exact in binary, so plain equality is enough here.
  EXPECT_EQ(quota.Cores(), 1.0);
  write("sys/fs/cgroup/pod/cpu.max", "250000 100000\n");
  EXPECT_EQ(quota.Cores(), 2.5);
  write("sys/fs/cgroup/pod/cpu.max", "max 100000\n");
  EXPECT_EQ(quota.Cores(), std::nullopt);
  fs::remove_all(root);
}

TEST(SchedstatTest, ReadsTheRunDelayAndRejectsTheRest) {
  // The run delay is the second of the three numbers, in nanoseconds.
  EXPECT_EQ(network::ParseRunDelay("1234 567 8\n"), std::chrono::nanoseconds(567));
  // In turn: empty text, a missing second field, a first field that is no number, and a negative
  // value in either of the first two fields. A bad first field rejects the line even though the
  // delay after it is readable.
  for (const char* bad : {"", "12", "x 1 2", "-5 1 1", "5 -1 1"}) {
    EXPECT_FALSE(network::ParseRunDelay(bad)) << bad;
  }
}

// The run time is the thread's own CPU time, not the process's or the wall clock's.
TEST(SchedstatTest, TheRunTimeIsTheThreadsCpuTime) {
  // Taken before the other thread starts, so that its work falls between the two readings and
  // would show up if the process's time were counted.
  const network::CoreUse before = network::ThreadCoreUse();
  std::thread([] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
    while (std::chrono::steady_clock::now() < until) {
    }
  }).join();
  // Read after the first reading, and the loop below ends before the last one, so the 10 ms it
  // measures lie wholly between the two.
  timespec start{};
  ASSERT_EQ(::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start), 0);
  const auto spent = [&start] {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // The nanosecond difference may be negative, and the sum is still right: from 1 s 900 ms to 2
    // s 100 ms it is 1 s - 800 ms = 200 ms.
    return std::chrono::seconds(now.tv_sec - start.tv_sec) +
           std::chrono::nanoseconds(now.tv_nsec - start.tv_nsec);
  };
  // Spins on CPU time, not wall time, so being preempted makes the loop last longer without
  // cutting short the work it has to do.
  while (spent() < std::chrono::milliseconds(10)) {
  }
  const network::CoreUse after = network::ThreadCoreUse();
  // The loop above guarantees the lower bound. A wall clock would show at least 30 + 10 = 40 ms,
  // well past the upper bound of 25 ms, which leaves 15 ms for the thread's own overhead.
  EXPECT_GE(after.ran - before.ran, std::chrono::milliseconds(10));
  // The other thread's 30 ms are not this one's.
  EXPECT_LT(after.ran - before.ran, std::chrono::milliseconds(25));
}

}  // namespace

}  // namespace vlm::network
