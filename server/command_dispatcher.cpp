#include "server/command_dispatcher.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>

#include "crypto/session_cipher.hpp"
#include "logging/logger.hpp"
#include "protocol/commands.hpp"
#include "protocol/delivery_header.hpp"
#include "protocol/encoding.hpp"
#include "protocol/field_list.hpp"
#include "protocol/fields.hpp"
#include "protocol/payloads.hpp"
#include "protocol/version.hpp"
#include "server/admission_policy.hpp"
#include "server/private_recipients.hpp"
#include "server/status_record.hpp"
#include "server/udp_test_packets.hpp"

namespace vlm::server {

namespace {

// Each user once, in order of first mention: a list naming one user thousands of times would
// otherwise make as many copies of the delivery for that one session. 0 names no user (sessions
// that have not registered hold it).
std::vector<std::int32_t> DistinctUsers(const std::vector<std::uint32_t>& recipients) {
  std::vector<std::int32_t> users;
  // A list of a few, the usual private message, is searched as it stands; a hash set would
  // cost more than it saves.
  constexpr std::size_t kSearchedInPlace = 16;
  if (recipients.size() <= kSearchedInPlace) {
    for (const std::uint32_t recipient : recipients) {
      const auto user = static_cast<std::int32_t>(recipient);
      if (recipient != 0 && std::find(users.begin(), users.end(), user) == users.end()) {
        users.push_back(user);
      }
    }
    return users;
  }
  std::unordered_set<std::uint32_t> seen;
  for (const std::uint32_t recipient : recipients) {
    if (recipient != 0 && seen.insert(recipient).second) {
      users.push_back(static_cast<std::int32_t>(recipient));
    }
  }
  return users;
}

// A revision tells the others that a user's fields changed; they fetch them when they like, so
// the copy waits for each receiver's next write (a few milliseconds at most) instead of costing
// one of its own.
constexpr network::Urgency kRevisionFanOut = network::Urgency::kDeferrable;

// Every JSON message's header carries this; consecutive messages mostly share their second.
const std::string& UtcText(std::int64_t seconds) {
  thread_local std::int64_t cachedSeconds = 0;
  thread_local std::string cachedText;
  if (cachedText.empty() || seconds != cachedSeconds) {
    cachedText = boost::posix_time::to_iso_extended_string(
        boost::posix_time::from_time_t(static_cast<std::time_t>(seconds)));
    cachedSeconds = seconds;
  }
  return cachedText;
}

}  // namespace

CommandDispatcher::CommandDispatcher(network::Server& server, account::Account& account,
                                     const crypto::Signer& signer, logging::SecondsClock clock,
                                     SignerQueue* signers)
    : server_(server),
      account_(account),
      signer_(signer),
      clock_(std::move(clock)),
      signers_(signers),
      connections_(std::make_shared<ConnectionRegistry>()) {
  server_.SetUserLookup([connections = connections_](const network::Session& session) {
    return connections->UserOf(session);
  });
  AnswerStatusQueries(server_);
  AdmitByConfiguration(server_, server_.Configuration());
}

void CommandDispatcher::operator()(protocol::Command command) {
  if (command.IsClosure()) {
    HandleClosure(command);
    return;
  }
  const std::shared_ptr<network::Session> session = command.session().lock();
  // Made only for the commands that log it; state updates and JSON messages, the bulk of the
  // traffic, do not.
  const auto receiveLine = [&command, &session] {
    std::string line =
        (boost::format("Receive: 0x%08x %dbyte") % command.header() % command.body().size()).str();
    if (session) {
      line += " from " + session->RemoteAddress();
    }
    return line;
  };

  switch (command.header()) {
    case protocol::kLogout:
      HandleLogout(command, receiveLine());
      break;
    case protocol::kStartEncryption:
      if (session) HandleStartEncryption(session, receiveLine());
      break;
    case protocol::kRegister:
      if (session) {
        HandleRegister(session, command.body(), receiveLine());
      } else {
        logging::LogInfo(receiveLine());
      }
      break;
    case protocol::kUserStateUpdate:
      if (session) HandleUserStateUpdate(session, command.body());
      break;
    case protocol::kLogin:
      if (session) HandleLogin(session, command.body(), receiveLine());
      break;
    case protocol::kUserDataRequest:
      if (session) HandleUserDataRequest(*session, command.body(), receiveLine());
      break;
    case protocol::kJoin:
      if (session) HandleJoin(session, command.body(), receiveLine());
      break;
    case protocol::kUpdateUserField:
      if (session) HandleUpdateUserField(session, command.body(), receiveLine());
      break;
    case protocol::kJsonMessage:
      if (session) HandleJsonMessage(session, command.body());
      break;
    default:
      break;
  }
}

void CommandDispatcher::HandleClosure(const protocol::Command& command) {
  std::int32_t id = 0;
  if (const std::shared_ptr<network::Session> session = command.session().lock()) {
    id = connections_->Forget(*session);
  }
  // Logged as the Logout of the connection's user that it stands for.
  const std::size_t bodySize = id > 0 ? sizeof id : 0;
  if (id > 0) LogOutUser(id);
  logging::LogInfo((boost::format("Receive: 0x%08x %dbyte") % command.header() % bodySize).str());
}

void CommandDispatcher::HandleLogout(const protocol::Command& command,
                                     const std::string& receiveLine) {
  if (!command.body().empty()) {
    const std::int32_t id = protocol::PayloadReader(command.body(), "Logout").Take<std::int32_t>();
    // A client may log out only itself.
    const std::shared_ptr<network::Session> session = command.session().lock();
    if (session && connections_->UserOf(*session) == id && id != 0) {
      // From here on the connection has no user: keeping the id would let its next field
      // change or Join bring the record back and announce it, and a Register is allowed again.
      connections_->LogOut(session);
      // Without a user the connection would hold its slot for ever, as one that never
      // registered would.
      const std::int32_t loginTimeout = server_.Configuration().LoginTimeoutSeconds();
      if (loginTimeout > 0) {
        session->StartLoginDeadline(std::chrono::seconds(loginTimeout));
      }
      LogOutUser(id);
    }
  }
  logging::LogInfo(receiveLine);
}

void CommandDispatcher::LogOutUser(std::int32_t id) {
  const auto user = static_cast<std::uint32_t>(id);
  // A user that is already gone (it logged itself out before its connection closed) would
  // otherwise be recreated by SetOffline and announced at a revision nobody can fetch.
  if (account_.GetRevision(user) == 0) return;
  account_.SetOffline(user);
  server_.SendAll(protocol::UserRevision(id, static_cast<std::int32_t>(account_.GetRevision(user))),
                  kRevisionFanOut);
  logging::LogInfo("Logout User: %d", id);
  account_.Remove(user);
  if (playerListener_) playerListener_(id, false);
}

std::size_t CommandDispatcher::SendOthers(const protocol::Command& command,
                                          const network::Session& sender, std::int32_t senderUser,
                                          network::Urgency urgency) {
  if (senderUser != 0) return server_.SendOthers(command, sender, urgency);
  return server_.SendTo(command, connections_->WithUser(), urgency);
}

void CommandDispatcher::HandleStartEncryption(const std::shared_ptr<network::Session>& session,
                                              const std::string& receiveLine) {
  // The server's settings, which a reload may have changed since the start.
  session->Send(protocol::StageInfo(server_.Configuration().Stage()));
  session->Send(protocol::EncryptionStarted());
  // Both answers are already encoded, so they leave in clear.
  session->EnableEncryption();
  connections_->Of(session).StartEncryption();
  logging::LogInfo(receiveLine);
}

void CommandDispatcher::HandleRegister(const std::shared_ptr<network::Session>& session,
                                       const std::string& publicKey,
                                       const std::string& receiveLine) {
  const ConnectionState& state = connections_->Of(session);
  if (state.HasUser()) {
    // Another user per repeat would stay online in the store for ever, and every repeat costs
    // a private-key operation.
    logging::LogError("Register refused: the connection already has user %d", state.UserId());
    logging::LogInfo(receiveLine);
    return;
  }
  std::optional<CryptoPP::RSA::PublicKey> peerKey;
  if (!publicKey.empty()) {
    // Proved first, so a bad key leaves no user behind and the session's own peer key
    // untouched.
    try {
      peerKey = crypto::SessionCipher::CheckPeerKey(publicKey);
    } catch (const std::exception& error) {
      logging::LogError("Register refused: the public key is unusable: %s", error.what());
      logging::LogInfo(receiveLine);
      return;
    }
  }

  const std::uint32_t id = account_.Register(publicKey);
  connections_->Register(session, static_cast<std::int32_t>(id));
  session->EndLoginDeadline();
  account_.SetOnline(id);
  // The key just proved, which is the one the account store keeps for the user.
  if (peerKey) session->Cipher().SetPeerKey(std::move(*peerKey));
  account_.SetGlobalAddress(id, session->RemoteAddress());
  account_.SetUdpPort(id, state.UdpPort());
  network::ServerCounters& counters = server_.Counters();
  if (signers_ == nullptr) {
    const std::string sealed = session->Cipher().SealKeyMaterial();
    const auto signingStart = std::chrono::steady_clock::now();
    const std::string signature = signer_.Sign(sealed);
    counters.registerSigningSeconds.Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signingStart).count());
    counters.registers.Add();
    session->Send(protocol::LoginAccepted(sealed, signature, static_cast<std::int32_t>(id)));
    if (playerListener_) playerListener_(static_cast<std::int32_t>(id), true);
    logging::LogInfo(receiveLine);
    return;
  }
  // The private-key operation takes milliseconds; the loop serves everybody else meanwhile.
  // The worker reads only the session's key material and peer key, which nothing changes
  // any more, and the answer is sent from the loop. The counters have one writer, the loop, so
  // the worker only measures and the loop records. Addresses take turns at the signers.
  session->HoldCommands();
  boost::system::error_code unparsed;
  const boost::asio::ip::address from =
      boost::asio::ip::make_address(session->RemoteAddress(), unparsed);
  signers_->Post(from, [session, id, receiveLine, &signer = signer_, &io = server_.IoContext(),
                        &counters, listener = playerListener_]() mutable {
    std::string sealed;
    std::string signature;
    std::string failure;
    double signingSeconds = 0;
    try {
      sealed = session->Cipher().SealKeyMaterial();
      const auto signingStart = std::chrono::steady_clock::now();
      signature = signer.Sign(sealed);
      signingSeconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - signingStart).count();
    } catch (const std::exception& error) {
      failure = error.what();
    }
    // Moved, not copied: the session's last reference must never go on this thread, where
    // it would be destroyed while the loop may be walking the sessions.
    boost::asio::post(io, [session = std::move(session), id, receiveLine,
                           sealed = std::move(sealed), signature = std::move(signature),
                           failure = std::move(failure), signingSeconds, &counters,
                           listener = std::move(listener)] {
      if (failure.empty()) {
        counters.registerSigningSeconds.Observe(signingSeconds);
        counters.registers.Add();
        session->Send(protocol::LoginAccepted(sealed, signature, static_cast<std::int32_t>(id)));
        if (listener) listener(static_cast<std::int32_t>(id), true);
      } else {
        logging::LogError("Register failed: %s", failure);
      }
      logging::LogInfo(receiveLine);
      session->ResumeCommands();
    });
  });
}

