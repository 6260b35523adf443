/*
 * Keeps stage and user id in step: the id is nonzero just while the stage is registered or joined,
 * so HasUser can guard Register and Join.
 */
#include "server/connection_state.hpp"

#include <stdexcept>

namespace vlm::server {

void ConnectionState::Register(std::int32_t userId) {
  if (HasUser()) throw std::logic_error("Register: the connection already has a user");
  if (userId == 0) throw std::logic_error("Register: 0 names no user");
  userId_ = userId;
  stage_ = Stage::kRegistered;
}

void ConnectionState::Join() {
  if (HasUser()) stage_ = Stage::kJoined;
}

void ConnectionState::LogOut() {
  userId_ = 0;
  stage_ = Stage::kLoggedOut;
}

}  // namespace vlm::server
