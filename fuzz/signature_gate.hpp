#pragma once
// Lets an input choose when the signatures of its Registers are made. The signer pool of the
// harness has one thread; while the gate is shut, a job of the gate's own holds that thread, so
// every signing job queues behind it, and the sessions wait with their commands held.
#include <condition_variable>
#include <mutex>

#include <boost/asio/thread_pool.hpp>

namespace vlm::fuzz {

class SignatureGate {
 public:
  explicit SignatureGate(boost::asio::thread_pool& pool) : pool_(pool) {}
  // Opens the gate: the pool must not stop with the thread held.
  ~SignatureGate();
  SignatureGate(const SignatureGate&) = delete;
  SignatureGate& operator=(const SignatureGate&) = delete;

  // From now on signing jobs wait. Returns once the pool's thread is held, which is after
  // every job queued before has run.
  void Shut();
  // The waiting jobs run, and those queued later run as they come.
  void Open();
  // Returns once the jobs queued so far have run; a shut gate is shut again after them.
  void Step();
  bool IsShut() const { return shut_; }

 private:
  boost::asio::thread_pool& pool_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Each shutting is one job; it ends when the generation it holds for is opened.
  unsigned generation_ = 0;
  unsigned running_ = 0;
  bool shut_ = false;
};

}  // namespace vlm::fuzz
