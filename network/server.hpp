#pragma once
// The event loop, the TCP acceptor, the UDP socket and the registry of admitted sessions.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "config/config.hpp"
#include "network/address_table.hpp"
#include "network/server_counters.hpp"
#include "network/session.hpp"
#include "protocol/command.hpp"

namespace vlm::network {

// What the acceptor does with a new connection.
enum class Admission {
  kAccept,  // start the session and greet it with ConnectionAccepted
  kRefuse,  // send ConnectionRefused, then close
  kClose,   // close without a word
};
// Asked on the event loop for each new connection, with the peer's address, the number of
// sessions open before it, and how many of those came from the same address.
using AdmissionPolicy = std::function<Admission(
    const std::string& address, std::int32_t activeSessions, std::int32_t fromAddress)>;

class Server {
 public:
  class ServerSession : public Session {
   public:
    using Session::Session;
    void Start() override;
  };

  static constexpr std::size_t kDatagramBufferSize = 2048;
  // SO_RCVBUF of every session's socket.
  static constexpr int kSessionReceiveBufferBytes = 1048576;

  // Listens for TCP and UDP on the configured port of listenAddress, by default the configured
  // bind address ("::" takes both families); with port 0 the UDP socket takes the port number
  // the TCP listener was given. Sessions measure their traffic on clock, which should never
  // step back. Socket failures raise system errors whose text is the step, the socket and its
  // address, then the system's message: "bind TCP 0.0.0.0:39390: Address already in use"
  // (steps "open", "set_option", "bind", "listen").
  explicit Server(const config::Config& config,
                  logging::SecondsClock clock = logging::MonotonicSeconds,
                  std::optional<boost::asio::ip::address> listenAddress = std::nullopt);
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the event loop on the calling thread until Stop, timing each round of handlers that
  // run without the loop waiting in between.
  void Start(std::shared_ptr<protocol::CommandHandler> handler);
  // Safe from any thread. The second form names why in its log line ("SIGTERM: stop server").
  void Stop();
  void Stop(const std::string& cause);

  // New settings, on the event loop (a reload): connections admitted from now on get the new
  // receive limits and login timeout, open ones keep those they were admitted with. Nothing is
  // bound again: the port stays that of the construction.
  void Reconfigure(const config::Config& config);

  // Names the users of connections in the transport's log lines and in CountRegistered; set
  // before Start.
  void SetUserLookup(UserLookup users) { users_ = std::move(users); }
  // Decides who gets in; until set, everyone does. Set before Start.
  void SetAdmissionPolicy(AdmissionPolicy policy) { admission_ = std::move(policy); }

  // Each returns the number of sessions that took the command (a session closed or cut off
  // takes none); the payload is prepared once for all of them.
  std::size_t SendAll(const protocol::Command& command, Urgency urgency = Urgency::kPrompt);
  // Every admitted session but excluded.
  std::size_t SendOthers(const protocol::Command& command, const Session& excluded,
                         Urgency urgency = Urgency::kPrompt);
  // The listed sessions (none null), in list order.
  std::size_t SendTo(const protocol::Command& command,
                     const std::vector<std::shared_ptr<Session>>& sessions,
                     Urgency urgency = Urgency::kPrompt);

  std::int32_t CountActive();
  // Open sessions whose peer has this address (as RemoteAddress gives it).
  std::int32_t CountActiveFrom(const std::string& address);
  // Open sessions whose connection has a user.
  std::int32_t CountRegistered();
  // Stores CountActive and CountRegistered in the counters, for readers off the loop.
  void RefreshSessionGauges();
  void PruneSessions();

  // Every datagram that reaches the UDP socket, in arrival order, cut to kDatagramBufferSize;
  // set before Start.
  using DatagramHandler = std::function<void(std::string_view bytes,
                                             const boost::asio::ip::udp::endpoint& sender)>;
  void SetDatagramHandler(DatagramHandler handler) { datagramHandler_ = std::move(handler); }
  // Best effort, from the event loop, after the lines logged so far are on disk.
  void SendDatagram(std::string bytes, boost::asio::ip::udp::endpoint destination);

  const config::Config& Configuration() const { return config_; }
  // Written by the event loop only; readable from any thread.
  ServerCounters& Counters() { return counters_; }
  boost::asio::io_context& IoContext() { return io_; }
  // The port both sockets are bound to.
  std::uint16_t Port() const { return port_; }
  boost::asio::ip::udp::socket& UdpSocket() { return udpSocket_; }
  // An IPv6 socket bound to every address ("::") reaches IPv4 destinations too, which
  // SendDatagram maps to it.
  bool UdpIsIpv6() const { return udpIpv6_; }

  // A peer's address as the log, the blocking patterns and other clients see it: an IPv4 peer
  // reached through an IPv6 socket in dotted form ("127.0.0.1", never "::ffff:127.0.0.1").
  static std::string PeerAddressText(const boost::asio::ip::address& address);

 private:
  std::shared_ptr<protocol::CommandHandler> MakeSessionHandler();
  void PostAccept();
  void HandleAccept(const std::shared_ptr<ServerSession>& session,
                    const boost::system::error_code& error);
  void Admit(const std::shared_ptr<ServerSession>& session);
  void StartReceive();
  void HandleReceiveFrom(const boost::system::error_code& error, std::size_t bytes);
  // At most one line a minute per destination whose datagrams come back as errors.
  void LogReceiveError(const boost::system::error_code& error);
  std::size_t SendInBatches(const Session* excluded, const std::string& payload,
                            Urgency urgency);

  config::Config config_;
  // Before io_, so that it outlives every session, which counts into it.
  ServerCounters counters_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::udp::socket udpSocket_;
  boost::asio::ip::udp::endpoint udpSender_;
  std::array<char, kDatagramBufferSize> udpBuffer_{};
  // The handler Start was given, and the receive-limit filter around it that each admitted
  // session gets a copy of.
  std::shared_ptr<protocol::CommandHandler> commandHandler_;
  std::shared_ptr<protocol::CommandHandler> sessionHandler_;
  // The registry. Beside each weak reference its session's address, which a fan-out uses
  // while the reference has not expired: sessions are released only by event-loop
  // completions, never in the middle of a handler's sends, so no lock per receiver is needed.
  struct RegistryEntry {
    std::weak_ptr<ServerSession> session;
    ServerSession* address;
  };
  std::vector<RegistryEntry> sessions_;
  logging::SecondsClock clock_;
  UserLookup users_;
  AdmissionPolicy admission_;
  DatagramHandler datagramHandler_;
  std::uint16_t port_ = 0;
  bool udpIpv6_ = false;
  // Delays the next accept after the process ran out of descriptors or memory.
  boost::asio::steady_timer acceptRetry_;
  struct UdpErrorLine {
    bool made = false;
    std::int64_t at = 0;
    std::uint64_t unlogged = 0;
  };
  AddressTable<UdpErrorLine> udpErrorLines_{1024};
};

}  // namespace vlm::network
