#pragma once
// The game's side of every connection that has sent a command: its ConnectionState, and the
// user id -> connection index that private deliveries look up. Event loop only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "network/session.hpp"
#include "server/connection_state.hpp"

namespace vlm::server {

class ConnectionRegistry {
 public:
  // The state of the session's connection; a connection seen for the first time is admitted.
  ConnectionState& Of(const std::shared_ptr<network::Session>& session);
  // 0 for a connection without a user or not known here.
  std::int32_t UserOf(const network::Session& session) const;

  // ConnectionState::Register, and the user's index entry.
  void Register(const std::shared_ptr<network::Session>& session, std::int32_t userId);
  void LogOut(const std::shared_ptr<network::Session>& session);
  // The connection has closed: its state goes. Returns the user it held, 0 for none.
  std::int32_t Forget(const network::Session& session);

  // The connection of userId, null if no open one holds it.
  std::shared_ptr<network::Session> ConnectionOf(std::int32_t userId) const;
  // Every connection that has a user.
  std::vector<std::shared_ptr<network::Session>> WithUser() const;
  std::size_t CountWithUser() const { return users_.size(); }

 private:
  struct Entry {
    // Tells this connection from an earlier one that lived at the same address.
    std::weak_ptr<network::Session> session;
    ConnectionState state;
  };

  const Entry* Find(const network::Session& session) const;

  std::unordered_map<const network::Session*, Entry> connections_;
  std::unordered_map<std::int32_t, std::weak_ptr<network::Session>> users_;
};

}  // namespace vlm::server
