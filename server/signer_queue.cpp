#include "server/signer_queue.hpp"

#include <algorithm>
#include <utility>

namespace vlm::server {

SignerQueue::SignerQueue(Runner run, std::size_t signers)
    : run_(std::move(run)), signers_(std::max<std::size_t>(signers, 1)) {}

void SignerQueue::Post(const boost::asio::ip::address& from, Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t& finish = finishTags_.Touch(from);
  const std::uint64_t start = std::max(finish, virtualTime_);
  finish = start + 1;
  busy_[from].queued.push_back({start, sequence_++, std::move(task)});
  ++waiting_;
  StartLocked();
}

std::size_t SignerQueue::Waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

void SignerQueue::StartLocked() {
  while (running_ < signers_ && waiting_ > 0) {
    // The earliest task of the addresses under their share; only if there is none, of any:
    // a signer never idles while work waits.
    auto next = busy_.end();
    bool nextUnder = false;
    for (auto it = busy_.begin(); it != busy_.end(); ++it) {
      if (it->second.queued.empty()) continue;
      const bool under = it->second.running < kInFlightPerAddress;
      const Queued& head = it->second.queued.front();
      const bool earlier =
          next == busy_.end() ||
          std::make_pair(head.start, head.sequence) <
              std::make_pair(next->second.queued.front().start,
                             next->second.queued.front().sequence);
      if (next == busy_.end() || (under && !nextUnder) || (under == nextUnder && earlier)) {
        next = it;
        nextUnder = under;
      }
    }
    Busy& busy = next->second;
    Queued queued = std::move(busy.queued.front());
    busy.queued.pop_front();
    --waiting_;
    ++busy.running;
    ++running_;
    virtualTime_ = std::max(virtualTime_, queued.start);
    run_([this, from = next->first, task = std::move(queued.task)] {
      // Whatever the task does, its signer is free again afterwards.
      struct Done {
        SignerQueue* queue;
        const boost::asio::ip::address& from;
        ~Done() { queue->Finished(from); }
      } done{this, from};
      task();
    });
  }
}

void SignerQueue::Finished(const boost::asio::ip::address& from) {
  std::lock_guard<std::mutex> lock(mutex_);
  --running_;
  const auto busy = busy_.find(from);
  if (busy != busy_.end() && --busy->second.running == 0 && busy->second.queued.empty()) {
    busy_.erase(busy);
  }
  StartLocked();
}

}  // namespace vlm::server
