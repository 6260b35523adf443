#include "network/command.hpp"

#include <utility>

#include "network/commands.hpp"

namespace network {
namespace {
boost::asio::ip::udp::endpoint DefaultEndpoint() {
  return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 0);
}
}  // namespace

Command::Command(std::int32_t header, std::string body)
    : header_(header), body_(std::move(body)), endpoint_(DefaultEndpoint()) {}

Command::Command(std::int32_t header, std::string body, const std::shared_ptr<Session>& session)
    : header_(header), body_(std::move(body)), session_(session), endpoint_(DefaultEndpoint()) {}

// Zero and negative ids count as no user. Handlers must test the flag, since an ordinary Logout
// leaves it false.
Command Command::Closure(std::int32_t userId) {
  Command closure = userId > 0 ? Command(Logout(userId)) : Command(Logout());
  closure.closure_ = true;
  return closure;
}

}  // namespace network