void CommandDispatcher::HandleUserStateUpdate(const std::shared_ptr<network::Session>& session,
                                              const std::string& payload) {
  const auto state = protocol::ReadPayload<protocol::UserState>(payload);
  network::ServerCounters& counters = server_.Counters();
  counters.stateUpdatesRelayed.Add();
  const std::int32_t userId = connections_->UserOf(*session);
  counters.stateUpdateDeliveries.Add(
      SendOthers(protocol::UserStateNotice(userId, state), *session, userId));
}

void CommandDispatcher::HandleLogin(const std::shared_ptr<network::Session>& session,
                                    const std::string& payload, const std::string& receiveLine) {
  const auto login = protocol::ReadPayload<protocol::LoginPayload>(payload);
  if (login.version != protocol::kClientVersion) {
    logging::LogInfo("Unsupported Client Version : v%d", login.version);
    session->Send(protocol::ErrorNotice(protocol::kErrorUnsupportedVersion));
    return;
  }
  connections_->Of(session).SetUdpPort(login.udpPort);
  logging::LogInfo("UDP destination is %s:%d", session->RemoteAddress(), login.udpPort);
  SendUdpTestPackets(server_, session->RemoteAddress(), login.udpPort);
  // No user is found by key, so every Login asks the client to Register.
  session->Send(protocol::LoginRejected());
  logging::LogInfo(receiveLine);
}

