#pragma once
// The command handler: the one place where commands get their effect. It reads and changes the
// command's session and the account store, answers through the session and notifies the other
// clients through the server. It keeps no state between commands.
//
// A command whose payload is shorter than its layout, whose JSON does not parse or whose
// "private" list holds something that is not a user id raises before it has any effect; the
// session's read handling logs and drops it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "account/account.hpp"
#include "config/config.hpp"
#include "crypto/encrypter.hpp"
#include "logging/clock.hpp"
#include "network/server.hpp"
#include "network/session.hpp"
#include "protocol/command.hpp"

class CommandDispatcher {
 public:
  // All four objects must outlive the dispatcher and every copy of it. The clock gives the UTC
  // time written into the header of relayed JSON messages. Given signers, a Register's sealing
  // and signing run there instead of on the event loop, and the session's later commands wait
  // for its answer; the pool must be joined before the server and the encrypter go.
  CommandDispatcher(network::Server& server, Account& account, const Encrypter& encrypter,
                    const Config& config, SecondsClock clock = SystemSeconds,
                    boost::asio::thread_pool* signers = nullptr);

  void operator()(network::Command command);

  // Told of every user the account store gains (Register, connected true) and loses (its
  // Logout or the closure of its connection, connected false).
  using PlayerListener = std::function<void(std::int32_t userId, bool connected)>;
  void SetPlayerListener(PlayerListener listener) { playerListener_ = std::move(listener); }

 private:
  void HandleLogout(const network::Command& command, const std::string& receiveLine);
  void HandleStartEncryption(network::Session& session, const std::string& receiveLine);
  void HandleRegister(const std::shared_ptr<network::Session>& session,
                      const std::string& publicKey, const std::string& receiveLine);
  void HandleUserStateUpdate(const std::shared_ptr<network::Session>& session,
                             const std::string& payload);
  void HandleLogin(network::Session& session, const std::string& payload,
                   const std::string& receiveLine);
  void HandleUserDataRequest(network::Session& session, const std::string& payload,
                             const std::string& receiveLine);
  void HandleJoin(const std::shared_ptr<network::Session>& session, const std::string& payload,
                  const std::string& receiveLine);
  void HandleUpdateUserField(network::Session& session, const std::string& payload,
                             const std::string& receiveLine);
  void HandleJsonMessage(network::Session& session, const std::string& payload);

  network::Server& server_;
  Account& account_;
  const Encrypter& encrypter_;
  const Config& config_;
  SecondsClock clock_;
  PlayerListener playerListener_;
  boost::asio::thread_pool* signers_;
};
