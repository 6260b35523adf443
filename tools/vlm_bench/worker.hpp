#pragma once
// One generator thread: its EventLoop, its share of the sessions, its latency histogram. The
// workload subclasses decide what the sessions do; Run is the thread body.
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "client/client_key.hpp"
#include "tools/vlm_bench/bench_message.hpp"
#include "tools/vlm_bench/bench_options.hpp"
#include "tools/vlm_bench/event_loop.hpp"
#include "tools/vlm_bench/latency_histogram.hpp"
#include "tools/vlm_bench/run_control.hpp"
#include "tools/vlm_bench/sender_pacing.hpp"

namespace vlm::bench {

class Worker {
 public:
  // slot: this worker's counters in control, when they are not those of its index (a second
  // family of workers in the same run); -1 for index.
  Worker(int index, const BenchOptions& options, RunControl& control, const sockaddr_in& target,
         const std::vector<client::ClientKey>& keys, int slot = -1);
  virtual ~Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Until the phase is kStop; an exception ends the thread and counts as a failed client.
  virtual void Run();
  const LatencyHistogram& Histogram() const { return histogram_; }
  // How late the measured open-loop messages were sent after their scheduled time: the share
  // of their latency that is the generator's own.
  const LatencyHistogram& SendLateness() const { return sendLateness_; }

 protected:
  // Before the first poll.
  virtual void Start() = 0;
  // After every poll, with no callback of a session on the stack.
  virtual void Tick(std::int64_t nowUs) = 0;
  // When this worker's next open-loop message falls due, so that the poll wakes for it on
  // time; -1 when none is scheduled.
  virtual std::int64_t NextSendUs() const { return -1; }

  std::chrono::microseconds PollTimeout() const;
  // NextSendUs over senders with a session and a pacing each, while sending is allowed.
  template <typename Senders>
  std::int64_t NextSendOf(const Senders& senders) const;
  // The global numbers 0..count-1 that belong to this worker: index, index + threads, ...
  std::vector<std::int64_t> OwnTags(std::int64_t count) const;
  void CountFailure(const std::string& what);
  // Publishes that a round begun in phase has ended, with everything it sent counted.
  void SawPhase(Phase phase);
  // Sending is allowed in these phases only.
  static bool Sending(Phase phase) { return phase == Phase::kWarmup || phase == Phase::kMeasure; }
  // The pacing of the sender with this tag, its open-loop schedule spread evenly with the
  // others' over one period.
  SenderPacing PacingOf(std::int64_t tag, std::int64_t senders) const;
  // Sends what the pacing lets out at nowUs, each message stamped for the phase and handed to
  // send. A bound per call, so that a large window or a late schedule cannot starve the
  // receivers.
  template <typename Send>
  void SendDue(SenderPacing& pacing, std::int64_t& sequence, std::int64_t tag, Phase phase,
               std::int64_t nowUs, Send&& send);
  void CountDelivery(const BenchMessage& message, Phase phase, std::int64_t latencyUs);
  // The run's sessions are admitted one at a time in the layout's order (setup_order.hpp).
  // Whether the session of tag may start now: none of this worker's is being admitted and the
  // run's turn has reached the tag's place.
  bool MayAdmit(std::int64_t tag) const;
  void BeginAdmission(const void* session) { admitting_ = session; }
  // Passes the turn on when session is the one being admitted, whether the server admitted it
  // or it failed; false for any other session.
  bool EndAdmission(const void* session);

  int index_;
  const BenchOptions& options_;
  RunControl& control_;
  WorkerCounters& counters_;
  sockaddr_in target_;
  const std::vector<client::ClientKey>& keys_;
  EventLoop loop_;
  LatencyHistogram histogram_;
  LatencyHistogram sendLateness_;
  // Between its start and its admission; at most one in the whole run.
  const void* admitting_ = nullptr;
};

template <typename Senders>
std::int64_t Worker::NextSendOf(const Senders& senders) const {
  if (!Sending(control_.GetPhase())) return -1;
  std::int64_t earliest = -1;
  // A sender that cannot send would only make the poll spin.
  for (const auto& sender : senders) {
    if (sender.session->Ready()) earliest = EarliestNext(earliest, sender.pacing);
  }
  return earliest;
}

template <typename Send>
void Worker::SendDue(SenderPacing& pacing, std::int64_t& sequence, std::int64_t tag, Phase phase,
                     std::int64_t nowUs, Send&& send) {
  for (int burst = 0; burst < 256; ++burst) {
    const std::int64_t at = pacing.Due(nowUs);
    if (at < 0) return;
    BenchMessage message;
    message.sender = tag;
    message.sequence = ++sequence;
    message.measured = phase == Phase::kMeasure;
    message.sentUs = at;
    // The clock is read for each message: the sends before it in this tick took their time.
    if (message.measured && options_.rate > 0) {
      sendLateness_.Record((control_.NowUs() - at) * 1000);
    }
    send(message);
    pacing.Sent();
    Bump(counters_.sent);
    if (message.measured) Bump(counters_.measuredSent);
  }
}

}  // namespace vlm::bench
