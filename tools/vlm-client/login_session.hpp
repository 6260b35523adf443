#pragma once
// Connecting and logging in for the logged-in subcommands, with the tool's notes and frame dumps.
#include <memory>

#include "client/client_key.hpp"
#include "client/connection.hpp"
#include "client/login.hpp"
#include "client/udp_listener.hpp"
#include "tools/vlm-client/options.hpp"

namespace vlm_client {

struct LoggedIn {
  std::unique_ptr<client::Connection> connection;
  client::LoginResult login;
};

// Unreachable when resolving or connecting fails; the login's own errors pass through.
LoggedIn Connect(const SessionOptions& options, const client::ClientKey& key,
                 client::UdpListener& udp);

}  // namespace vlm_client
