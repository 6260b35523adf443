#include "tools/vlm_bench/redis_worker.hpp"

#include "tools/vlm_bench/bench_message.hpp"

namespace vlm_bench {

void RedisWorker::Start() {
  const std::int64_t senders = std::min(options_.senders, options_.clients);
  for (const std::int64_t tag : OwnTags(options_.clients)) {
    subscribers_.push_back(std::make_unique<RedisSession>(
        loop_, target_, *this, RedisSession::Role::kSubscriber, options_.channel, tag));
    if (tag < senders) {
      publishers_.push_back(std::make_unique<RedisSession>(
          loop_, target_, *this, RedisSession::Role::kPublisher, options_.channel, tag));
      const auto offset = options_.rate > 0
                              ? static_cast<std::int64_t>(1e6 / options_.rate *
                                                          static_cast<double>(tag) /
                                                          static_cast<double>(senders))
                              : 0;
      senders_.push_back(
          Sender{publishers_.back().get(), SenderPacing(options_.window, options_.rate, offset)});
    }
  }
  for (auto& session : subscribers_) session->Connect();
  for (auto& session : publishers_) session->Connect();
}

void RedisWorker::OnReady(RedisSession&) {
  Bump(counters_.ready);
}

void RedisWorker::OnFailed(RedisSession& session) {
  CountFailure("redis session " + std::to_string(session.Tag()) + ": " + session.FailureText());
}

void RedisWorker::OnMessage(RedisSession& session, const char* payload, std::size_t length) {
  const Phase phase = control_.GetPhase();
  const std::int64_t now = control_.NowUs();
  if (length == 0) {
    // A PUBLISH reply: the publisher of this worker with that tag.
    const auto k = static_cast<std::size_t>(session.Tag() / options_.threads);
    if (k < senders_.size()) {
      senders_[k].pacing.Acknowledged();
      Pump(senders_[k], phase, now);
    }
    return;
  }
  const std::optional<BenchMessage> message = ParseMessageText(payload, length);
  if (!message) return;
  Bump(counters_.delivered);
  if (phase == Phase::kMeasure) Bump(counters_.windowDelivered);
  if (message->measured) {
    Bump(counters_.measuredDelivered);
    histogram_.Record((now - message->sentUs) * 1000);
  }
}

void RedisWorker::Pump(Sender& sender, Phase phase, std::int64_t nowUs) {
  if (!Sending(phase) || !sender.session->Ready()) return;
  for (int burst = 0; burst < 256; ++burst) {
    const std::int64_t at = sender.pacing.Due(nowUs);
    if (at < 0) return;
    BenchMessage message;
    message.sender = sender.session->Tag();
    message.sequence = ++sender.sequence;
    message.measured = phase == Phase::kMeasure;
    message.sentUs = at;
    sender.session->Publish(FormatMessageText(message, static_cast<std::size_t>(options_.size)));
    sender.pacing.Sent();
    Bump(counters_.sent);
    if (message.measured) Bump(counters_.measuredSent);
  }
}

void RedisWorker::Tick(std::int64_t nowUs) {
  const Phase phase = control_.GetPhase();
  if (!Sending(phase)) return;
  for (Sender& sender : senders_) Pump(sender, phase, nowUs);
}

}  // namespace vlm_bench
