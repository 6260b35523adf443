/*
 * Asks a list of servers for their status and takes the answers apart. QueryStatus first resolves
 * and sends to one target after another, then polls the shared sockets until no sent query is open
 * or the deadline passes. A datagram is matched to its targets by the sender's endpoint and handed
 * to ParseStatusRecord, which finds the texts between the fixed parts. Failures of a single target
 * end up in its reply's error and do not stop the others; only an interrupt discards the whole
 * result.
 */
#include "client/status_query.hpp"

#include <poll.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "client/commands.hpp"
#include "client/errors.hpp"
#include "client/host_port.hpp"

namespace vlm::client {
namespace {

using Clock = std::chrono::steady_clock;

// Reads an optionally signed decimal at pos; false if there is none.
bool ReadInteger(const std::string& text, std::size_t& pos, std::int64_t& value) {
  const std::size_t start = pos;
  if (pos < text.size() && text[pos] == '-') {
    ++pos;
  }
  const std::size_t digits = pos;
  // At most 18 digits are taken, which fit 64 bits, so stoll cannot overflow. A 19th digit stays
  // in the text and makes the caller's next Expect fail.
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - digits < 18) {
    ++pos;
  }
  if (pos == digits) {
    pos = start;
    return false;
  }
  value = std::stoll(text.substr(start, pos - start));
  return true;
}

// Moves pos past the literal only on a match. pos must not exceed text.size(), or compare throws;
// the readers here stop at the end at the latest.
bool Expect(const std::string& text, std::size_t& pos, const std::string& literal) {
  if (text.compare(pos, literal.size(), literal) != 0) {
    return false;
  }
  pos += literal.size();
  return true;
}

// The part between the name and the stage: ","ver":"a.b.c","cnt":N,"cap":N,"stg":"
bool ReadMiddle(const std::string& text, std::size_t pos, StatusRecord& record,
                std::size_t& stageStart) {
  if (!Expect(text, pos, "\",\"ver\":\"")) {
    return false;
  }
  const std::size_t versionStart = pos;
  // The three numbers are read only to check the shape; the version is kept as the text they span,
  // so "0.1.8" stays as sent.
  for (int part = 0; part < 3; ++part) {
    std::int64_t ignored = 0;
    if ((part > 0 && !Expect(text, pos, ".")) || !ReadInteger(text, pos, ignored)) {
      return false;
    }
  }
  record.version = text.substr(versionStart, pos - versionStart);
  if (!Expect(text, pos, "\",\"cnt\":") || !ReadInteger(text, pos, record.count) ||
      !Expect(text, pos, ",\"cap\":") || !ReadInteger(text, pos, record.capacity) ||
      !Expect(text, pos, ",\"stg\":\"")) {
    return false;
  }
  stageStart = pos;
  return true;
}

}  // namespace

