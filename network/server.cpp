#include "network/server.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <utility>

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

constexpr int kSessionReceiveBufferBytes = 1048576;
constexpr std::chrono::milliseconds kAcceptRetryDelay(100);
// Receivers handed to Session::SendPreparedBatch at once: the lanes of one encryption step.
constexpr std::size_t kSendBatch = crypto::CfbStream::kLanes;

void ThrowIf(const boost::system::error_code& error, const char* operation) {
  if (error) throw boost::system::system_error(error, operation);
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
  remoteAddress_ = remote.address().to_string();
  // The session was made ahead of its connection, maybe long before: a window reaching back
  // into that wait would dilute the rate of whatever the peer sends first.
  receiveWindowStart_ = clock_();
  ReadNext();
}

Server::Server(const config::Config& config, logging::SecondsClock clock,
               boost::asio::ip::address_v4 listenAddress)
    : config_(config),
      acceptor_(io_),
      udpSocket_(io_),
      udpSender_(boost::asio::ip::address_v4::any(), 0),
      clock_(std::move(clock)),
      acceptRetry_(io_) {
  boost::system::error_code error;
  const boost::asio::ip::tcp::endpoint tcpEndpoint(listenAddress, config_.Port());
  acceptor_.open(tcpEndpoint.protocol(), error);
  ThrowIf(error, "open");
  acceptor_.set_option(boost::asio::socket_base::reuse_address(true), error);
  ThrowIf(error, "set_option");
  acceptor_.bind(tcpEndpoint, error);
  ThrowIf(error, "bind");
  acceptor_.listen(boost::asio::socket_base::max_listen_connections, error);
  ThrowIf(error, "listen");
  port_ = acceptor_.local_endpoint().port();

  const boost::asio::ip::udp::endpoint udpEndpoint(listenAddress, port_);
  udpSocket_.open(udpEndpoint.protocol(), error);
  ThrowIf(error, "open");
  udpSocket_.bind(udpEndpoint, error);
  ThrowIf(error, "bind");
}

Server::~Server() = default;

void Server::Start(std::shared_ptr<protocol::CommandHandler> handler) {
  sessionHandler_ = std::make_shared<protocol::CommandHandler>(ReceiveLimitFilter(
      std::move(handler), config_.ReceiveLimit1(), config_.ReceiveLimit2(), &counters_));
  PostAccept();
  StartReceive();
  RunEventLoop(io_, [this](std::chrono::steady_clock::duration round) {
    counters_.loopRoundSeconds.Observe(std::chrono::duration<double>(round).count());
  });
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
  const std::string address = remote.address().to_string();

  switch (admission_ ? admission_(address, CountActive()) : Admission::kAccept) {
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
  session->SetHandler(sessionHandler_);
  session->Start();
  if (config_.LoginTimeoutSeconds() > 0) {
    session->StartLoginDeadline(std::chrono::seconds(config_.LoginTimeoutSeconds()));
  }
  sessions_.push_back({session, session.get()});
  counters_.connectionsAccepted.Add();
  session->Send(protocol::ConnectionAccepted());
}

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
    if (session && session->IsOpen() && session->User() != 0) ++count;
  }
  return count;
}

void Server::RefreshSessionGauges() {
  counters_.sessionsAdmitted.Set(CountActive());
  counters_.sessionsRegistered.Set(CountRegistered());
}

// Every live session of the registry but `excluded` (when given) gets the payload, in
// registry order; returns how many did.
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
    ++sent;
    if (++pending == kSendBatch) {
      Session::SendPreparedBatch(batch.data(), pending, payload, plainFrame, urgency);
      pending = 0;
    }
  }
  if (pending != 0) {
    Session::SendPreparedBatch(batch.data(), pending, payload, plainFrame, urgency);
  }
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
  for (std::size_t done = 0; done < sessions.size(); done += batch.size()) {
    const std::size_t n = std::min(batch.size(), sessions.size() - done);
    for (std::size_t i = 0; i < n; ++i) batch[i] = sessions[done + i].get();
    Session::SendPreparedBatch(batch.data(), n, payload, {}, urgency);
  }
  return sessions.size();
}

}  // namespace vlm::network
