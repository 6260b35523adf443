#pragma once
// The UDP status query: one datagram 0xE0 to a server's port, one datagram back holding the
// status record {"nam":"..","ver":"a.b.c","cnt":N,"cap":N,"stg":".."}. The server builds the
// record without escaping, so the texts are taken between the fixed parts, not by a JSON reader.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vlm::client {

struct StatusRecord {
  std::string name;     // bytes as the server sent them
  std::string version;  // "0.1.8"
  std::int64_t count = 0;
  std::int64_t capacity = 0;
  std::string stage;    // bytes as the server sent them (the default is Shift-JIS)
};

// nullopt when the text does not have the record's shape.
std::optional<StatusRecord> ParseStatusRecord(const std::string& text);

struct StatusTarget {
  std::string host;
  std::uint16_t port = 0;
};

struct StatusReply {
  StatusTarget target;
  std::string address;  // the resolved "a.b.c.d:port" or "[v6]:port", empty if resolution failed
  bool sent = false;    // the query went out to that address
  bool answered = false;
  std::string raw;      // the datagram as received
  std::optional<StatusRecord> record;
  std::chrono::microseconds roundTrip{0};
  std::string error;    // why there is no answer: resolution failure, timeout
};

// Queries every target at once (one socket per address family; an IPv6 address is asked over
// IPv6, anything else over IPv4) and waits until all answered or timeout. Replies are in the
// order of the targets. Throws Interrupted once interruptFd is readable (-1: none).
std::vector<StatusReply> QueryStatus(const std::vector<StatusTarget>& targets,
                                     std::chrono::milliseconds timeout, int interruptFd = -1);

}  // namespace vlm::client
