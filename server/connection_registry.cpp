/*
 * Keeps two maps in step: session address to connection state, and user id to session. Both hold
 * weak pointers, so the registry never keeps a session alive and lookups must allow for one that
 * has gone. Register, LogOut and Forget each update both sides.
 */
#include "server/connection_registry.hpp"

namespace vlm::server {

ConnectionState& ConnectionRegistry::Of(const std::shared_ptr<network::Session>& session) {
  Entry& entry = connections_[session.get()];
  // A just-created entry holds an empty weak pointer, which differs from the session too, so new
  // and reused addresses share this branch.
  if (entry.session.lock() != session) {
    // New, or the address of a session that went without its closure reaching us.
    if (entry.state.HasUser()) users_.erase(entry.state.UserId());
    entry = Entry{session, ConnectionState()};
  }
  return entry.state;
}

// An expired entry counts as absent, so a new session at a reused address never reads its
// predecessor's state.
const ConnectionRegistry::Entry* ConnectionRegistry::Find(const network::Session& session) const {
  const auto found = connections_.find(&session);
  if (found == connections_.end() || found->second.session.expired()) return nullptr;
  return &found->second;
}

std::int32_t ConnectionRegistry::UserOf(const network::Session& session) const {
  const Entry* entry = Find(session);
  return entry != nullptr ? entry->state.UserId() : 0;
}

void ConnectionRegistry::Register(const std::shared_ptr<network::Session>& session,
                                  std::int32_t userId) {
  Of(session).Register(userId);
  // An id already mapped now leads to this session.
  users_[userId] = session;
}

void ConnectionRegistry::LogOut(const std::shared_ptr<network::Session>& session) {
  ConnectionState& state = Of(session);
  // The id must be read before state.LogOut() changes the state; the connection's own entry stays.
  if (state.HasUser()) users_.erase(state.UserId());
  state.LogOut();
}

std::int32_t ConnectionRegistry::Forget(const network::Session& session) {
  const auto found = connections_.find(&session);
  if (found == connections_.end()) return 0;
  // Copied before the erase invalidates the iterator. An expired entry yields 0, though its user
  // mapping is still removed below.
  const std::int32_t userId = found->second.session.expired() ? 0 : found->second.state.UserId();
  if (found->second.state.HasUser()) users_.erase(found->second.state.UserId());
  connections_.erase(found);
  return userId;
}

std::shared_ptr<network::Session> ConnectionRegistry::ConnectionOf(std::int32_t userId) const {
  const auto found = users_.find(userId);
  return found != users_.end() ? found->second.lock() : nullptr;
}

std::vector<std::shared_ptr<network::Session>> ConnectionRegistry::WithUser() const {
  std::vector<std::shared_ptr<network::Session>> sessions;
  sessions.reserve(users_.size());
  for (const auto& user : users_) {
    // Locked pointers keep the sessions alive while the caller uses the list; expired ones are
    // skipped.
    if (auto session = user.second.lock()) sessions.push_back(std::move(session));
  }
  return sessions;
}

}  // namespace vlm::server
