#pragma once
// A UDP socket on our side for the port Login announces; the server sends test packets there.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace vlm::client {

struct Datagram {
  std::string from;  // "ADDRESS:PORT"
  std::string bytes;
};

class UdpListener {
 public:
  // Port() is 0 when no socket could be bound; the login then announces port 0.
  UdpListener();

  std::uint16_t Port() const { return port_; }
  // For poll(2); -1 without a socket.
  int Handle();
  // One waiting datagram, if the receive succeeds.
  std::optional<Datagram> Receive();

 private:
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  std::uint16_t port_ = 0;
};

}  // namespace vlm::client
