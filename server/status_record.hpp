#pragma once
// The status record a StatusQuery datagram is answered with:
// {"nam":name,"ver":version,"cnt":connections,"cap":capacity,"stg":stage}.
#include <cstdint>
#include <string>

#include "config/config.hpp"
#include "network/server.hpp"

namespace vlm::server {

// Name and stage go in as configured, unescaped: clients read the record as built.
std::string StatusRecord(const config::Config& config, std::int32_t connections);

// From now on every datagram that starts with the StatusQuery code is answered, from the
// server's UDP port, with the record of its admitted connections; others are ignored.
void AnswerStatusQueries(network::Server& server);

}  // namespace vlm::server
