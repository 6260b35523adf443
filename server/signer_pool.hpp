#pragma once
// Register's sealing and signing, off the event loop: normal-priority signers that leave the
// loop a core, and one in the idle scheduling class that signs only while the loop's core would
// idle (ForCores; why: docs/design.md, "server/").
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "server/signer_queue.hpp"

namespace vlm::server {

class SignerPool {
 public:
  struct Shape {
    unsigned normal = 1;
    unsigned lowered = 0;
  };

  explicit SignerPool(Shape shape);
  // Stops the pool (queued work is dropped, work under way finishes) and joins its threads.
  ~SignerPool();
  SignerPool(const SignerPool&) = delete;
  SignerPool& operator=(const SignerPool&) = delete;

  boost::asio::thread_pool& Pool() { return pool_; }
  // The fair queue through which Registers reach these signers.
  SignerQueue& Queue() { return queue_; }

  // For the cores the calling thread may run on and the process's CPU quota: ForCores.
  static Shape ForUsableCores();
  // One normal signer fewer than cores, at least one, and one lowered signer where there is a
  // core beside the loop's. A quota smaller than the cores counts in whole cores of it, with
  // no lowered signer.
  static Shape ForCores(int usable, std::optional<double> quota);
  // Moves the calling thread to the idle scheduling class, or where that is refused to the
  // weakest nice value; false when neither took.
  static bool LowerCallingThread();

 private:
  void StopAndJoin();

  // No threads of its own: each of threads_ sets its priority first and then attaches.
  boost::asio::thread_pool pool_{0};
  std::vector<std::thread> threads_;
  // Its jobs refer to it: the threads are joined before it goes.
  SignerQueue queue_;
};

}  // namespace vlm::server
