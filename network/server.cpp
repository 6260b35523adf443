#include "network/server.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/format.hpp>
#include <boost/system/system_error.hpp>

#include "logging/logger.hpp"
#include "network/event_loop.hpp"
#include "network/receive_limit_filter.hpp"
#include "protocol/commands.hpp"
#include "protocol/frame_codec.hpp"

namespace vlm::network {
namespace {

constexpr std::chrono::milliseconds kAcceptRetryDelay(100);
// Receivers handed to Session::SendPreparedBatch at once: the lanes of one encryption step.
constexpr std::size_t kSendBatch = crypto::CfbStream::kLanes;

void ThrowIf(const boost::system::error_code& error, const std::string& operation) {
  if (error) throw boost::system::system_error(error, operation);
}

// "TCP 0.0.0.0:39390", "UDP [::]:39390".
template <typename Endpoint>
std::string SocketName(const char* protocol, const Endpoint& endpoint) {
  std::ostringstream name;
  name << protocol << ' ' << endpoint;
  return name.str();
}

// A peer gone without a word (its machine off, its network cut) leaves a quiet connection
// open for ever, holding a capacity slot: probes after half the time, six of them in the other
// half, and the same bound on data that goes unacknowledged, which keepalive alone does not
// probe (a dead peer in a busy room would stay for the retransmissions, a quarter of an hour).
void SetKeepalive(boost::asio::ip::tcp::socket& socket, std::int32_t seconds) {
  if (seconds <= 0) return;
  constexpr int kProbes = 6;
  // The largest idle time and interval the kernel takes.
  constexpr int kMaxProbeSeconds = 32767;
  const int idle = std::clamp(seconds / 2, 1, kMaxProbeSeconds);
  const int interval = std::clamp((seconds - idle) / kProbes, 1, kMaxProbeSeconds);
  const int userTimeoutMs = static_cast<int>(
      std::min<std::int64_t>(std::int64_t{seconds} * 1000, std::numeric_limits<int>::max()));
  const auto set = [fd = socket.native_handle()](int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
      throw boost::system::system_error(
          boost::system::error_code(errno, boost::system::system_category()), "set_option");
    }
  };
  set(SOL_SOCKET, SO_KEEPALIVE, 1);
  set(IPPROTO_TCP, TCP_KEEPIDLE, idle);
  set(IPPROTO_TCP, TCP_KEEPINTVL, interval);
  set(IPPROTO_TCP, TCP_KEEPCNT, kProbes);
  set(IPPROTO_TCP, TCP_USER_TIMEOUT, userTimeoutMs);
}

// Errors that the next accept would hit again at once.
bool IsResourceError(const boost::system::error_code& error) {
  namespace errc = boost::system::errc;
  return error == errc::too_many_files_open || error == errc::too_many_files_open_in_system ||
         error == errc::no_buffer_space || error == errc::not_enough_memory;
}

}  // namespace

void Server::ServerSession::Start() {
  boost::system::error_code error;
  socket_.set_option(boost::asio::ip::tcp::no_delay(true), error);
  ThrowIf(error, "set_option");
  socket_.set_option(boost::asio::socket_base::receive_buffer_size(kSessionReceiveBufferBytes),
                     error);
  ThrowIf(error, "set_option");
  const auto remote = socket_.remote_endpoint(error);
  ThrowIf(error, "remote_endpoint");
  remoteAddress_ = PeerAddressText(remote.address());
  remoteIp_ = remote.address();
  remotePort_ = remote.port();
  // The session was made ahead of its connection, maybe long before: a window reaching back
  // into that wait would dilute the rate of whatever the peer sends first.
  receiveWindowStart_ = clock_();
  StartReading();
}

std::string Server::PeerAddressText(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return address.to_v6().to_v4().to_string();
  }
  return address.to_string();
}

