#pragma once
// Register's sealing and signing, off the event loop. The signers run in the idle scheduling
// class, so the loop thread takes a core back from them the moment it has work, and the pool
// may use every core the process has without making the loop wait.
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

class SignerPool {
 public:
  explicit SignerPool(unsigned threads);
  // Stops the pool (queued work is dropped, work under way finishes) and joins its threads.
  ~SignerPool();
  SignerPool(const SignerPool&) = delete;
  SignerPool& operator=(const SignerPool&) = delete;

  boost::asio::thread_pool& Pool() { return pool_; }

  // One signer per core the calling thread may run on, at least one.
  static unsigned ThreadsForUsableCores();
  // Moves the calling thread to the idle scheduling class, or where that is refused to the
  // weakest nice value; false when neither took.
  static bool LowerCallingThread();

 private:
  // No threads of its own: each of threads_ lowers itself first and then attaches.
  boost::asio::thread_pool pool_{0};
  std::vector<std::thread> threads_;
};
