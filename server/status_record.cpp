#include "server/status_record.hpp"

#include <memory>
#include <utility>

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

void AnswerStatusQueries(network::Server& server, StatusAnswerRate::Clock clock) {
  const config::Config& config = server.Configuration();
  // Shared by the handler's copies.
  auto rate = std::make_shared<StatusAnswerRate>(config.StatusAnswersPerSecond(),
                                                 config.StatusAnswerBurst(), std::move(clock));
  server.SetDatagramHandler([&server, rate](std::string_view bytes,
                                            const boost::asio::ip::udp::endpoint& sender) {
    if (bytes.empty() || static_cast<unsigned char>(bytes[0]) != protocol::kStatusQuery) return;
    // A source may be forged: the bound per source keeps the answers off a third party.
    if (!rate->Allow(sender.address())) {
      server.Counters().statusAnswersDropped.Add();
      return;
    }
    server.Counters().statusAnswers.Add();
    server.SendDatagram(StatusRecord(server.Configuration(), server.CountActive()), sender);
  });
}

}  // namespace vlm::server
