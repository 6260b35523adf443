// The server's UDP socket: datagrams in to the datagram handler, datagrams out.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "logging/logger.hpp"
#include "network/server.hpp"

namespace vlm::network {

void Server::StartReceive() {
  udpSocket_.async_receive_from(
      boost::asio::buffer(udpBuffer_), udpSender_,
      [this](const boost::system::error_code& error, std::size_t bytes) {
        HandleReceiveFrom(error, bytes);
      });
}

void Server::HandleReceiveFrom(const boost::system::error_code& error, std::size_t bytes) {
  if (bytes > 0 && datagramHandler_) {
    datagramHandler_(std::string_view(udpBuffer_.data(), bytes), udpSender_);
  }
  if (error) {
    logging::LogError("%s", error.message());
    // A closed socket has nothing more to receive; any other error (an ICMP reply to one of
    // our own sends, for one) says nothing about the next datagram, so status answers go on.
    if (error == boost::asio::error::operation_aborted || !udpSocket_.is_open()) return;
  }
  StartReceive();
}

void Server::SendDatagram(std::string bytes, boost::asio::ip::udp::endpoint destination) {
  boost::asio::post(io_, [this, bytes = std::move(bytes), destination]() mutable {
    auto buffer = std::make_shared<std::string>(std::move(bytes));
    // As before a session's write: the lines logged so far go out now.
    logging::Logger::Instance().FlushSoon();
    // Datagrams are best effort: a failed or short send is not reported.
    udpSocket_.async_send_to(boost::asio::buffer(*buffer), destination,
                             [buffer](const boost::system::error_code&, std::size_t) {});
  });
}

}  // namespace vlm::network
