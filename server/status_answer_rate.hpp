#pragma once
// How many status queries from one source address are answered: a token bucket per address, so
// that a forged source cannot turn the server into a flood of answers at someone else, while a
// server browser or a script polling the status never notices. Event loop only.
#include <chrono>
#include <cstddef>
#include <functional>

#include <boost/asio/ip/address.hpp>

#include "network/address_table.hpp"

namespace vlm::server {

class StatusAnswerRate {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Sources remembered at once; past that, the one heard from longest ago is forgotten.
  static constexpr std::size_t kSources = 8192;

  // perSecond answers a second per source after a burst of `burst` (at least 1); perSecond 0 or
  // less answers everything.
  StatusAnswerRate(double perSecond, double burst,
                   Clock clock = [] { return std::chrono::steady_clock::now(); },
                   std::size_t sources = kSources);

  // True if a query from source is to be answered now; counts it against the source.
  bool Allow(const boost::asio::ip::address& source);

 private:
  struct Bucket {
    bool made = false;
    double tokens = 0;
    std::chrono::steady_clock::time_point refilled;
  };

  double perSecond_;
  double burst_;
  Clock clock_;
  network::AddressTable<Bucket> buckets_;
};

}  // namespace vlm::server
