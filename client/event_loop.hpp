#pragma once
// Drives a logged-in connection: feeds received commands to the handlers, keeps the roster and
// fetches what it needs, sends queued frames when the pacer lets them, and optionally reads
// standard input as lines, all in one poll(2) loop that an interrupt ends.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/commands.hpp"
#include "client/connection.hpp"
#include "client/roster.hpp"
#include "client/udp_listener.hpp"
#include "protocol/command.hpp"

namespace vlm::client {

class EventLoop {
 public:
  EventLoop(client::Connection& connection, std::int32_t ownId, UdpListener& udp);
  virtual ~EventLoop() = default;

  client::Roster& Roster() { return roster_; }
  client::Connection& Connection() { return connection_; }
  const client::Connection& Connection() const { return connection_; }

  // Told of every datagram that arrives on the UDP listener.
  void SetDatagramObserver(std::function<void(const Datagram&)> observer) {
    datagramObserver_ = std::move(observer);
  }

  // Runs until Done() or an interrupt; with readInput, standard input is part of the loop.
  // Frames queued on the connection go out when the pacer lets them, without holding up what
  // arrives meanwhile. pending: what arrived during the login, handled first.
  void Run(const std::vector<protocol::Command>& pending, bool readInput);

 protected:
  virtual bool Done() const = 0;
  virtual void OnDelivery(const JsonDelivery&) {}
  virtual void OnRoster(const RosterEvent&) {}
  virtual void OnState(const UserStateNoticePayload&) {}
  virtual void OnLine(const std::string&) {}
  virtual void OnInputEnd() {}

 private:
  void SendRequests();
  void Handle(const protocol::Command& command);

  client::Connection& connection_;
  client::Roster roster_;
  UdpListener& udp_;
  std::function<void(const Datagram&)> datagramObserver_;
};

}  // namespace vlm::client
