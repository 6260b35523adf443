#include "server/udp_test_packets.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/format.hpp>

#include "logging/logger.hpp"

namespace vlm::server {

namespace {

constexpr int kTestPacketCount = 5;
const char kTestPacket[] = "VLM UDP Test Packet";

}  // namespace

void SendUdpTestPackets(network::Server& server, const std::string& address, std::uint16_t port) {
  // A peer address is numeric text: parsed, never looked up. A lookup would hold up the event
  // loop on a name server, and one asking only for configured address families finds no IPv4
  // at all on a host whose only interface is loopback.
  boost::system::error_code error;
  boost::asio::ip::address destination = boost::asio::ip::make_address(address, error);
  const char* reason = nullptr;
  if (error) {
    reason = "not a numeric address";
  } else if (destination.is_v6() && destination.to_v6().is_v4_mapped()) {
    destination = destination.to_v6().to_v4();
  }
  if (reason == nullptr && destination.is_v6() && !server.UdpIsIpv6()) {
    reason = "an IPv6 address, and the UDP socket is IPv4";
  }
  if (reason != nullptr) {
    logging::LogError((boost::format("resolve: %s (UDP destination %s:%d, no test packets sent)") %
                       reason % address % port)
                          .str());
    return;
  }
  for (int i = 0; i < kTestPacketCount; ++i) {
    server.SendDatagram(std::string(kTestPacket, sizeof kTestPacket - 1),
                        boost::asio::ip::udp::endpoint(destination, port));
  }
}

}  // namespace vlm::server
