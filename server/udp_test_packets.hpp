#pragma once
// The packets that let a client see whether the UDP destination its Login named is reachable.
#include <cstdint>
#include <string>

#include "network/server.hpp"

namespace vlm::server {

// Five "VLM UDP Test Packet" datagrams from the server's UDP port to address:port. An address
// that is not numeric, or not of a family the UDP socket can reach, gets one error line and
// no packet.
void SendUdpTestPackets(network::Server& server, const std::string& address, std::uint16_t port);

}  // namespace vlm::server
