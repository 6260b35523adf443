#include "tools/vlm_bench/redis_worker.hpp"

#include "tools/vlm_bench/bench_message.hpp"

namespace vlm::bench {

void RedisWorker::Start() {
  const std::int64_t senders = std::min(options_.senders, options_.clients);
  for (const std::int64_t tag : OwnTags(options_.clients)) {
    subscribers_.push_back(std::make_unique<RedisSession>(
        loop_, target_, *this, RedisSession::Role::kSubscriber, options_.channel, tag));
    if (tag < senders) {
      publishers_.push_back(std::make_unique<RedisSession>(
          loop_, target_, *this, RedisSession::Role::kPublisher, options_.channel, tag));
      // The raw pointer stays valid while the vectors grow, since the sessions themselves live on
      // the heap.
      senders_.push_back(Sender{publishers_.back().get(), PacingOf(tag, senders)});
    }
  }
  // Publishers connect all at once; only subscribers need a turn, as only they have a place in the
  // channel's order.
  for (auto& session : publishers_) session->Connect();
  SubscribeNext();
}

void RedisWorker::SubscribeNext() {
  // Subscribers join the channel one at a time in the layout's order, as the game server's
  // sessions are admitted, so that both servers walk the generator's threads alike.
  if (nextSubscriber_ >= subscribers_.size()) return;
  RedisSession& session = *subscribers_[nextSubscriber_];
  // Another thread's subscriber may be next; Tick asks again later.
  if (!MayAdmit(session.Tag())) return;
  ++nextSubscriber_;
  BeginAdmission(&session);
  session.Connect();
}

// Both kinds of connection report here, so 10 subscribers with 2 senders add up to 12 ready.
void RedisWorker::OnReady(RedisSession& session) {
  Bump(counters_.ready);
  if (EndAdmission(&session)) SubscribeNext();
}

void RedisWorker::OnFailed(RedisSession& session) {
  EndAdmission(&session);
  CountFailure("redis session " + std::to_string(session.Tag()) + ": " + session.FailureText());
}

void RedisWorker::OnMessage(RedisSession& session, const char* payload, std::size_t length) {
  const Phase phase = control_.GetPhase();
  const std::int64_t now = control_.NowUs();
  if (length == 0) {
    // A PUBLISH reply: the publisher of this worker with that tag.
    const auto k = static_cast<std::size_t>(session.Tag() / options_.threads);
    // Own tags step by the thread count, so with 4 threads the tags 1, 5, 9 are positions 0, 1, 2
    // in senders_.
    if (k < senders_.size()) {
      senders_[k].pacing.Acknowledged();
      Pump(senders_[k], phase, now);
    }
    return;
  }
  const std::optional<BenchMessage> message = ParseMessageText(payload, length);
  // Whatever else is published on the channel does not parse as a bench message and is not
  // counted.
  if (!message) return;
  // Measured to the moment the bytes were read, so time spent on earlier messages of the same read
  // does not count as latency.
  CountDelivery(*message, phase, control_.UsAt(session.ReadAt()) - message->sentUs);
}

void RedisWorker::Pump(Sender& sender, Phase phase, std::int64_t nowUs) {
  if (!Sending(phase) || !sender.session->Ready()) return;
  SendDue(sender.pacing, sender.sequence, sender.session->Tag(), phase, nowUs,
          [&](const BenchMessage& message) {
            sender.session->Publish(
                FormatMessageText(message, static_cast<std::size_t>(options_.size)));
          });
}

void RedisWorker::Tick(std::int64_t nowUs) {
  SubscribeNext();
  const Phase phase = control_.GetPhase();
  if (!Sending(phase)) return;
  for (Sender& sender : senders_) Pump(sender, phase, nowUs);
}

std::int64_t RedisWorker::NextSendUs() const {
  return NextSendOf(senders_);
}

}  // namespace vlm::bench
