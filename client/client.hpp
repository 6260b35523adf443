#pragma once
// The client library: a connection speaking the server's frames, the login and key exchange,
// typed commands, the roster of users and the event loop that keeps it, the UDP status query
// and listener, and the texts' display form.
//
//   client::Connection connection;
//   connection.Connect("127.0.0.1", 39390, std::chrono::seconds(5));
//   client::ClientKey key = client::ClientKey::Generate();
//   client::LoginResult login = client::LogIn(connection, key);
//   connection.Send(client::Join(client::FieldList().Name("alice")));
//   while (auto command = connection.Receive(std::chrono::seconds(1))) { ... }
#include "client/client_key.hpp"
#include "client/commands.hpp"
#include "client/connection.hpp"
#include "client/errors.hpp"
#include "client/event_loop.hpp"
#include "client/host_port.hpp"
#include "client/interrupt_signal.hpp"
#include "client/json.hpp"
#include "client/login.hpp"
#include "client/roster.hpp"
#include "client/send_pacer.hpp"
#include "client/status_query.hpp"
#include "client/text.hpp"
#include "client/udp_listener.hpp"
