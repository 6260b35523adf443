#include "client/event_loop.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "client/interrupt_signal.hpp"
#include "protocol/commands.hpp"

namespace client {
namespace {

using std::chrono::milliseconds;

bool Interrupted() { return InterruptSignal::Received() != 0; }

}  // namespace

EventLoop::EventLoop(client::Connection& connection, std::int32_t ownId, UdpListener& udp)
    : connection_(connection), roster_(ownId), udp_(udp) {}

void EventLoop::Run(const std::vector<network::Command>& pending, bool readInput) {
  for (const network::Command& command : pending) Handle(command);
  SendRequests();
  std::string input;
  bool inputOpen = readInput;
  while (!Done() && !Interrupted()) {
    while (connection_.HasBufferedFrame() && !Done()) {
      if (auto command = connection_.Receive(milliseconds(0))) Handle(*command);
    }
    SendRequests();
    const std::optional<milliseconds> nextSend = connection_.SendDue();
    if (Done()) break;
    pollfd descriptors[4] = {{connection_.NativeHandle(), POLLIN, 0},
                             {udp_.Handle(), POLLIN, 0},
                             {inputOpen ? 0 : -1, POLLIN, 0},
                             {InterruptSignal::Descriptor(), POLLIN, 0}};
    if (::poll(descriptors, 4, nextSend ? static_cast<int>(nextSend->count()) : -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    if (Interrupted()) break;
    if (descriptors[1].revents & POLLIN) {
      const std::optional<Datagram> datagram = udp_.Receive();
      if (datagram && datagramObserver_) datagramObserver_(*datagram);
    }
    if (descriptors[0].revents) {
      if (auto command = connection_.Receive(milliseconds(0))) Handle(*command);
    }
    if (descriptors[2].revents) {
      char buffer[4096];
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n <= 0) {
        inputOpen = false;
        if (!input.empty()) OnLine(input);
        input.clear();
        OnInputEnd();
        continue;
      }
      input.append(buffer, static_cast<std::size_t>(n));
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
  for (const network::Command& request : roster_.TakeRequests()) connection_.Queue(request);
}

void EventLoop::Handle(const network::Command& command) {
  switch (command.header()) {
    case network::kJsonMessageDelivery:
      OnDelivery(ParseJsonMessageDelivery(command));
      break;
    case network::kUserRevision:
      roster_.OnUserRevision(ParseUserRevision(command));
      break;
    case network::kUserData:
      // An empty record says no more than no answer would: that user is not there.
      if (command.body().empty()) break;
      for (const RosterEvent& event : roster_.OnUserData(ParseUserData(command))) {
        OnRoster(event);
      }
      break;
    case network::kUserStateNotice:
      OnState(ParseUserStateNotice(command));
      break;
    default:
      break;
  }
}

}  // namespace client
