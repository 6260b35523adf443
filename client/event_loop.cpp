/*
 * Runs a logged-in session as one loop: each pass hands frames already read to Handle, queues the
 * roster's requests, writes what is due, then sleeps in poll until the socket, the UDP listener,
 * standard input or the interrupt descriptor stirs. Handle passes a command to the roster or to a
 * virtual hook. What the roster then wants fetched is collected by SendRequests on the next pass,
 * before poll can block. The connection and the UDP listener are held by reference and must
 * outlive the loop.
 */
#include "client/event_loop.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "client/errors.hpp"
#include "client/interrupt_signal.hpp"
#include "protocol/commands.hpp"

namespace vlm::client {
namespace {

using std::chrono::milliseconds;

// A real server answers only what we have sent, so the requests waiting here are at most the
// roster's outstanding ones (a request per user, a probe per batch) beside our own few frames;
// one that answers requests before we send them could make us queue new ones for ever.
constexpr std::size_t kMaxQueuedFrames = 4 * Roster::kMaxUsers;

bool SignalReceived() { return InterruptSignal::Received() != 0; }

}  // namespace

EventLoop::EventLoop(client::Connection& connection, std::int32_t ownId, UdpListener& udp)
    : connection_(connection), roster_(ownId), udp_(udp) {}

void EventLoop::Run(const std::vector<protocol::Command>& pending, bool readInput) {
  for (const protocol::Command& command : pending) Handle(command);
  SendRequests();
  std::string input;
  bool inputOpen = readInput;
  while (!Done() && !SignalReceived()) {
    // Bytes already read into the connection no longer make the socket readable, so poll would
    // sleep on a complete frame left here.
    while (connection_.HasBufferedFrame() && !Done()) {
      if (auto command = connection_.Receive(milliseconds(0))) Handle(*command);
    }
    SendRequests();
    const std::optional<milliseconds> nextSend = connection_.SendDue();
    if (Done()) break;
    // poll skips a negative descriptor and leaves its revents 0, which is how closed input drops
    // out.
    pollfd descriptors[4] = {{connection_.NativeHandle(), POLLIN, 0},
                             {udp_.Handle(), POLLIN, 0},
                             {inputOpen ? 0 : -1, POLLIN, 0},
                             {InterruptSignal::Descriptor(), POLLIN, 0}};
    // With a frame due in 250 ms, poll returns 0 after that time and the next pass writes it; with
    // nothing queued, -1 waits for a descriptor alone.
    if (::poll(descriptors, 4, nextSend ? static_cast<int>(nextSend->count()) : -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    if (SignalReceived()) break;
    if (descriptors[1].revents & POLLIN) {
      const std::optional<Datagram> datagram = udp_.Receive();
      if (datagram && datagramObserver_) datagramObserver_(*datagram);
    }
    // Tests any event, not just POLLIN, so that a hangup or socket error also reaches Receive,
    // which throws at the end of the stream.
    if (descriptors[0].revents) {
      if (auto command = connection_.Receive(milliseconds(0))) Handle(*command);
    }
    if (descriptors[2].revents) {
      char buffer[4096];
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      // End of input and a read error are treated alike: a last line without a newline is still
      // delivered, before OnInputEnd.
      if (n <= 0) {
        inputOpen = false;
        if (!input.empty()) OnLine(input);
        input.clear();
        OnInputEnd();
        continue;
      }
      input.append(buffer, static_cast<std::size_t>(n));
      // Reading "a\r\nb" delivers "a" and keeps "b" until its newline or the end of input arrives.
      for (std::size_t end; (end = input.find('\n')) != std::string::npos;) {
        std::string line = input.substr(0, end);
        input.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        OnLine(line);
        if (Done()) break;
      }
    }
  }
}

void EventLoop::SendRequests() {
  for (const protocol::Command& request : roster_.TakeRequests()) connection_.Queue(request);
  if (connection_.QueuedFrames() > kMaxQueuedFrames) {
    throw ProtocolError("the server answers requests we have not sent yet: over " +
                        std::to_string(kMaxQueuedFrames) + " frames wait to be sent");
  }
}

void EventLoop::Handle(const protocol::Command& command) {
  switch (command.header()) {
    case protocol::kJsonMessageDelivery:
      OnDelivery(ParseJsonMessageDelivery(command));
      break;
    case protocol::kUserRevision:
      roster_.OnUserRevision(ParseUserRevision(command));
      break;
    case protocol::kUserData:
      // An empty record says no more than no answer would: that user is not there.
      if (command.body().empty()) break;
      for (const RosterEvent& event : roster_.OnUserData(ParseUserData(command))) {
        OnRoster(event);
      }
      break;
    case protocol::kUserStateNotice:
      OnState(ParseUserStateNotice(command));
      break;
    default:
      break;
  }
}

}  // namespace vlm::client
