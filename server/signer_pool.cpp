#include "server/signer_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include <boost/asio/post.hpp>

#include "network/core_use.hpp"

namespace vlm::server {

namespace {
constexpr int kWeakestNice = 19;
}  // namespace

SignerPool::SignerPool(Shape shape)
    : queue_([this](SignerQueue::Task job) { boost::asio::post(pool_, std::move(job)); },
             shape.normal + shape.lowered) {
  threads_.reserve(shape.normal + shape.lowered);
  try {
    for (unsigned i = 0; i < shape.normal + shape.lowered; ++i) {
      const bool lowered = i >= shape.normal;
      threads_.emplace_back([this, lowered] {
        if (lowered) LowerCallingThread();
        pool_.attach();
      });
    }
  } catch (...) {
    // A thread that could not be made: the ones already running must not outlive the pool.
    StopAndJoin();
    throw;
  }
}

SignerPool::~SignerPool() { StopAndJoin(); }

void SignerPool::StopAndJoin() {
  pool_.stop();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

SignerPool::Shape SignerPool::ForUsableCores() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int usable = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return ForCores(usable, network::CgroupQuota().Cores());
}

SignerPool::Shape SignerPool::ForCores(int usable, std::optional<double> quota) {
  if (quota && *quota < usable) {
    // Whole cores of the quota only, and no lowered signer: idle-class time on an idle core
    // still spends the quota, and past it the loop is stopped with the signers.
    const int cores = std::max(1, static_cast<int>(std::floor(*quota + 1e-9)));
    return Shape{static_cast<unsigned>(std::max(1, cores - 1)), 0};
  }
  if (usable <= 1) return Shape{1, 0};
  return Shape{static_cast<unsigned>(usable - 1), 1};
}

bool SignerPool::LowerCallingThread() {
  sched_param param{};
  param.sched_priority = 0;
  if (::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param) == 0) return true;
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWeakestNice) == 0;
}

}  // namespace vlm::server
