#pragma once
// Concurrent connect loops: connect, wait for ConnectionAccepted (accept) or the whole login
// and key exchange (login), close, and start again. Each loop's time goes into the histogram.
#include <memory>
#include <unordered_map>
#include <vector>

#include "tools/vlm_bench/vlm_session.hpp"
#include "tools/vlm_bench/worker.hpp"

namespace vlm::bench {

class LoopWorker : public Worker, public VlmListener {
 public:
  using Worker::Worker;

  void OnReady(VlmSession& session) override;
  void OnCommand(VlmSession&, const protocol::Command&) override {}
  void OnFailed(VlmSession& session) override;

 protected:
  void Start() override;
  void Tick(std::int64_t nowUs) override;

 private:
  void StartLoop();
  void Finish(VlmSession& session);

  int loops_ = 0;
  std::int64_t started_ = 0;
  std::unordered_map<VlmSession*, std::unique_ptr<VlmSession>> live_;
  // Ended sessions, destroyed after the poll whose callback ended them.
  std::vector<std::unique_ptr<VlmSession>> ended_;
};

}  // namespace vlm::bench
