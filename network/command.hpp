#pragma once
// One command in memory: code, payload, the session it came from (weakly), a UDP endpoint.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/udp.hpp>

namespace network {

class Session;

class Command {
 public:
  Command(std::int32_t header, std::string body);
  Command(std::int32_t header, std::string body, const std::shared_ptr<Session>& session);

  // The session layer's report that its connection has closed: a Logout (code 1) whose body is
  // the user id, or empty without a user. Only this builds one, so nothing a client sends can
  // pass for it.
  static Command Closure(std::int32_t userId);

  std::int32_t header() const { return header_; }
  const std::string& body() const { return body_; }
  std::weak_ptr<Session> session() const { return session_; }
  boost::asio::ip::udp::endpoint endpoint() const { return endpoint_; }
  bool IsClosure() const { return closure_; }

 private:
  std::int32_t header_;
  std::string body_;
  std::weak_ptr<Session> session_;
  boost::asio::ip::udp::endpoint endpoint_;
  bool closure_ = false;
};

// Receives every decoded command and the closure report of a session.
using CommandHandler = std::function<void(Command)>;

}  // namespace network
