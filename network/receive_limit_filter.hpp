#pragma once
// The handler every admitted session delivers to: judges each command by its session's
// receive rate before the command handler sees it.
#include <cstdint>
#include <memory>

#include "network/server_counters.hpp"
#include "network/session.hpp"
#include "protocol/command.hpp"

namespace vlm::network {

class ReceiveLimitFilter {
 public:
  // Rates strictly above limit1 drop the command; strictly above limit2 also close the session.
  // Both outcomes are counted into counters when given; their log lines name the session's
  // user (Session::User).
  ReceiveLimitFilter(std::shared_ptr<protocol::CommandHandler> next, std::int32_t limit1,
                     std::int32_t limit2, ServerCounters* counters = nullptr);

  // The closure report passes at once, whatever the rate; every command a client sent, Logout
  // included, is judged, and one whose session is gone is dropped silently.
  void operator()(protocol::Command command) const;

 private:
  std::shared_ptr<protocol::CommandHandler> next_;
  std::int32_t limit1_;
  std::int32_t limit2_;
  ServerCounters* counters_;
};

}  // namespace vlm::network
