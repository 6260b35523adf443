#pragma once
// The event loop, the TCP acceptor, the UDP socket and the registry of admitted sessions.
// (Public interface; the transport owns and may extend the private part.)
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "config/config.hpp"
#include "network/command.hpp"
#include "network/session.hpp"

namespace network {

// Whole-string match; '*' is any run of characters, '?' exactly one.
bool WildcardMatch(const std::string& pattern, const std::string& text);

class Server {
 public:
  class ServerSession : public Session {
   public:
    using Session::Session;
    void Start() override;
  };

  explicit Server(const Config& config);
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the event loop on the calling thread until Stop.
  void Start(std::shared_ptr<CommandHandler> handler);
  // Safe from any thread.
  void Stop();

  void SendAll(const Command& command);
  void SendOthers(const Command& command, const std::weak_ptr<Session>& excluded);
  void SendTo(const Command& command, std::int32_t userId);

  std::string StatusJson();
  std::int32_t CountActive();
  void PruneSessions();
  bool IsBlocked(const std::string& address) const;

  void SendDatagram(std::string bytes, boost::asio::ip::udp::endpoint destination);
  void TestUdpDestination(const std::string& address, std::uint16_t port);

  const Config& Configuration() const { return config_; }
  boost::asio::io_context& IoContext() { return io_; }
};

}  // namespace network
