#pragma once
// Lines about one connection's bad input: a peer can make one per byte it sends, so only the
// first kLinesInFull of a kind are written as they are, per connection and per source address
// (a peer that reconnects takes up where its last connection left off), and the rest are
// counted into one summary line a second and one when the connection closes:
//
//   ERROR: Too short data: 1490 more times in the last second (from 10.0.0.5 port 51234, user 0)
//   ERROR: Too short data: 12 more times until the connection closed (from 10.0.0.5 port ...)
//
// Only lines that repeat one text for a connection's bad input are counted so; lines that
// record what the room did (a received command, a chat message, a login) are always written.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "network/address_table.hpp"
#include "network/session_timer.hpp"

namespace vlm::network {

class Session;

enum class BadInput : std::uint8_t {
  kTooShortData,          // ERROR: Too short data
  kDroppedFrame,          // ERROR: Dropped a frame of N bytes from ADDRESS: REASON
  kReceiveLimitExceeded,  // INFO: Receive limit exceeded: ID: RATE byte/s
  kInvalidSessionId,      // ERROR: Invalid session id
};
inline constexpr std::size_t kBadInputKinds = 4;
inline constexpr std::uint32_t kLinesInFull = 10;

// The summary line of count lines of kind, without its level: "Too short data: 1490 more
// times in the last second (from ADDRESS port PORT, user ID)", or "until the connection
// closed" at close.
std::string BadInputSummary(BadInput kind, std::uint64_t count, bool atClose,
                            const std::string& address, std::uint16_t port, std::int32_t user);
// "ERROR: " or "INFO: ", as the lines of the kind have.
const char* BadInputLevel(BadInput kind);

// How many full lines of each kind the connections of one source address have written lately:
// kLinesInFull of a kind within kWindow, counted from the first. The table holds at most
// kAddresses addresses; when full, the one used longest ago gives way.
class AddressLineBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::size_t kAddresses = 1024;

  // Whether a line of kind from address may be written in full now, and if so counts it.
  bool Take(const boost::asio::ip::address& address, BadInput kind, Clock::time_point now);
  std::size_t Size() const { return table_.Size(); }

 private:
  struct Entry {
    std::optional<Clock::time_point> windowStart;
    std::array<std::uint32_t, kBadInputKinds> taken{};
  };
  AddressTable<Entry> table_{kAddresses};
};

// The event loop's side: the address table, and the once-a-second write of the summaries of
// the sessions that counted lines since the last one.
class BadInputLog : public boost::asio::execution_context::service {
 public:
  using Clock = AddressLineBudget::Clock;
  static constexpr std::chrono::seconds kSummaryPeriod{1};

  inline static boost::asio::execution_context::id id;

  explicit BadInputLog(boost::asio::execution_context& context);

  bool TakeAddressLine(const boost::asio::ip::address& address, BadInput kind) {
    return budget_.Take(address, kind, Clock::now());
  }
  // The session's summaries are written within kSummaryPeriod, if it still lives then.
  void ScheduleSummary(std::weak_ptr<Session> session);

 private:
  void shutdown() override;
  void WriteSummaries();

  boost::asio::io_context& io_;
  AddressLineBudget budget_;
  // Made on first use and dropped at shutdown: the timer's own service is newer than this one
  // and is destroyed first. On the clock of the sessions' timers, whose summaries these are.
  std::optional<SessionTimer> timer_;
  std::vector<std::weak_ptr<Session>> due_;
};

}  // namespace vlm::network
