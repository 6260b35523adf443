/*
 * Builds plain commands; without a session argument, session_ stays an empty weak reference.
 */
#include "protocol/command.hpp"

#include <utility>

#include "protocol/commands.hpp"

namespace network {

Command::Command(std::int32_t header, std::string body)
    : header_(header), body_(std::move(body)) {}

Command::Command(std::int32_t header, std::string body, const std::shared_ptr<Session>& session)
    : header_(header), body_(std::move(body)), session_(session) {}

Command Command::Closure(const std::weak_ptr<Session>& session) {
  // Slicing Logout to Command loses nothing; the private members are then set directly, which
  // outside code cannot do.
  Command closure = Logout();
  closure.session_ = session;
  closure.closure_ = true;
  return closure;
}

}  // namespace network
