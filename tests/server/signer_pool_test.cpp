#include "server/signer_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Each of the pool's threads takes one task, held until all are taken, so the tasks report
// from as many different threads as the pool has.
TEST(SignerPool, EverySignerRunsBeneathTheLoop) {
  constexpr unsigned kThreads = 3;
  std::mutex mutex;
  std::condition_variable arrived;
  std::set<std::thread::id> threads;
  std::vector<int> policies;
  {
    SignerPool signers(kThreads);
    for (unsigned i = 0; i < kThreads; ++i) {
      boost::asio::post(signers.Pool(), [&] {
        std::unique_lock<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
        policies.push_back(::sched_getscheduler(0));
        arrived.notify_all();
        arrived.wait_for(lock, 5s, [&] { return threads.size() == kThreads; });
      });
    }
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, 5s, [&] { return threads.size() == kThreads; }))
        << "only " << threads.size() << " of " << kThreads << " signers took a task";
  }
  EXPECT_EQ(policies, std::vector<int>(kThreads, SCHED_IDLE));
  EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER) << "the creating thread keeps its class";
}

// The count follows the cores the process may use (taskset, a container's cpuset), not the
// machine's; the loop's own core is lent to the signers rather than kept back.
TEST(SignerPool, OneSignerPerUsableCore) {
  cpu_set_t original;
  ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &original)) allowed.push_back(cpu);
  }
  for (const unsigned cores : {1u, 2u, 4u}) {
    if (cores > allowed.size()) continue;
    SCOPED_TRACE(cores);
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    for (unsigned i = 0; i < cores; ++i) CPU_SET(allowed[i], &narrowed);
    ASSERT_EQ(::sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
    EXPECT_EQ(SignerPool::ThreadsForUsableCores(), cores);
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
  EXPECT_EQ(SignerPool::ThreadsForUsableCores(), allowed.size());
}

}  // namespace
