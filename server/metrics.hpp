#pragma once
// The /metrics endpoint in the Prometheus text format. The exposer answers scrapes on threads
// of its own; what it reports comes from the server's counters, which the event loop writes
// without locks, and from /proc for the process itself.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "network/server.hpp"

namespace prometheus {
class Exposer;
}

namespace vlm::server {

class Metrics {
 public:
  // Each worker serves one connection at a time; a connection that has not sent its whole
  // request within the timeout is dropped, so a few silent or slow clients cannot hold every
  // worker and keep the scrapes behind them from being answered.
  static constexpr int kWorkerThreads = 4;
  static constexpr std::chrono::milliseconds kRequestTimeout{2000};

  // Serves on address, "IPV4:PORT" (a bare port means 127.0.0.1). The server must outlive this
  // object; its session gauges are refreshed from its event loop once a second. Raises a
  // standard exception when the address cannot be listened on, a system error "bind metrics
  // TCP ADDRESS" with the system's message when it cannot be bound. Made and destroyed while
  // the event loop is not running.
  Metrics(network::Server& server, const std::string& address);
  ~Metrics();

  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The port the endpoint listens on (the one the system chose for port 0).
  std::uint16_t Port() const;

 private:
  class Collector;
  void ScheduleRefresh(std::chrono::steady_clock::duration delay);

  network::Server& server_;
  std::shared_ptr<Collector> collector_;
  std::unique_ptr<prometheus::Exposer> exposer_;
  boost::asio::steady_timer refresh_;
};

}  // namespace vlm::server