Server::Server(const config::Config& config, logging::SecondsClock clock,
               std::optional<boost::asio::ip::address> configuredAddress)
    : config_(config),
      acceptor_(io_),
      udpSocket_(io_),
      udpSender_(boost::asio::ip::address_v4::any(), 0),
      clock_(std::move(clock)),
      acceptRetry_(io_) {
  // The configuration's reader let only addresses by.
  const boost::asio::ip::address listenAddress =
      configuredAddress ? *configuredAddress : boost::asio::ip::make_address(config_.BindAddress());
  // "::" serves IPv4 too, whatever the system's default for IPv6 sockets.
  const bool bothFamilies = listenAddress.is_v6() && listenAddress.is_unspecified();
  boost::system::error_code error;
  const boost::asio::ip::tcp::endpoint tcpEndpoint(listenAddress, config_.Port());
  // Each failure names its socket and address: an operator with several servers on one host
  // needs to know which port of which one is taken.
  const std::string tcpName = SocketName("TCP", tcpEndpoint);
  acceptor_.open(tcpEndpoint.protocol(), error);
  ThrowIf(error, "open " + tcpName);
  acceptor_.set_option(boost::asio::socket_base::reuse_address(true), error);
  ThrowIf(error, "set_option " + tcpName);
  if (bothFamilies) {
    acceptor_.set_option(boost::asio::ip::v6_only(false), error);
    ThrowIf(error, "set_option " + tcpName);
  }
  acceptor_.bind(tcpEndpoint, error);
  ThrowIf(error, "bind " + tcpName);
  acceptor_.listen(boost::asio::socket_base::max_listen_connections, error);
  ThrowIf(error, "listen " + tcpName);
  port_ = acceptor_.local_endpoint().port();

  const boost::asio::ip::udp::endpoint udpEndpoint(listenAddress, port_);
  const std::string udpName = SocketName("UDP", udpEndpoint);
  udpSocket_.open(udpEndpoint.protocol(), error);
  ThrowIf(error, "open " + udpName);
  if (bothFamilies) {
    udpSocket_.set_option(boost::asio::ip::v6_only(false), error);
    ThrowIf(error, "set_option " + udpName);
  }
  udpSocket_.bind(udpEndpoint, error);
  ThrowIf(error, "bind " + udpName);
  udpIpv6_ = udpEndpoint.address().is_v6();
  counters_.capacity.Set(config_.Capacity());
}

Server::~Server() = default;

void Server::Start(std::shared_ptr<protocol::CommandHandler> handler) {
  commandHandler_ = std::move(handler);
  sessionHandler_ = MakeSessionHandler();
  PostAccept();
  StartReceive();
  RunEventLoop(io_, [this](std::chrono::steady_clock::duration round) {
    counters_.loopRoundSeconds.Observe(std::chrono::duration<double>(round).count());
  });
}

void Server::Reconfigure(const config::Config& config) {
  config_ = config;
  counters_.capacity.Set(config_.Capacity());
  // Each session holds the filter it was admitted with; only later ones get this one.
  if (commandHandler_) sessionHandler_ = MakeSessionHandler();
}

std::shared_ptr<protocol::CommandHandler> Server::MakeSessionHandler() {
  return std::make_shared<protocol::CommandHandler>(ReceiveLimitFilter(
      commandHandler_, config_.ReceiveLimit1(), config_.ReceiveLimit2(), &counters_));
}

void Server::Stop() {
  io_.stop();
  logging::LogInfo("stop server");
}

void Server::Stop(const std::string& cause) {
  io_.stop();
  logging::LogInfo("%s: stop server", cause);
}

void Server::PostAccept() {
  auto session = std::make_shared<ServerSession>(io_, clock_);
  // Set before there is a connection, so that a session Admit refuses has them too.
  session->SetCounters(&counters_);
  session->SetUserLookup(&users_);
  acceptor_.async_accept(session->Socket(),
                         [this, session](const boost::system::error_code& error) {
                           HandleAccept(session, error);
                         });
}

void Server::HandleAccept(const std::shared_ptr<ServerSession>& session,
                          const boost::system::error_code& error) {
  if (error) {
    if (error == boost::asio::error::operation_aborted || !acceptor_.is_open()) return;
    logging::LogError((boost::format("accept: %s") % error.message()).str());
    if (IsResourceError(error)) {
      // Retrying at once would fail the same way and keep the loop busy.
      acceptRetry_.expires_after(kAcceptRetryDelay);
      acceptRetry_.async_wait([this](const boost::system::error_code& waitError) {
        if (!waitError) PostAccept();
      });
    } else {
      PostAccept();
    }
    return;
  }

  try {
    Admit(session);
  } catch (const std::exception& e) {
    // The peer may be gone already; this connection is lost, the server goes on.
    logging::LogError((boost::format("Dropped a connection: %s") % e.what()).str());
    boost::system::error_code ignored;
    session->Socket().close(ignored);
  }
  PostAccept();
  PruneSessions();
}

