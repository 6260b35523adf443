#include "server/command_dispatcher.hpp"

#include <cstdint>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>

#include "config/json_reader.hpp"
#include "crypto/session_cipher.hpp"
#include "logging/logger.hpp"
#include "network/commands.hpp"
#include "network/encoding.hpp"

namespace {

constexpr std::uint16_t kSupportedClientVersion = 2;

// The shared decoders read past-the-end bytes as zeros; the dispatcher instead refuses a payload
// that ends inside its layout, before the command has had any effect.
class PayloadReader {
 public:
  PayloadReader(const std::string& payload, const char* command)
      : rest_(payload), command_(command) {}

  std::int32_t I32() {
    Need(4);
    return network::DecodeU32(rest_);
  }
  std::uint32_t U32() { return static_cast<std::uint32_t>(I32()); }
  std::uint16_t U16() {
    Need(2);
    return network::DecodeU16(rest_);
  }
  std::int16_t I16() { return static_cast<std::int16_t>(U16()); }
  char U8() {
    Need(1);
    return network::DecodeU8(rest_);
  }
  std::string String() {
    Need(4);
    const std::int32_t length = network::DecodeU32(rest_);
    if (length < 0 || static_cast<std::uint32_t>(length) > rest_.size()) {
      Truncated();
    }
    std::string value = rest_.substr(0, static_cast<std::size_t>(length));
    rest_.erase(0, static_cast<std::size_t>(length));
    return value;
  }
  bool AtEnd() const { return rest_.empty(); }

 private:
  void Need(std::size_t bytes) const {
    if (rest_.size() < bytes) {
      Truncated();
    }
  }
  [[noreturn]] void Truncated() const {
    throw std::length_error(std::string(command_) + ": payload ends inside its layout");
  }

  std::string rest_;
  const char* command_;
};

// A Join field list must end on an entry boundary; only 163, 164 and 165 carry a string.
void CheckFieldList(const std::string& fieldList) {
  PayloadReader reader(fieldList, "Join");
  while (!reader.AtEnd()) {
    const std::uint16_t field = reader.U16();
    if (field == Account::kName || field == Account::kTrip || field == Account::kUserText) {
      reader.String();
    }
  }
}

// A recipient is a JSON number or a string of digits that fits in 32 bits unsigned.
std::uint32_t ToUserId(const std::string& text) {
  const bool digits = !text.empty() && text.size() <= 10 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoull(text) > 0xFFFFFFFFull) {
    throw std::invalid_argument("JsonMessage: \"private\" holds \"" + text +
                                "\", which is not a user id");
  }
  return static_cast<std::uint32_t>(std::stoull(text));
}

// The elements of a top-level "private" array, or the member values of such an object; a plain
// value, or a message that is not an object, names nobody.
std::vector<std::uint32_t> PrivateRecipients(const JsonValue& message) {
  std::vector<std::uint32_t> recipients;
  const JsonValue* list = message.Find("private");
  if (list == nullptr) {
    return recipients;
  }
  for (const auto& child : list->members) {
    recipients.push_back(ToUserId(child.second.text));
  }
  return recipients;
}

// Each user once, in order of first mention: a list naming one user thousands of times would
// otherwise make as many copies of the delivery for that one session. 0 names no user (sessions
// that have not registered hold it).
std::vector<std::int32_t> DistinctUsers(const std::vector<std::uint32_t>& recipients) {
  std::vector<std::int32_t> users;
  std::unordered_set<std::uint32_t> seen;
  for (const std::uint32_t recipient : recipients) {
    if (recipient != 0 && seen.insert(recipient).second) {
      users.push_back(static_cast<std::int32_t>(recipient));
    }
  }
  return users;
}

std::string UtcText(std::int64_t seconds) {
  return boost::posix_time::to_iso_extended_string(
      boost::posix_time::from_time_t(static_cast<std::time_t>(seconds)));
}

}  // namespace

CommandDispatcher::CommandDispatcher(network::Server& server, Account& account,
                                     const Encrypter& encrypter, const Config& config,
                                     SecondsClock clock, boost::asio::thread_pool* signers)
    : server_(server),
      account_(account),
      encrypter_(encrypter),
      config_(config),
      clock_(std::move(clock)),
      signers_(signers) {}

