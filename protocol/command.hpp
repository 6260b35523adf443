#pragma once
// One command in memory: code, payload and the session it came from (weakly).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vlm::network {
class Session;
}  // namespace vlm::network

namespace vlm::protocol {

class Command {
 public:
  Command(std::int32_t header, std::string body);
  Command(std::int32_t header, std::string body, const std::shared_ptr<network::Session>& session);

  // The session layer's report that the connection of session has closed: a Logout (code 1)
  // with an empty body; whoever handles it knows which user, if any, the connection held. Only
  // this builds one, so nothing a client sends can pass for it.
  static Command Closure(const std::weak_ptr<network::Session>& session);

  std::int32_t header() const { return header_; }
  const std::string& body() const { return body_; }
  // By reference: each copy of a weak reference is two atomic updates, and every command's
  // session is looked up on the way through the filter and the handler.
  const std::weak_ptr<network::Session>& session() const { return session_; }
  bool IsClosure() const { return closure_; }

 private:
  std::int32_t header_;
  std::string body_;
  std::weak_ptr<network::Session> session_;
  bool closure_ = false;
};

// Receives every decoded command and the closure report of a session.
using CommandHandler = std::function<void(Command)>;

}  // namespace vlm::protocol