void CommandDispatcher::HandleUserDataRequest(network::Session& session,
                                              const std::string& payload,
                                              const std::string& receiveLine) {
  const auto request = protocol::ReadPayload<protocol::UserDataRequestPayload>(payload);
  if (request.knownRevision < account_.GetRevision(request.userId)) {
    session.Send(protocol::UserData(account_.ChangesSince(request.userId, request.knownRevision)));
  }
  logging::LogInfo(receiveLine);
}

void CommandDispatcher::HandleJoin(const std::shared_ptr<network::Session>& session,
                                   const std::string& payload, const std::string& receiveLine) {
  // Checked whole before any of it takes effect.
  const std::vector<protocol::FieldEntry> fields = protocol::ReadFieldList(payload);
  ConnectionState& state = connections_->Of(session);
  const std::int32_t uid = state.UserId();
  if (uid == 0) {
    // The store would refuse each field with a line; said through the connection, whose
    // repeats are summarised.
    for (std::size_t i = 0; i < fields.size(); ++i) LogInvalidSession(*session);
  } else {
    account_.ApplyFieldList(static_cast<std::uint32_t>(uid), payload);
  }
  state.Join();
  for (const std::uint32_t id : account_.UserIds()) {
    session->Send(protocol::UserRevision(static_cast<std::int32_t>(id),
                                         static_cast<std::int32_t>(account_.GetRevision(id))));
  }
  SendOthers(
      protocol::UserRevision(
          uid, static_cast<std::int32_t>(account_.GetRevision(static_cast<std::uint32_t>(uid)))),
      *session, uid, kRevisionFanOut);
  logging::LogInfo(receiveLine);
}

