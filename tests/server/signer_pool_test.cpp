/*
 * Checks how many normal and lowered threads a signer pool gets, and under which scheduling class
 * they run. One test builds a real pool and lets its threads report on themselves; the other two
 * only compute shapes, first from given core counts and quotas, then from the CPU affinity of the
 * calling thread. That last test changes the affinity of the thread it runs on and has to put it
 * back before later tests.
 */
#include "server/signer_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "network/core_use.hpp"

namespace vlm::server {

namespace {

using namespace std::chrono_literals;

// Each of the pool's threads takes one task, held until all are taken, so the tasks report
// from as many different threads as the pool has.
TEST(SignerPool, NormalSignersKeepTheirClassAndLoweredOnesRunIdle) {
  const SignerPool::Shape shape{2, 1};
  const unsigned total = shape.normal + shape.lowered;
  std::mutex mutex;
  std::condition_variable arrived;
  std::set<std::thread::id> threads;
  std::multiset<int> policies;
  {
    // The pool lives in an inner scope, while the mutex, the condition variable and both sets are
    // declared outside it, because the tasks use them by reference.
    SignerPool signers(shape);
    for (unsigned i = 0; i < total; ++i) {
      boost::asio::post(signers.Pool(), [&] {
        std::unique_lock<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
        policies.insert(::sched_getscheduler(0));
        arrived.notify_all();
        // Holding the task here keeps its thread busy, so one fast thread cannot take two tasks.
        // The time limit lets the tasks end even if a thread never shows up.
        arrived.wait_for(lock, 5s, [&] { return threads.size() == total; });
      });
    }
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, 5s, [&] { return threads.size() == total; }))
        << "only " << threads.size() << " of " << total << " signers took a task";
  }
  EXPECT_EQ(policies, (std::multiset<int>{SCHED_OTHER, SCHED_OTHER, SCHED_IDLE}));
  EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER) << "the creating thread keeps its class";
}

// A quota that binds counts in whole cores, and a lowered signer would spend it too.
TEST(SignerPool, ShapeForCoresAndQuota) {
  struct Case {
    int usable;
    std::optional<double> quota;
    SignerPool::Shape shape;
  };
  // A quota below the usable cores is cut to whole cores and one is left free: 2.9 becomes 2 and
  // gives one signer, 4.0 gives three, and 0.5 still gives one. With 4 usable cores, quotas of 4.0
  // and 8.0 do not bind, so the shape is the one without a quota, lowered signer included.
  const Case cases[] = {
      {1, std::nullopt, {1, 0}}, {2, std::nullopt, {1, 1}}, {64, std::nullopt, {63, 1}},
      {64, 0.5, {1, 0}},         {64, 1.0, {1, 0}},         {64, 2.0, {1, 0}},
      {64, 2.9, {1, 0}},         {64, 4.0, {3, 0}},         {4, 4.0, {3, 1}},
      {4, 8.0, {3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.usable << " cores, quota " << c.quota.value_or(-1));
    const SignerPool::Shape shape = SignerPool::ForCores(c.usable, c.quota);
    EXPECT_EQ(shape.normal, c.shape.normal);
    EXPECT_EQ(shape.lowered, c.shape.lowered);
  }
}

// The shape follows the cores the process may use (taskset, a container's cpuset), not the
// machine's.
TEST(SignerPool, ShapeFollowsTheUsableCores) {
  if (network::CgroupQuota().Cores()) {
    GTEST_SKIP() << "this process runs under a CPU quota, which shapes the pool as well";
  }
  struct Case {
    unsigned cores;
    SignerPool::Shape shape;
  };
  const Case cases[] = {{1, {1, 0}}, {2, {1, 1}}, {4, {3, 1}}};
  cpu_set_t original;
  ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
  std::vector<int> allowed;
  // The allowed CPUs need not start at 0 or be adjacent, so the narrowed masks are built from this
  // list.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &original)) allowed.push_back(cpu);
  }
  for (const Case& c : cases) {
    if (c.cores > allowed.size()) continue;
    SCOPED_TRACE(c.cores);
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    for (unsigned i = 0; i < c.cores; ++i) CPU_SET(allowed[i], &narrowed);
    ASSERT_EQ(::sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
    const SignerPool::Shape shape = SignerPool::ForUsableCores();
    // EXPECT rather than ASSERT, so that a wrong shape does not skip restoring the affinity below.
    EXPECT_EQ(shape.normal, c.shape.normal);
    EXPECT_EQ(shape.lowered, c.shape.lowered);
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
}

}  // namespace

}  // namespace vlm::server