void Server::Admit(const std::shared_ptr<ServerSession>& session) {
  boost::system::error_code error;
  const auto remote = session->Socket().remote_endpoint(error);
  ThrowIf(error, "remote_endpoint");
  const std::string address = PeerAddressText(remote.address());

  switch (admission_ ? admission_(address, CountActive(), CountActiveFrom(address))
                     : Admission::kAccept) {
    case Admission::kAccept:
      break;
    case Admission::kRefuse:
      session->SendNow(protocol::ConnectionRefused());
      session->Close();
      return;
    case Admission::kClose:
      session->Close();
      return;
  }
  SetKeepalive(session->Socket(), config_.TcpKeepaliveSeconds());
  // The settings of the moment it is admitted: a reload changes them for later ones.
  session->SetOutputLimits(OutputLimits::Of(config_));
  session->SetHandler(sessionHandler_);
  session->Start();
  if (config_.LoginTimeoutSeconds() > 0) {
    session->StartLoginDeadline(std::chrono::seconds(config_.LoginTimeoutSeconds()));
  }
  sessions_.push_back({session, session.get()});
  counters_.connectionsAccepted.Add();
  session->Send(protocol::ConnectionAccepted());
}

std::int32_t Server::CountActiveFrom(const std::string& address) {
  std::int32_t count = 0;
  for (const RegistryEntry& entry : sessions_) {
    const auto session = entry.session.lock();
    if (session && session->IsOpen() && session->RemoteAddress() == address) ++count;
  }
  return count;
}

// A closed session stops counting at once, even while something still holds it and its entry
// remains.
std::int32_t Server::CountActive() {
  std::int32_t count = 0;
  for (const RegistryEntry& entry : sessions_) {
    const auto session = entry.session.lock();
    if (session && session->IsOpen()) ++count;
  }
  return count;
}

void Server::PruneSessions() {
  sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                 [](const RegistryEntry& entry) {
                                   return entry.session.expired();
                                 }),
                  sessions_.end());
  logging::LogInfo("Active connection: %d", CountActive());
}

std::int32_t Server::CountRegistered() {
  std::int32_t count = 0;
  for (const RegistryEntry& entry : sessions_) {
    const auto session = entry.session.lock();
    // User 0 stands for a connection without a user.
    if (session && session->IsOpen() && session->User() != 0) ++count;
  }
  return count;
}

void Server::RefreshSessionGauges() {
  counters_.sessionsAdmitted.Set(CountActive());
  counters_.sessionsRegistered.Set(CountRegistered());
}

namespace {

// Sends to the batch and returns how many of its sessions took the frame: those closed or cut
// off before it, or by it, did not.
std::size_t SendBatch(Session* const* batch, std::size_t count, std::string_view payload,
                      std::string_view plainFrame, Urgency urgency) {
  Session::SendPreparedBatch(batch, count, payload, plainFrame, urgency);
  return static_cast<std::size_t>(
      std::count_if(batch, batch + count, [](const Session* s) { return s->TakesFrames(); }));
}

}  // namespace

// Every live session of the registry but `excluded` (when given) gets the payload, in
// registry order; returns how many took it.
std::size_t Server::SendInBatches(const Session* excluded, const std::string& payload,
                                  Urgency urgency) {
  std::array<Session*, kSendBatch> batch;
  std::size_t pending = 0;
  std::size_t sent = 0;
  // Every receiver without encryption gets the same bytes, escaped once, when the first of
  // them comes: a room that encrypts throughout never needs them.
  std::string plainFrame;
  for (const RegistryEntry& entry : sessions_) {
    if (entry.session.expired() || entry.address == excluded) continue;
    if (plainFrame.empty() && !entry.address->Encrypts())
      plainFrame = protocol::EscapeFrame(payload);
    batch[pending] = entry.address;
    if (++pending == kSendBatch) {
      sent += SendBatch(batch.data(), pending, payload, plainFrame, urgency);
      pending = 0;
    }
  }
  if (pending != 0) sent += SendBatch(batch.data(), pending, payload, plainFrame, urgency);
  return sent;
}

std::size_t Server::SendAll(const protocol::Command& command, Urgency urgency) {
  return SendInBatches(nullptr, protocol::PreparePayload(command), urgency);
}

std::size_t Server::SendOthers(const protocol::Command& command, const Session& excluded,
                               Urgency urgency) {
  return SendInBatches(&excluded, protocol::PreparePayload(command), urgency);
}

std::size_t Server::SendTo(const protocol::Command& command,
                           const std::vector<std::shared_ptr<Session>>& sessions, Urgency urgency) {
  if (sessions.empty()) return 0;
  const std::string payload = protocol::PreparePayload(command);
  std::array<Session*, kSendBatch> batch;
  std::size_t sent = 0;
  for (std::size_t done = 0; done < sessions.size(); done += batch.size()) {
    const std::size_t n = std::min(batch.size(), sessions.size() - done);
    for (std::size_t i = 0; i < n; ++i) batch[i] = sessions[done + i].get();
    sent += SendBatch(batch.data(), n, payload, {}, urgency);
  }
  return sent;
}

}  // namespace vlm::network
