#pragma once
// A real server in this process for the targets that need one: the server core and the command
// dispatcher on their own event-loop thread, listening on a free loopback port, the signer pool
// with one thread behind a gate the input may shut, and bystanders logged in over TCP, as any
// other players would be: more than one lane batch of them with encryption, and some without.
// After every input each bystander reads up to an answer to its own request, so everything the
// input made the server send it is read and checked with the client library's parsers, and the
// room must be back to the bystanders alone once the input's connections are gone.
#include <atomic>
#include <chrono>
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
#include "fuzz/signature_gate.hpp"
#include "network/server.hpp"
#include "protocol/command.hpp"
#include "server/command_dispatcher.hpp"
#include "server/signer_pool.hpp"

namespace vlm::fuzz {

class Peer;

class LiveServer {
 public:
  // Receive limits no input can reach, so what is tested is what the server does with a
  // command, not the filter (the dispatcher and session targets). One per process, made on
  // first use (the server key and the logins take a second or two).
  static LiveServer& Instance();
  // The server's own receive limits, a login deadline and a small capacity, with a clock that
  // only the input moves (the room target).
  static LiveServer& Limited();
  ~LiveServer();

  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  // The command handed straight to the dispatcher, from a connection whose user is the
  // harness's own sender when withUser is set and nobody otherwise.
  void Dispatch(std::int32_t code, const std::string& payload, bool withUser);
  // The bytes written by a new TCP connection (frames as InputStreamToWire makes them), which
  // then ends its sending side; everything the server writes back until it closes is decoded
  // and checked.
  void Stream(const std::string& bytes);
  // A script of several connections, the clock and the signatures; see FuzzRoom.
  void Script(const std::string& script);

 private:
  struct Bystander {
    client::Connection connection;
    std::int32_t userId = 0;
  };

  explicit LiveServer(bool limited);
  // Runs f on the event-loop thread and waits for it.
  void OnLoop(const std::function<void()>& f);
  void NewSenderUser();
  // The loop's hold from now on, whatever its load (see kScriptHolds).
  void PinHold(std::chrono::microseconds hold, bool paces);
  // For a stall report: how soon the event loop runs a posted step.
  std::string LoopState();
  // Each bystander's frames up to the answer to its own request; at most maxFrames each.
  void SyncBystanders(std::size_t maxFrames);
  // Moves the input's clock on: the receive windows, and the sessions' timers, which fire now
  // if they fell due.
  void Advance(std::int64_t seconds);
  // Lets the event loop take in what the peers have written so far.
  void Settle(const std::vector<std::unique_ptr<Peer>>& peers);
  // Waits until the room holds the bystanders and the harness's sender only: every other
  // connection's closure reported and its user logged out.
  void CheckRoomIsBack();

  const bool limited_;
  std::shared_ptr<std::atomic<std::int64_t>> seconds_;
  crypto::Signer signer_;
  config::Config config_;
  account::Account account_;
  network::Server server_;
  // Joined before the server and the signer go.
  server::SignerPool signers_;
  server::CommandDispatcher dispatcher_;
  SignatureGate gate_;
  std::thread loop_;
  client::ClientKey key_;
  std::vector<std::unique_ptr<Bystander>> bystanders_;
  std::uint32_t senderUser_ = 0;
};

// The key the session target's seeds register with, so the harness can open the key material
// the server seals to it where the build does not fix the session key.
const client::ClientKey& FuzzClientKey();

}  // namespace vlm::fuzz