void CommandDispatcher::operator()(network::Command command) {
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
    case network::kLogout:
      HandleLogout(command, receiveLine());
      break;
    case network::kStartEncryption:
      if (session) HandleStartEncryption(*session, receiveLine());
      break;
    case network::kRegister:
      if (session) {
        HandleRegister(session, command.body(), receiveLine());
      } else {
        LogInfo(receiveLine());
      }
      break;
    case network::kUserStateUpdate:
      if (session) HandleUserStateUpdate(session, command.body());
      break;
    case network::kLogin:
      if (session) HandleLogin(*session, command.body(), receiveLine());
      break;
    case network::kUserDataRequest:
      if (session) HandleUserDataRequest(*session, command.body(), receiveLine());
      break;
    case network::kJoin:
      if (session) HandleJoin(session, command.body(), receiveLine());
      break;
    case network::kUpdateUserField:
      if (session) HandleUpdateUserField(*session, command.body(), receiveLine());
      break;
    case network::kJsonMessage:
      if (session) HandleJsonMessage(*session, command.body());
      break;
    case network::kStatusQuery:
      server_.SendDatagram(server_.StatusJson(), command.endpoint());
      break;
    default:
      break;
  }
}

void CommandDispatcher::HandleLogout(const network::Command& command,
                                     const std::string& receiveLine) {
  if (!command.body().empty()) {
    PayloadReader reader(command.body(), "Logout");
    const std::int32_t id = reader.I32();
    bool proceed = true;
    if (!command.IsClosure()) {
      // A client may log out only itself.
      const std::shared_ptr<network::Session> session = command.session().lock();
      proceed = session && session->UserId() == id;
      // From here on the connection has no user: keeping the id would let its next field
      // change or Join bring the record back and announce it, and a Register is allowed again.
      if (proceed) session->SetUserId(0);
    }
    const auto user = static_cast<std::uint32_t>(id);
    // A user that is already gone (it logged itself out before its connection closed) would
    // otherwise be recreated by SetOffline and announced at a revision nobody can fetch.
    if (proceed && account_.GetRevision(user) != 0) {
      account_.SetOffline(user);
      server_.SendAll(network::UserRevision(id, static_cast<std::int32_t>(account_.GetRevision(user))));
      LogInfo("Logout User: %d", id);
      account_.Remove(user);
    }
  }
  LogInfo(receiveLine);
}

void CommandDispatcher::HandleStartEncryption(network::Session& session,
                                              const std::string& receiveLine) {
  session.Send(network::StageInfo(config_.Stage()));
  session.Send(network::EncryptionStarted());
  // Both answers are already encoded, so they leave in clear.
  session.EnableEncryption();
  LogInfo(receiveLine);
}

