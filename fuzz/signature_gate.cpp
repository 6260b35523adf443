/*
 * Parks a pool job on a condition variable until its generation passes; shut_ is read without the
 * mutex, so one thread must make all calls.
 */
#include "fuzz/signature_gate.hpp"

#include <boost/asio/post.hpp>

namespace vlm::fuzz {

SignatureGate::~SignatureGate() { Open(); }

void SignatureGate::Shut() {
  if (shut_) return;
  std::unique_lock<std::mutex> lock(mutex_);
  const unsigned held = generation_;
  bool started = false;
  boost::asio::post(pool_, [this, held, &started] {
    std::unique_lock<std::mutex> jobLock(mutex_);
    started = true;
    ++running_;
    changed_.notify_all();
    changed_.wait(jobLock, [this, held] { return generation_ != held; });
    --running_;
    changed_.notify_all();
  });
  // The job writes started on this stack frame, so Shut may not return before that.
  changed_.wait(lock, [&started] { return started; });
  shut_ = true;
}

void SignatureGate::Open() {
  if (!shut_) return;
  std::unique_lock<std::mutex> lock(mutex_);
  ++generation_;
  changed_.notify_all();
  // The holding job has let go of the thread before the gate counts as open.
  changed_.wait(lock, [this] { return running_ == 0; });
  shut_ = false;
}

void SignatureGate::Step() {
  const bool wasShut = shut_;
  // Does nothing on an open gate; Shut's job is then the barrier behind those queued.
  Open();
  Shut();
  if (!wasShut) Open();
}

}  // namespace vlm::fuzz
