/*
 * Fills in a command's code, body and weak session reference; without a session argument the
 * reference stays empty.
 */
#include "protocol/command.hpp"

#include <utility>

#include "protocol/commands.hpp"

namespace vlm::protocol {

Command::Command(std::int32_t header, std::string body)
    : header_(header), body_(std::move(body)) {}

Command::Command(std::int32_t header, std::string body,
                 const std::shared_ptr<network::Session>& session)
    : header_(header), body_(std::move(body)), session_(session) {}

Command Command::Closure(const std::weak_ptr<network::Session>& session) {
  // Slicing the Logout to a plain Command loses nothing, since Logout adds no fields.
  Command closure = Logout();
  closure.session_ = session;
  closure.closure_ = true;
  return closure;
}

}  // namespace vlm::protocol