void CommandDispatcher::HandleRegister(const std::shared_ptr<network::Session>& session,
                                       const std::string& publicKey,
                                       const std::string& receiveLine) {
  if (session->UserId() != 0) {
    // Another user per repeat would stay online in the store for ever, and every repeat costs
    // a private-key operation.
    LogError("Register refused: the connection already has user %d", session->UserId());
    LogInfo(receiveLine);
    return;
  }
  if (!publicKey.empty()) {
    // Prove the key on a scratch cipher first, so a bad key leaves no user behind and the
    // session's own peer key untouched.
    try {
      SessionCipher probe;
      probe.LoadPeerKey(publicKey);
      probe.SealKeyMaterial();
    } catch (const std::exception& error) {
      LogError("Register refused: the public key is unusable: %s", error.what());
      LogInfo(receiveLine);
      return;
    }
  }

  const std::uint32_t id = account_.Register(publicKey);
  session->SetUserId(static_cast<std::int32_t>(id));
  account_.SetOnline(id);
  session->Cipher().LoadPeerKey(publicKey);
  account_.SetGlobalAddress(id, session->RemoteAddress());
  account_.SetUdpPort(id, session->UdpPort());
  if (signers_ == nullptr) {
    const std::string sealed = session->Cipher().SealKeyMaterial();
    const std::string signature = encrypter_.Sign(sealed);
    session->Send(network::LoginAccepted(sealed, signature, static_cast<std::int32_t>(id)));
    LogInfo(receiveLine);
    return;
  }
  // The private-key operation takes milliseconds; the loop serves everybody else meanwhile.
  // The worker reads only the session's key material and peer key, which nothing changes
  // any more, and the answer is sent from the loop.
  session->HoldCommands();
  boost::asio::post(*signers_, [session, id, receiveLine, &encrypter = encrypter_,
                                &io = server_.IoContext()] {
    std::string sealed;
    std::string signature;
    std::string failure;
    try {
      sealed = session->Cipher().SealKeyMaterial();
      signature = encrypter.Sign(sealed);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    boost::asio::post(io, [session, id, receiveLine, sealed = std::move(sealed),
                           signature = std::move(signature), failure = std::move(failure)] {
      if (failure.empty()) {
        session->Send(network::LoginAccepted(sealed, signature, static_cast<std::int32_t>(id)));
      } else {
        LogError("Register failed: %s", failure);
      }
      LogInfo(receiveLine);
      session->ResumeCommands();
    });
  });
}

void CommandDispatcher::HandleUserStateUpdate(const std::shared_ptr<network::Session>& session,
                                              const std::string& payload) {
  PayloadReader reader(payload, "UserStateUpdate");
  const std::int16_t a = reader.I16();
  const std::int16_t b = reader.I16();
  const std::int16_t c = reader.I16();
  const char d = reader.U8();
  const char e = reader.U8();
  server_.SendOthers(network::UserStateNotice(session->UserId(), a, b, c, d, e), session);
}

void CommandDispatcher::HandleLogin(network::Session& session, const std::string& payload,
                                    const std::string& receiveLine) {
  PayloadReader reader(payload, "Login");
  const std::string key = reader.String();
  const std::uint16_t version = reader.U16();
  const std::uint16_t port = reader.U16();
  if (version != kSupportedClientVersion) {
    LogInfo("Unsupported Client Version : v%d", version);
    session.Send(network::ErrorNotice(network::kErrorUnsupportedVersion));
    return;
  }
  session.SetUdpPort(port);
  LogInfo("UDP destination is %s:%d", session.RemoteAddress(), session.UdpPort());
  server_.TestUdpDestination(session.RemoteAddress(), session.UdpPort());
  if (account_.FindUser(key) == 0) {
    session.Send(network::LoginRejected());
  }
  LogInfo(receiveLine);
}

void CommandDispatcher::HandleUserDataRequest(network::Session& session,
                                              const std::string& payload,
                                              const std::string& receiveLine) {
  PayloadReader reader(payload, "UserDataRequest");
  const std::uint32_t user = reader.U32();
  const std::uint32_t known = reader.U32();
  if (known < account_.GetRevision(user)) {
    session.Send(network::UserData(account_.ChangesSince(user, known)));
  }
  LogInfo(receiveLine);
}

void CommandDispatcher::HandleJoin(const std::shared_ptr<network::Session>& session,
                                   const std::string& payload, const std::string& receiveLine) {
  CheckFieldList(payload);
  const std::int32_t uid = session->UserId();
  account_.ApplyFieldList(static_cast<std::uint32_t>(uid), payload);
  for (const std::uint32_t id : account_.UserIds()) {
    session->Send(network::UserRevision(static_cast<std::int32_t>(id),
                                        static_cast<std::int32_t>(account_.GetRevision(id))));
  }
  server_.SendOthers(
      network::UserRevision(
          uid, static_cast<std::int32_t>(account_.GetRevision(static_cast<std::uint32_t>(uid)))),
      session);
  LogInfo(receiveLine);
}

void CommandDispatcher::HandleUpdateUserField(network::Session& session,
                                              const std::string& payload,
                                              const std::string& receiveLine) {
  PayloadReader reader(payload, "UpdateUserField");
  const std::int32_t field = reader.I32();
  const std::string value = reader.String();
  const auto uid = static_cast<std::uint32_t>(session.UserId());
  const std::uint32_t before = account_.GetRevision(uid);
  switch (field) {
    case Account::kName:
      account_.SetName(uid, value);
      break;
    case Account::kTrip:
      account_.SetTrip(uid, value);
      break;
    case Account::kUserText:
      account_.SetUserText(uid, value);
      break;
    default:
      break;
  }
  const std::uint32_t after = account_.GetRevision(uid);
  if (after > before) {
    server_.SendAll(network::UserRevision(session.UserId(), static_cast<std::int32_t>(after)));
  }
  LogInfo(receiveLine);
}

void CommandDispatcher::HandleJsonMessage(network::Session& session, const std::string& payload) {
  const std::int32_t uid = session.UserId();
  if (uid == 0) {
    LogError("Invalid session id");
    return;
  }
  const std::vector<std::uint32_t> recipients = PrivateRecipients(ReadJson(payload));

  const std::string header =
      (boost::format("{\"id\":\"%d\",\"time\":\"%s\"}") % uid % UtcText(clock_())).str();
  const network::JsonMessageDelivery delivery(header, payload);
  if (recipients.empty()) {
    server_.SendAll(delivery);
  } else {
    server_.SendTo(delivery, DistinctUsers(recipients));
  }
  LogInfo("Receive JSON: %s", payload);
}
