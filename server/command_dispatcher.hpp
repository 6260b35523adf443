#pragma once
// The command handler: the one place where commands get their effect. It keeps the state of
// each connection (ConnectionRegistry), changes the account store, answers through the session
// and notifies the other clients through the server, routing by user.
//
// A command whose payload is shorter than its layout, whose JSON does not parse or whose
// "private" list holds something that is not a user id raises before it has any effect; the
// session's read handling logs and drops it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "account/account.hpp"
#include "config/config.hpp"
#include "crypto/signer.hpp"
#include "logging/clock.hpp"
#include "network/server.hpp"
#include "network/session.hpp"
#include "protocol/command.hpp"
#include "server/connection_registry.hpp"
#include "server/signer_queue.hpp"

namespace vlm::server {

class CommandDispatcher {
 public:
  // The server, the account store and the signer must outlive the dispatcher and every copy of
  // it; the copies share one ConnectionRegistry, which the server's log lines read user ids
  // from. From then on the server answers status queries and admits by the patterns, capacity
  // and cap per address of its settings. The clock gives the UTC time written into the header
  // of relayed JSON messages. Given signers, a Register's sealing and signing run there, in the
  // turn of its address, instead of on the event loop, and the session's later commands wait
  // for its answer; the signers' threads must be joined
  // before the server and the signer go.
  CommandDispatcher(network::Server& server, account::Account& account,
                    const crypto::Signer& signer,
                    logging::SecondsClock clock = logging::SystemSeconds,
                    SignerQueue* signers = nullptr);

  void operator()(protocol::Command command);

  // Told of every user the account store gains (Register, connected true) and loses (its
  // Logout or the closure of its connection, connected false).
  using PlayerListener = std::function<void(std::int32_t userId, bool connected)>;
  void SetPlayerListener(PlayerListener listener) { playerListener_ = std::move(listener); }

  ConnectionRegistry& Connections() { return *connections_; }

 private:
  void HandleClosure(const protocol::Command& command);
  void HandleLogout(const protocol::Command& command, const std::string& receiveLine);
  void LogOutUser(std::int32_t id);
  // Every connection but the sender's, whose user is senderUser. A sender without a user has
  // that in common with every connection without one, and those are left out too: then only
  // the connections with a user get it.
  std::size_t SendOthers(const protocol::Command& command, const network::Session& sender,
                         std::int32_t senderUser,
                         network::Urgency urgency = network::Urgency::kPrompt);
  void HandleStartEncryption(const std::shared_ptr<network::Session>& session,
                             const std::string& receiveLine);
  void HandleRegister(const std::shared_ptr<network::Session>& session,
                      const std::string& publicKey, const std::string& receiveLine);
  void HandleUserStateUpdate(const std::shared_ptr<network::Session>& session,
                             const std::string& payload);
  void HandleLogin(const std::shared_ptr<network::Session>& session, const std::string& payload,
                   const std::string& receiveLine);
  void HandleUserDataRequest(network::Session& session, const std::string& payload,
                             const std::string& receiveLine);
  void HandleJoin(const std::shared_ptr<network::Session>& session, const std::string& payload,
                  const std::string& receiveLine);
  void HandleUpdateUserField(const std::shared_ptr<network::Session>& session,
                             const std::string& payload, const std::string& receiveLine);
  void HandleJsonMessage(const std::shared_ptr<network::Session>& session,
                         const std::string& payload);
  // "Invalid session id" for a command that needs a user, through the connection's
  // bad-input log.
  static void LogInvalidSession(network::Session& session);

  network::Server& server_;
  account::Account& account_;
  const crypto::Signer& signer_;
  logging::SecondsClock clock_;
  PlayerListener playerListener_;
  SignerQueue* signers_;
  std::shared_ptr<ConnectionRegistry> connections_;
};

}  // namespace vlm::server