void CommandDispatcher::HandleUpdateUserField(const std::shared_ptr<network::Session>& session,
                                              const std::string& payload,
                                              const std::string& receiveLine) {
  const auto update = protocol::ReadPayload<protocol::UpdateUserFieldPayload>(payload);
  const std::int32_t userId = connections_->UserOf(*session);
  if (userId == 0) {
    // What the store's setters would refuse with a line.
    if (protocol::FieldCarriesValue(update.fieldId)) LogInvalidSession(*session);
    logging::LogInfo(receiveLine);
    return;
  }
  const auto uid = static_cast<std::uint32_t>(userId);
  const std::uint32_t before = account_.GetRevision(uid);
  switch (update.fieldId) {
    case protocol::kFieldName:
      account_.SetName(uid, update.value);
      break;
    case protocol::kFieldTrip:
      account_.SetTrip(uid, update.value);
      break;
    case protocol::kFieldUserText:
      account_.SetUserText(uid, update.value);
      break;
    default:
      break;
  }
  const std::uint32_t after = account_.GetRevision(uid);
  if (after > before) {
    server_.SendAll(protocol::UserRevision(userId, static_cast<std::int32_t>(after)),
                    kRevisionFanOut);
  }
  logging::LogInfo(receiveLine);
}

void CommandDispatcher::LogInvalidSession(network::Session& session) {
  if (session.TakeBadInputLine(network::BadInput::kInvalidSessionId)) {
    logging::LogError("Invalid session id");
  }
}

void CommandDispatcher::HandleJsonMessage(const std::shared_ptr<network::Session>& session,
                                          const std::string& payload) {
  const std::int32_t uid = connections_->UserOf(*session);
  if (uid == 0) {
    LogInvalidSession(*session);
    return;
  }
  const std::vector<std::uint32_t> recipients = PrivateRecipients(payload);

  const protocol::JsonMessageDelivery delivery(
      protocol::WriteDeliveryHeader(uid, UtcText(clock_())), payload);
  network::ServerCounters& counters = server_.Counters();
  counters.jsonMessagesRelayed.Add();
  if (recipients.empty()) {
    counters.jsonMessageDeliveries.Add(server_.SendAll(delivery));
  } else {
    std::vector<std::shared_ptr<network::Session>> receivers;
    for (const std::int32_t user : DistinctUsers(recipients)) {
      if (auto receiver = connections_->ConnectionOf(user)) {
        receivers.push_back(std::move(receiver));
      }
    }
    counters.jsonMessageDeliveries.Add(server_.SendTo(delivery, receivers));
  }
  // The text as it came, as "%s" would render it, without a format per message.
  logging::LogInfo("Receive JSON: " + payload);
}

}  // namespace vlm::server
