#include "server/signer_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace {
constexpr int kWeakestNice = 19;
}  // namespace

SignerPool::SignerPool(unsigned threads) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      LowerCallingThread();
      pool_.attach();
    });
  }
}

SignerPool::~SignerPool() {
  pool_.stop();
  for (std::thread& thread : threads_) thread.join();
}

unsigned SignerPool::ThreadsForUsableCores() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int usable = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return static_cast<unsigned>(std::max(1, usable));
}

bool SignerPool::LowerCallingThread() {
  sched_param param{};
  param.sched_priority = 0;
  if (::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param) == 0) return true;
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWeakestNice) == 0;
}
