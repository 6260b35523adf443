#pragma once
// A real server in this process for the dispatcher and session targets: the server core and
// the command dispatcher on their own event-loop thread, listening on a free loopback port,
// and two bystanders logged in over TCP with encryption, as any other players would be. After
// every input each bystander reads up to an answer to its own request, so everything the input
// made the server send it is read and checked with the client library's parsers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "account/account.hpp"
#include "client/client_key.hpp"
#include "client/connection.hpp"
#include "config/config.hpp"
#include "crypto/signer.hpp"
#include "network/server.hpp"
#include "protocol/command.hpp"
#include "server/command_dispatcher.hpp"

namespace vlm::fuzz {

class LiveServer {
 public:
  // One per process, made on first use (the server key and two logins take a second or two).
  static LiveServer& Instance();
  ~LiveServer();

  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  // The command handed straight to the dispatcher, from a connection whose user is the
  // harness's own sender when withUser is set and nobody otherwise.
  void Dispatch(std::int32_t code, const std::string& payload, bool withUser);
  // The bytes written by a new TCP connection, which then ends its sending side; everything
  // the server writes back until it closes is decoded and checked.
  void Stream(const std::string& bytes);

 private:
  struct Bystander {
    client::Connection connection;
    std::int32_t userId = 0;
  };

  LiveServer();
  // Runs f on the event-loop thread and waits for it.
  void OnLoop(const std::function<void()>& f);
  void NewSenderUser();
  // For a stall report: how soon the event loop runs a posted step.
  std::string LoopState();
  // Each bystander's frames up to the answer to its own request; at most maxFrames each.
  void SyncBystanders(std::size_t maxFrames);

  crypto::Signer signer_;
  config::Config config_;
  account::Account account_;
  network::Server server_;
  server::CommandDispatcher dispatcher_;
  std::thread loop_;
  client::ClientKey key_;
  std::vector<std::unique_ptr<Bystander>> bystanders_;
  std::uint32_t senderUser_ = 0;
};

// The key the session target's seeds register with, so the harness can open the key material
// the server seals to it and read the encrypted frames that follow.
const client::ClientKey& FuzzClientKey();

}  // namespace vlm::fuzz
