#pragma once
// The queue in front of the signers, fair by the address a Register came from: addresses take
// turns, a new address goes before the queued work of busy ones, and while another address has
// work waiting no address has more than kInFlightPerAddress signatures under way (alone, it may
// use every signer). A Register thus waits for at most one signature per address with work
// queued. Any thread. The tags it orders by: docs/design.md, "server/".
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include <boost/asio/ip/address.hpp>

#include "network/address_table.hpp"

namespace vlm::server {

class SignerQueue {
 public:
  using Task = std::function<void()>;
  // Starts a job on a signer; it must not run the job before it returns.
  using Runner = std::function<void(Task job)>;

  static constexpr std::size_t kInFlightPerAddress = 2;
  // Idle addresses whose finish tag is remembered; past that, the one idle longest goes.
  static constexpr std::size_t kRemembered = 1024;

  // At most `signers` jobs are started and not yet finished at once (the signers there are).
  SignerQueue(Runner run, std::size_t signers);

  SignerQueue(const SignerQueue&) = delete;
  SignerQueue& operator=(const SignerQueue&) = delete;

  // Queues the task of a Register from `from`; it runs on a signer when its turn comes.
  void Post(const boost::asio::ip::address& from, Task task);

  // Tasks queued and not yet started.
  std::size_t Waiting() const;

 private:
  struct Queued {
    std::uint64_t start;
    std::uint64_t sequence;
    Task task;
  };
  // An address with tasks queued or under way.
  struct Busy {
    std::deque<Queued> queued;
    std::size_t running = 0;
  };

  // Starts queued tasks while signers are free.
  void StartLocked();
  void Finished(const boost::asio::ip::address& from);

  Runner run_;
  std::size_t signers_;
  mutable std::mutex mutex_;
  std::map<boost::asio::ip::address, Busy> busy_;
  // The finish tag of every address seen lately, busy or not.
  network::AddressTable<std::uint64_t> finishTags_{kRemembered};
  // The start tag of the task started last.
  std::uint64_t virtualTime_ = 0;
  std::uint64_t sequence_ = 0;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace vlm::server
