#include "tools/vlm_bench/loop_worker.hpp"

namespace vlm::bench {

void LoopWorker::Start() {
  loops_ = static_cast<int>(OwnTags(options_.clients).size());
}

void LoopWorker::StartLoop() {
  const bool login = options_.workload == Workload::kLogin;
  // Keys rotate through a pool several times larger than the loops, so that no key is used
  // again while the server may still hold the user of its previous loop.
  const client::ClientKey* key =
      login ? &keys_[static_cast<std::size_t>((started_ * options_.threads + index_) %
                                              static_cast<std::int64_t>(keys_.size()))]
            : nullptr;
  // The key was picked with started_ before this increment: with 4 threads, index_ 1 takes keys 1,
  // 5, 9 and so on, modulo the pool size.
  auto session = std::make_unique<VlmSession>(loop_, target_, *this,
                                              login ? Goal::kLoggedIn : Goal::kAccepted, key,
                                              options_.encrypt, started_++);
  session->MarkStarted(control_.NowUs());
  VlmSession* raw = session.get();
  // Owned by live_ before Connect, so that Finish can find the session whenever a callback comes.
  live_.emplace(raw, std::move(session));
  Bump(counters_.inProgress);
  raw->Connect();
}

void LoopWorker::Finish(VlmSession& session) {
  session.Close();
  const auto found = live_.find(&session);
  // A session that was already retired must not lower inProgress twice or start a second
  // successor.
  if (found == live_.end()) return;
  ended_.push_back(std::move(found->second));
  live_.erase(found);
  Bump(counters_.inProgress, -1);
  if (Sending(control_.GetPhase())) StartLoop();
}

void LoopWorker::OnReady(VlmSession& session) {
  Bump(counters_.completed);
  if (control_.GetPhase() == Phase::kMeasure) {
    Bump(counters_.measuredCompleted);
    // The clock counts microseconds, the histogram nanoseconds.
    histogram_.Record((control_.NowUs() - session.StartedUs()) * 1000);
  }
  Finish(session);
}

void LoopWorker::OnFailed(VlmSession& session) {
  CountFailure("loop " + std::to_string(session.Tag()) + ": " + session.FailureText());
  Finish(session);
}

void LoopWorker::Tick(std::int64_t) {
  ended_.clear();
  if (!Sending(control_.GetPhase())) return;
  while (static_cast<int>(live_.size()) < loops_) StartLoop();
}

}  // namespace vlm::bench
