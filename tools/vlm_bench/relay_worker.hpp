#pragma once
// The game server's relays: fanout (JsonMessage to everybody, the sender's own copy is its
// acknowledgement), state (UserStateUpdate to all others, open loop) and idle (sessions that
// only log in and wait). Sessions log in a few at a time during the setup phase.
#include <deque>
#include <memory>
#include <vector>

#include "tools/vlm_bench/bench_message.hpp"
#include "tools/vlm_bench/sender_pacing.hpp"
#include "tools/vlm_bench/vlm_session.hpp"
#include "tools/vlm_bench/worker.hpp"

namespace vlm::bench {

class RelayWorker : public Worker, public VlmListener {
 public:
  using Worker::Worker;

  void OnAccepted(VlmSession& session) override;
  void OnReady(VlmSession& session) override;
  void OnCommand(VlmSession& session, const protocol::Command& command) override;
  void OnFailed(VlmSession& session) override;

 protected:
  void Start() override;
  void Tick(std::int64_t nowUs) override;
  std::int64_t NextSendUs() const override;

 private:
  struct Sender {
    VlmSession* session;
    SenderPacing pacing;
    std::int64_t sequence = 0;
  };

  void ConnectMore();
  void Pump(Sender& sender, Phase phase, std::int64_t nowUs);
  Sender* SenderOf(const VlmSession& session);

  std::vector<std::unique_ptr<VlmSession>> sessions_;
  // In tag order, which is this worker's part of the admission order in every layout; each is
  // admitted from Connect to its ConnectionAccepted.
  std::deque<VlmSession*> waiting_;
  int connecting_ = 0;
  std::vector<Sender> senders_;
};

}  // namespace vlm::bench
