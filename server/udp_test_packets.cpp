#include "server/udp_test_packets.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/format.hpp>

#include "logging/logger.hpp"

namespace vlm::server {

namespace {

constexpr int kTestPacketCount = 5;
const char kTestPacket[] = "VLM UDP Test Packet";

}  // namespace

void SendUdpTestPackets(network::Server& server, const std::string& address, std::uint16_t port) {
  using boost::asio::ip::udp;
  udp::resolver resolver(server.IoContext());
  boost::system::error_code error;
  // The address is a peer address in dotted form; a numeric lookup never waits on a name
  // server while the event loop stands still.
  const auto results = resolver.resolve(
      udp::v4(), address, std::to_string(port),
      udp::resolver::address_configured | udp::resolver::numeric_host |
          udp::resolver::numeric_service,
      error);
  if (error || results.empty()) {
    logging::LogError((boost::format("resolve: %s (UDP destination %s:%d, no test packets sent)") %
                       (error ? error.message() : std::string("no address")) % address % port)
                          .str());
    return;
  }
  const udp::endpoint destination = results.begin()->endpoint();
  for (int i = 0; i < kTestPacketCount; ++i) {
    server.SendDatagram(std::string(kTestPacket, sizeof kTestPacket - 1), destination);
  }
}

}  // namespace vlm::server
