// The server's UDP side: status answers, test packets and datagrams sent for the dispatcher.
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/format.hpp>

#include "logging/logger.hpp"
#include "network/server.hpp"
#include "protocol/commands.hpp"

namespace network {
namespace {

constexpr int kTestPacketCount = 5;
const char kTestPacket[] = "VLM UDP Test Packet";

}  // namespace

void Server::StartReceive() {
  udpSocket_.async_receive_from(
      boost::asio::buffer(udpBuffer_), udpSender_,
      [this](const boost::system::error_code& error, std::size_t bytes) {
        HandleReceiveFrom(error, bytes);
      });
}

void Server::HandleReceiveFrom(const boost::system::error_code& error, std::size_t bytes) {
  if (bytes > 0) HandleDatagram(std::string(udpBuffer_.data(), bytes), udpSender_);
  if (error) {
    LogError("%s", error.message());
    // A closed socket has nothing more to receive; any other error (an ICMP reply to one of
    // our own sends, for one) says nothing about the next datagram, so status answers go on.
    if (error == boost::asio::error::operation_aborted || !udpSocket_.is_open()) return;
  }
  StartReceive();
}

void Server::HandleDatagram(const std::string& bytes,
                            const boost::asio::ip::udp::endpoint& sender) {
  if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) == kStatusQuery) {
    SendDatagram(StatusJson(), sender);
  }
}

void Server::SendDatagram(std::string bytes, boost::asio::ip::udp::endpoint destination) {
  boost::asio::post(io_, [this, bytes = std::move(bytes), destination]() mutable {
    auto buffer = std::make_shared<std::string>(std::move(bytes));
    // As before a session's write: the lines logged so far are on disk before this leaves.
    Logger::Instance().Flush();
    // Datagrams are best effort: a failed or short send is not reported.
    udpSocket_.async_send_to(boost::asio::buffer(*buffer), destination,
                             [buffer](const boost::system::error_code&, std::size_t) {});
  });
}

void Server::TestUdpDestination(const std::string& address, std::uint16_t port) {
  using boost::asio::ip::udp;
  udp::resolver resolver(io_);
  boost::system::error_code error;
  // The address is a peer address in dotted form; a numeric lookup never waits on a name
  // server while the event loop stands still.
  const auto results = resolver.resolve(
      udp::v4(), address, std::to_string(port),
      udp::resolver::address_configured | udp::resolver::numeric_host |
          udp::resolver::numeric_service,
      error);
  if (error || results.empty()) {
    LogError((boost::format("resolve: %s (UDP destination %s:%d, no test packets sent)") %
              (error ? error.message() : std::string("no address")) % address % port)
                 .str());
    return;
  }
  const udp::endpoint destination = results.begin()->endpoint();
  for (int i = 0; i < kTestPacketCount; ++i) {
    SendDatagram(std::string(kTestPacket, sizeof kTestPacket - 1), destination);
  }
}

}  // namespace network
