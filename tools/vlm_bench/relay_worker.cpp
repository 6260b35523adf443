#include "tools/vlm_bench/relay_worker.hpp"

#include "client/commands.hpp"
#include "protocol/commands.hpp"

namespace vlm::bench {

void RelayWorker::Start() {
  const bool encrypt = options_.encrypt;
  for (const std::int64_t tag : OwnTags(options_.clients)) {
    sessions_.push_back(std::make_unique<VlmSession>(loop_, target_, *this, Goal::kLoggedIn,
                                                     &keys_[static_cast<std::size_t>(tag)],
                                                     encrypt, tag));
    waiting_.push_back(sessions_.back().get());
  }
  // Idle sessions only log in, so senders_ stays empty and neither Tick nor OnCommand sends
  // anything.
  const std::int64_t senders =
      options_.workload == Workload::kIdle ? 0 : std::min(options_.senders, options_.clients);
  for (const auto& session : sessions_) {
    if (session->Tag() >= senders) continue;
    senders_.push_back(Sender{session.get(), PacingOf(session->Tag(), senders)});
  }
  ConnectMore();
}

void RelayWorker::ConnectMore() {
  // The sessions of all threads are admitted one at a time in the layout's order, so that the
  // server's registry holds them in it; each login then goes on beside the next admissions.
  if (connecting_ >= options_.loginsInFlight || waiting_.empty()) return;
  VlmSession* session = waiting_.front();
  // The turn may be with another thread; Tick tries again, so a refusal here does not stall the
  // setup.
  if (!MayAdmit(session->Tag())) return;
  waiting_.pop_front();
  BeginAdmission(session);
  // Counts the whole login, not just the turn: with a limit of 8, seven sessions can be exchanging
  // keys while an eighth is being admitted.
  ++connecting_;
  session->Connect();
}

// Only the turn ends here; the session keeps its place in connecting_ until OnReady or OnFailed.
void RelayWorker::OnAccepted(VlmSession& session) {
  if (EndAdmission(&session)) ConnectMore();
}

void RelayWorker::OnReady(VlmSession&) {
  --connecting_;
  Bump(counters_.ready);
  ConnectMore();
}

void RelayWorker::OnFailed(VlmSession& session) {
  // The turn passes on, or every other thread would wait for it.
  EndAdmission(&session);
  // A session that was ready has already given its place back in OnReady; lowering the count again
  // would let too many logins run at once.
  if (!session.Ready()) {
    --connecting_;
    ConnectMore();
  }
  CountFailure("session " + std::to_string(session.Tag()) + ": " + session.FailureText());
}

RelayWorker::Sender* RelayWorker::SenderOf(const VlmSession& session) {
  if (session.Tag() >= options_.senders) return nullptr;
  // Senders are this worker's lowest tags, in order: tag = index + k * threads.
  const auto k = static_cast<std::size_t>(session.Tag() / options_.threads);
  // The bound matters for idle, where the tag can be below options_.senders although senders_ is
  // empty.
  return k < senders_.size() ? &senders_[k] : nullptr;
}

void RelayWorker::OnCommand(VlmSession& session, const protocol::Command& command) {
  const Phase phase = control_.GetPhase();
  const std::int64_t now = control_.NowUs();
  const std::int64_t arrived = control_.UsAt(session.ReadAt());
  if (command.header() == protocol::kJsonMessageDelivery) {
    const std::optional<BenchMessage> message = ParseDeliveryPayload(command.body());
    if (!message) return;
    CountDelivery(*message, phase, arrived - message->sentUs);
    if (message->sender == session.Tag()) {
      if (Sender* sender = SenderOf(session)) {
        sender->pacing.Acknowledged();
        Pump(*sender, phase, now);
      }
    }
  } else if (command.header() == protocol::kUserStateNotice) {
    const BenchMessage message = UnpackState(client::ParseUserStateNotice(command).state);
    CountDelivery(message, phase, ElapsedSince32(arrived, message.sentUs));
  }
}

void RelayWorker::Pump(Sender& sender, Phase phase, std::int64_t nowUs) {
  // A sender whose login is not complete has to be skipped, even when the phase already allows
  // traffic.
  if (!Sending(phase) || !sender.session->Ready()) return;
  SendDue(sender.pacing, sender.sequence, sender.session->Tag(), phase, nowUs,
          [&](const BenchMessage& message) {
            if (options_.workload == Workload::kState) {
              sender.session->Send(client::UserStateUpdate(PackState(message)));
            } else {
              sender.session->Send(client::JsonMessage(
                  FormatMessageText(message, static_cast<std::size_t>(options_.size))));
            }
          });
}

void RelayWorker::Tick(std::int64_t nowUs) {
  // Called in every phase, since no callback of this worker announces that another thread has
  // passed the turn on.
  ConnectMore();
  const Phase phase = control_.GetPhase();
  if (!Sending(phase)) return;
  for (Sender& sender : senders_) Pump(sender, phase, nowUs);
}

std::int64_t RelayWorker::NextSendUs() const {
  return NextSendOf(senders_);
}

}  // namespace vlm::bench
