/*
 * Formats the server's status as one JSON line and sends it to whoever asks for it by datagram.
 */
#include "server/status_record.hpp"

#include <boost/format.hpp>

#include "protocol/commands.hpp"
#include "protocol/version.hpp"

std::string StatusRecord(const Config& config, std::int32_t connections) {
  return (boost::format(
              "{\"nam\":\"%s\",\"ver\":\"%d.%d.%d\",\"cnt\":%d,\"cap\":%d,\"stg\":\"%s\"}") %
          config.ServerName() % kServerVersionMajor % kServerVersionMinor % kServerVersionPatch %
          connections % config.Capacity() % config.Stage())
      .str();
}

void AnswerStatusQueries(network::Server& server) {
  // Holds the server by reference, so the count is taken anew for each query.
  server.SetDatagramHandler([&server](std::string_view bytes,
                                      const boost::asio::ip::udp::endpoint& sender) {
    // The emptiness test must come before the first byte is read.
    if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) == network::kStatusQuery) {
      server.SendDatagram(StatusRecord(server.Configuration(), server.CountActive()), sender);
    }
  });
}
