#pragma once
// Connecting and logging in for the logged-in subcommands, with the tool's notes and frame dumps.
#include <memory>

#include "client/client_key.hpp"
#include "client/connection.hpp"
#include "client/login.hpp"
#include "client/udp_listener.hpp"
#include "tools/vlm-client/options.hpp"

namespace vlm::cli {

struct LoggedIn {
  std::unique_ptr<client::Connection> connection;
  // The port Login announced; test packets arrive there.
  std::unique_ptr<client::UdpListener> udp;
  client::LoginResult login;
};

// Loads or makes the key (LoadKey), connects and logs in. Unreachable when resolving or
// connecting fails; the login's own errors pass through.
LoggedIn Connect(const SessionOptions& options);

}  // namespace vlm::cli
