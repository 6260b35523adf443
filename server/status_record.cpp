#include "server/status_record.hpp"

#include <boost/format.hpp>

#include "protocol/commands.hpp"
#include "protocol/version.hpp"

namespace vlm::server {

std::string StatusRecord(const config::Config& config, std::int32_t connections) {
  return (boost::format(
              "{\"nam\":\"%s\",\"ver\":\"%d.%d.%d\",\"cnt\":%d,\"cap\":%d,\"stg\":\"%s\"}") %
          config.ServerName() % protocol::kServerVersionMajor % protocol::kServerVersionMinor %
          protocol::kServerVersionPatch % connections % config.Capacity() % config.Stage())
      .str();
}

void AnswerStatusQueries(network::Server& server) {
  server.SetDatagramHandler([&server](std::string_view bytes,
                                      const boost::asio::ip::udp::endpoint& sender) {
    if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) == protocol::kStatusQuery) {
      server.SendDatagram(StatusRecord(server.Configuration(), server.CountActive()), sender);
    }
  });
}

}  // namespace vlm::server
