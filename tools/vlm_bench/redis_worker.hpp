#pragma once
// The fanout workload against Redis pub/sub: every session subscribes to one channel; each of
// the first `senders` also has a publishing connection (a subscribed RESP2 connection may not
// publish), whose PUBLISH replies are its acknowledgements.
#include <memory>
#include <vector>

#include "tools/vlm_bench/redis_session.hpp"
#include "tools/vlm_bench/sender_pacing.hpp"
#include "tools/vlm_bench/worker.hpp"

namespace vlm::bench {

class RedisWorker : public Worker, public RedisListener {
 public:
  using Worker::Worker;

  void OnReady(RedisSession& session) override;
  void OnMessage(RedisSession& session, const char* payload, std::size_t length) override;
  void OnFailed(RedisSession& session) override;

 protected:
  void Start() override;
  void Tick(std::int64_t nowUs) override;
  std::int64_t NextSendUs() const override;

 private:
  struct Sender {
    RedisSession* session;
    SenderPacing pacing;
    std::int64_t sequence = 0;
  };

  void Pump(Sender& sender, Phase phase, std::int64_t nowUs);
  void SubscribeNext();

  std::vector<std::unique_ptr<RedisSession>> subscribers_;
  std::vector<std::unique_ptr<RedisSession>> publishers_;
  std::vector<Sender> senders_;
  // The next subscriber to connect, in tag order; each is admitted from Connect to its
  // subscribe confirmation.
  std::size_t nextSubscriber_ = 0;
};

}  // namespace vlm::bench
