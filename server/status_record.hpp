#pragma once
// The status record a StatusQuery datagram is answered with:
// {"nam":name,"ver":version,"cnt":connections,"cap":capacity,"stg":stage}.
#include <chrono>
#include <cstdint>
#include <string>

#include "config/config.hpp"
#include "network/server.hpp"
#include "server/status_answer_rate.hpp"

namespace vlm::server {

// Name and stage go in as configured, unescaped: clients read the record as built.
std::string StatusRecord(const config::Config& config, std::int32_t connections);

// From now on every datagram that starts with the StatusQuery code is answered, from the
// server's UDP port, with the record of its admitted connections, as long as its source
// address is within the configured answer rate (StatusAnswerRate, on clock); others are
// ignored. Answers and queries left unanswered are counted.
void AnswerStatusQueries(network::Server& server,
                         StatusAnswerRate::Clock clock = [] {
                           return std::chrono::steady_clock::now();
                         });

}  // namespace vlm::server