std::optional<StatusRecord> ParseStatusRecord(const std::string& text) {
  const std::string prefix = "{\"nam\":\"";
  const std::string suffix = "\"}";
  // The size check comes first: with fewer than 10 bytes, prefix and suffix would overlap, and for
  // very short texts the subtraction would wrap.
  if (text.size() < prefix.size() + suffix.size() || text.compare(0, prefix.size(), prefix) != 0 ||
      text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  // A name may itself hold quotation marks; the first place where the fixed middle follows wins.
  for (std::size_t at = text.find("\",\"ver\":\"", prefix.size()); at != std::string::npos;
       at = text.find("\",\"ver\":\"", at + 1)) {
    // A new record for each candidate, so a failed match leaves no values behind. If the name
    // holds ","ver":"x, that candidate fails at the x and the search goes on one byte later.
    StatusRecord record;
    std::size_t stageStart = 0;
    // The stage must start no later than the closing quote. In a text ending with "stg":"} one
    // quote would have to both open and close the stage; stageStart is then one too high and the
    // length below would wrap.
    if (ReadMiddle(text, at, record, stageStart) && stageStart <= text.size() - suffix.size()) {
      record.name = text.substr(prefix.size(), at - prefix.size());
      record.stage = text.substr(stageStart, text.size() - suffix.size() - stageStart);
      return record;
    }
  }
  return std::nullopt;
}

std::vector<StatusReply> QueryStatus(const std::vector<StatusTarget>& targets,
                                     std::chrono::milliseconds timeout, int interruptFd) {
  using boost::asio::ip::udp;
  boost::asio::io_context io;
  // One socket per address family, opened when a target needs it; [0] IPv4, [1] IPv6.
  udp::socket sockets[2] = {udp::socket(io), udp::socket(io)};
  boost::system::error_code openErrors[2];
  // A family that failed to open or bind keeps its error and is not tried again, so each later
  // target of that family reports the same reason.
  auto socketFor = [&](bool v6) -> udp::socket* {
    udp::socket& socket = sockets[v6 ? 1 : 0];
    boost::system::error_code& error = openErrors[v6 ? 1 : 0];
    if (!socket.is_open() && !error) {
      const udp protocol = v6 ? udp::v6() : udp::v4();
      socket.open(protocol, error);
      if (!error) {
        socket.bind(udp::endpoint(protocol, 0), error);
      }
    }
    return error ? nullptr : &socket;
  };

  std::vector<StatusReply> replies(targets.size());
  std::vector<udp::endpoint> endpoints(targets.size());
  std::vector<Clock::time_point> sentAt(targets.size());
  const std::string query = StatusQueryDatagram();
  std::size_t waiting = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    replies[i].target = targets[i];
    const bool v6 = IsIpv6Literal(targets[i].host);
    udp::socket* socket = socketFor(v6);
    if (!socket) {
      replies[i].error = "cannot open a UDP socket: " + openErrors[v6 ? 1 : 0].message();
      continue;
    }
    boost::system::error_code resolveError;
    udp::resolver resolver(io);
    const auto results = resolver.resolve(v6 ? udp::v6() : udp::v4(), targets[i].host,
                                          std::to_string(targets[i].port), resolveError);
    if (resolveError || results.empty()) {
      replies[i].error = "cannot resolve " + targets[i].host + ": " +
                         (resolveError ? resolveError.message() : "no address");
      continue;
    }
    endpoints[i] = results.begin()->endpoint();
    replies[i].address = FormatHostPort(endpoints[i].address().to_string(), endpoints[i].port());
    // Taken after the blocking name lookup, so the round trip covers only the exchange itself.
    sentAt[i] = Clock::now();
    boost::system::error_code sendError;
    socket->send_to(boost::asio::buffer(query), endpoints[i], 0, sendError);
    if (sendError) {
      replies[i].error = "cannot send: " + sendError.message();
      continue;
    }
    replies[i].sent = true;
    ++waiting;
  }

  // The timeout starts after the last send; time spent resolving names is not taken from it.
  const Clock::time_point deadline = Clock::now() + timeout;
  while (waiting > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      break;
    }
    // poll skips negative descriptors, so an unopened family or an absent interruptFd needs no
    // case of its own.
    pollfd descriptors[3] = {
        {sockets[0].is_open() ? sockets[0].native_handle() : -1, POLLIN, 0},
        {sockets[1].is_open() ? sockets[1].native_handle() : -1, POLLIN, 0},
        {interruptFd, POLLIN, 0}};
    // A timeout and a signal both lead back to the deadline check, which decides whether to go on.
    if (::poll(descriptors, 3, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    if (descriptors[2].revents & POLLIN) {
      throw Interrupted("interrupted while waiting for status records");
    }
    for (int family = 0; family < 2; ++family) {
      if (!(descriptors[family].revents & POLLIN)) {
        continue;
      }
      char buffer[65536];
      udp::endpoint sender;
      boost::system::error_code receiveError;
      const std::size_t n =
          sockets[family].receive_from(boost::asio::buffer(buffer), sender, 0, receiveError);
      if (receiveError) {
        continue;  // an ICMP report for one target says nothing about the others
      }
      const Clock::time_point now = Clock::now();
      for (std::size_t i = 0; i < targets.size(); ++i) {
        // No break after a match: if the same endpoint is listed twice, one datagram answers both
        // and waiting falls by 2. A repeated datagram finds answered set, so waiting drops only
        // once per target.
        if (replies[i].sent && !replies[i].answered && endpoints[i] == sender) {
          replies[i].answered = true;
          replies[i].raw.assign(buffer, n);
          replies[i].record = ParseStatusRecord(replies[i].raw);
          replies[i].roundTrip =
              std::chrono::duration_cast<std::chrono::microseconds>(now - sentAt[i]);
          --waiting;
        }
      }
    }
  }
  for (StatusReply& reply : replies) {
    // A resolve or send error recorded earlier is more exact than the timeout and stays.
    if (!reply.answered && reply.error.empty()) {
      reply.error = "no answer within " + std::to_string(timeout.count()) + " ms";
    }
  }
  return replies;
}

}  // namespace vlm::client
