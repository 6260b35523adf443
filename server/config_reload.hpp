#pragma once
// config.json read again while the server runs (on SIGHUP): the keys that can change live take
// effect for the connections that come after, the others wait for a restart.
#include <string>

#include "config/config.hpp"
#include "network/server.hpp"

namespace vlm::server {

// Reads fileName and gives the server and its admission rules every live key's new value,
// logging the file read, its warnings, one line naming what changed and a WARNING for each
// change that needs a restart. A file that cannot be used as a whole changes nothing. Open
// connections are never cut: a lower capacity or a new blocking pattern turns away only later
// ones. On the event loop.
void ReloadConfiguration(network::Server& server, const std::string& fileName);

}  // namespace vlm::server
