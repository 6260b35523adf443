/*
 * Binds an IPv4 socket to a port the system picks. Socket errors do not throw here: port_ stays 0,
 * and Handle then gives -1.
 */
#include "client/udp_listener.hpp"

namespace vlm::client {

UdpListener::UdpListener() : socket_(io_) {
  boost::system::error_code error;
  socket_.open(boost::asio::ip::udp::v4(), error);
  if (!error) socket_.bind(boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0), error);
  if (!error) port_ = socket_.local_endpoint(error).port();
  if (error) port_ = 0;
}

int UdpListener::Handle() { return port_ == 0 ? -1 : socket_.native_handle(); }

std::optional<Datagram> UdpListener::Receive() {
  char buffer[2048];
  boost::asio::ip::udp::endpoint sender;
  boost::system::error_code error;
  // Blocks while nothing has arrived, so poll Handle() first. Bytes of a datagram past the
  // buffer's 2048 are dropped.
  const std::size_t n = socket_.receive_from(boost::asio::buffer(buffer), sender, 0, error);
  if (error) return std::nullopt;
  return Datagram{sender.address().to_string() + ':' + std::to_string(sender.port()),
                  std::string(buffer, n)};
}

}  // namespace vlm::client
