#include "tools/vlm_bench/worker.hpp"

#include "tools/vlm_bench/setup_order.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <exception>

namespace vlm::bench {
namespace {

// The longest poll: how late a worker notices the run's phase change or its next admission.
constexpr std::chrono::microseconds kPollLongest{1000};

}  // namespace

Worker::Worker(int index, const BenchOptions& options, RunControl& control,
               const sockaddr_in& target, const std::vector<client::ClientKey>& keys, int slot)
    : index_(index),
      options_(options),
      control_(control),
      counters_(control.Counters(slot < 0 ? index : slot)),
      target_(target),
      keys_(keys) {}

void Worker::Run() {
  try {
    // The kernel's default slack of 50 us would make every timed poll wake that much late.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    Start();
    for (Phase phase = control_.GetPhase(); phase != Phase::kStop; phase = control_.GetPhase()) {
      loop_.Poll(options_.busyPoll ? std::chrono::microseconds::zero() : PollTimeout());
      Tick(control_.NowUs());
      SawPhase(phase);
    }
  } catch (const std::exception& error) {
    CountFailure(std::string("worker thread: ") + error.what());
  }
  SawPhase(Phase::kStop);
}

void Worker::SawPhase(Phase phase) {
  // Every read of the phase in the round came after the one at its start, and phases only move
  // on: a round begun in kDrain stamped nothing as measured.
  counters_.phaseSeen.store(phase, std::memory_order_release);
}

std::chrono::microseconds Worker::PollTimeout() const {
  // A poll of a whole millisecond made each open-loop send up to a millisecond late, and as
  // messages carry their scheduled time, that lateness was counted against the server, the
  // more so the less often its output woke this thread.
  const std::int64_t next = NextSendUs();
  if (next < 0) return kPollLongest;
  return std::clamp(std::chrono::microseconds(next - control_.NowUs()),
                    std::chrono::microseconds::zero(), kPollLongest);
}

std::vector<std::int64_t> Worker::OwnTags(std::int64_t count) const {
  std::vector<std::int64_t> tags;
  for (std::int64_t tag = index_; tag < count; tag += options_.threads) tags.push_back(tag);
  return tags;
}

SenderPacing Worker::PacingOf(std::int64_t tag, std::int64_t senders) const {
  const auto offset = options_.rate > 0 ? static_cast<std::int64_t>(1e6 / options_.rate *
                                                                    static_cast<double>(tag) /
                                                                    static_cast<double>(senders))
                                        : 0;
  return SenderPacing(options_.window, options_.rate, offset);
}

bool Worker::MayAdmit(std::int64_t tag) const {
  return admitting_ == nullptr &&
         SetupPosition(tag, options_.clients, options_.threads, options_.layout) ==
             control_.AdmissionTurn();
}

bool Worker::EndAdmission(const void* session) {
  if (session != admitting_) return false;
  admitting_ = nullptr;
  control_.Admitted();
  return true;
}

void Worker::CountDelivery(const BenchMessage& message, Phase phase, std::int64_t latencyUs) {
  Bump(counters_.delivered);
  if (phase == Phase::kMeasure) Bump(counters_.windowDelivered);
  if (message.measured) {
    Bump(counters_.measuredDelivered);
    histogram_.Record(latencyUs * 1000);
  }
}

void Worker::CountFailure(const std::string& what) {
  Bump(counters_.failed);
  control_.NoteFailure(what);
}

}  // namespace vlm::bench
