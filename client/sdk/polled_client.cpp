/*
 * Drives one server connection from inside Poll. Step is the engine: it finishes the connect,
 * sends frames that are due, reads, and hands each decoded command to Handle, which moves phase_
 * along and pushes events for Poll to deliver. Outgoing frames pass from Queue, which sets a due
 * time under the send limit, through SendDue into outbound_ and on to the socket. The game's calls
 * mostly queue frames or set state; results come back as events. A connection ends in Disconnect,
 * which clears its state but keeps the events that still wait.
 */
#include "client/sdk/polled_client.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "client/commands.hpp"
#include "client/errors.hpp"
#include "client/json.hpp"
#include "client/sdk/api_error.hpp"
#include "crypto/session_cipher.hpp"
#include "protocol/commands.hpp"
#include "protocol/fields.hpp"
#include "protocol/frame_codec.hpp"
#include "protocol/traffic_counter.hpp"
#include "protocol/version.hpp"
#include "vlm/client.h"

namespace vlm::client::sdk {
namespace {

using std::chrono::milliseconds;

// A real server answers only what we asked, so what waits here is the roster's requests (one
// per user and a probe per batch) beside the game's few frames; a server that announces users
// faster than it answers could otherwise make us queue requests for ever.
constexpr std::size_t kMaxQueuedFrames = 4 * client::Roster::kMaxUsers;

// Push adds this and Poll takes it off, so an event must not change between the two, or
// pendingBytes_ would drift.
std::size_t EventBytes(const Event& event) {
  return sizeof(Event) + event.text.size() + event.time.size() + event.user.name.size() +
         event.user.trip.size() + event.user.userText.size() + event.user.globalAddress.size();
}

// Compares what a game can see. The revision is left out, so a record that brings nothing but a
// higher revision gives 0, and Handle drops it.
std::uint32_t ChangedFields(const client::User& before, const client::User& after) {
  std::uint32_t changed = 0;
  if (before.online != after.online) changed |= VLM_CHANGED_ONLINE;
  if (before.name != after.name) changed |= VLM_CHANGED_NAME;
  if (before.trip != after.trip) changed |= VLM_CHANGED_TRIP;
  if (before.userText != after.userText) changed |= VLM_CHANGED_USER_TEXT;
  if (before.globalAddress != after.globalAddress) changed |= VLM_CHANGED_ADDRESS;
  if (before.udpPort != after.udpPort) changed |= VLM_CHANGED_UDP_PORT;
  return changed;
}

void CheckLength(const std::string& what, const std::string& value, std::size_t maxBytes) {
  if (!protocol::FieldLengthAccepted(value, maxBytes)) {
    throw ApiError(VLM_E_ARGUMENT, what + " must be 1 to " + std::to_string(maxBytes) +
                                       " bytes long, not " + std::to_string(value.size()));
  }
}

const std::map<std::int32_t, client::User>& NoUsers() {
  static const std::map<std::int32_t, client::User> none;
  return none;
}

}  // namespace

// The codec wants a cipher for frames in clear too. The placeholder fills that argument until
// LoginAccepted brings the key; HandleFrames turns away encrypted frames before then.
PolledClient::PolledClient()
    : sendLimit_(protocol::kDefaultReceiveLimit1),
      pacer_(protocol::kDefaultReceiveLimit1),
      placeholderCipher_(std::make_unique<crypto::SessionCipher>(std::string(16, '\0'),
                                                         std::string(16, '\0'))) {}

// Defined here, where SessionCipher is complete: the unique_ptr members need that to delete it.
PolledClient::~PolledClient() = default;

void PolledClient::SetSendLimit(double bytesPerSecond) {
  // Written as a negation so that NaN, for which the comparison is false, is refused as well.
  if (!(bytesPerSecond >= 0)) {
    throw ApiError(VLM_E_ARGUMENT, "the send limit must be 0 or more bytes per second");
  }
  sendLimit_ = bytesPerSecond;
  // Holds for frames queued from now on; those already in queue_ keep the due time they were
  // given. sendLimit_ is kept to build the pacer of the next connection.
  pacer_.SetLimit(bytesPerSecond);
}

int PolledClient::State() const {
  switch (phase_) {
    case Phase::kIdle: return VLM_STATE_IDLE;
    case Phase::kConnecting:
    case Phase::kAwaitingAdmission: return VLM_STATE_CONNECTING;
    case Phase::kConnected: return VLM_STATE_CONNECTED;
    case Phase::kAwaitingLoginRejected:
    case Phase::kAwaitingLoginAccepted:
    case Phase::kAwaitingStageInfo:
    case Phase::kAwaitingEncryptionStarted: return VLM_STATE_LOGGING_IN;
    case Phase::kLoggedIn: return VLM_STATE_LOGGED_IN;
    case Phase::kClosingSending:
    case Phase::kClosingAwaitingEnd: return VLM_STATE_CLOSING;
  }
  return VLM_STATE_IDLE;
}

const std::map<std::int32_t, client::User>& PolledClient::Users() const {
  return roster_ ? roster_->Users() : NoUsers();
}

void PolledClient::Enter(Phase phase, std::optional<Clock::time_point> deadline) {
  phase_ = phase;
  phaseDeadline_ = deadline;
}

// Returns before the connection stands; CheckConnected finishes the job from Poll. A failure to
// parse the address or to start connecting leaves phase_ idle, so the call may be repeated.
void PolledClient::Connect(const std::string& address, std::uint16_t port, bool encrypt) {
  if (phase_ != Phase::kIdle) {
    throw ApiError(VLM_E_STATE, "already connected or connecting; vlm_client_close first");
  }
  const SocketAddress target = ParseNumericAddress(address, port);
  stream_.Connect(target);
  peer_ = AddressText(target.Get()) + " port " + std::to_string(port);
  encrypt_ = encrypt;
  ForgetConnection();
  Enter(Phase::kConnecting, Clock::now() + timeout_);
}

// Allowed before the server has admitted us: the request then waits in login_ and Handle starts it
// on ConnectionAccepted. login_ stays set until ForgetConnection, which is what limits a
// connection to one login.
void PolledClient::Login(const client::ClientKey& key, const std::string& name,
                         const std::optional<std::string>& trip,
                         const std::optional<std::string>& userText) {
  if (login_ || (phase_ != Phase::kConnecting && phase_ != Phase::kAwaitingAdmission &&
                 phase_ != Phase::kConnected)) {
    throw ApiError(VLM_E_STATE, phase_ == Phase::kIdle
                                    ? "not connected; vlm_client_connect first"
                                    : "this connection has already logged in or is closing");
  }
  CheckLength("the name", name, protocol::kMaxNameBytes);
  client::FieldList fields;
  fields.Name(name);
  if (trip) {
    CheckLength("the trip", *trip, protocol::kMaxTripSourceBytes);
    fields.Trip(*trip);
  }
  if (userText) {
    CheckLength("the user text", *userText, protocol::kMaxUserTextBytes);
    fields.UserText(*userText);
  }
  // Set only after the lengths have passed, so a refused call leaves the connection free for
  // another try.
  login_ = LoginRequest{key, key.PublicKeyDer(), fields};
  if (phase_ == Phase::kConnected) {
    BeginLogin();
  }
}

void PolledClient::RequireLoggedIn(const char* what) const {
  if (phase_ != Phase::kLoggedIn) {
    throw ApiError(VLM_E_STATE, std::string(what) + " needs a logged-in connection");
  }
}

void PolledClient::SendState(const protocol::UserState& state) {
  RequireLoggedIn("sending a state update");
  // A newer state replaces one that still waits for the send limit: only the latest matters.
  for (Outgoing& waiting : queue_) {
    if (waiting.command.header() == protocol::kUserStateUpdate) {
      // The waiting frame keeps its place and due time, so frequent updates neither pile up nor
      // put off their own sending. Command and payload must change together: SendDue seals the
      // payload and reduces queuedBytes_ by the command's body.
      waiting.command = client::UserStateUpdate(state);
      waiting.payload = protocol::PreparePayload(waiting.command);
      return;
    }
  }
  QueueFromGame(client::UserStateUpdate(state));
}

void PolledClient::SendJson(const std::string& text, const std::vector<std::int32_t>& to) {
  RequireLoggedIn("sending a JSON message");
  if (text.size() > kMaxJsonBytes) {
    throw ApiError(VLM_E_ARGUMENT, "a JSON message may be at most " +
                                       std::to_string(kMaxJsonBytes) + " bytes long");
  }
  client::JsonValue message;
  try {
    message = client::ParseJson(text);
  } catch (const client::JsonError& error) {
    throw ApiError(VLM_E_ARGUMENT, std::string("not a JSON text: ") + error.what());
  }
  if (!message.IsObject()) {
    throw ApiError(VLM_E_ARGUMENT, "a JSON message must be a JSON object");
  }
  // The text goes out untouched if neither to nor the object names recipients; otherwise the
  // object is rebuilt. With to holding 3, {"a":1,"private":[7]} becomes {"a":1,"private":[3]};
  // with to empty it becomes {"a":1}.
  const bool named = message.Find("private") != nullptr;
  if (to.empty() && !named) {
    // Sent as written, so that the others receive the sender's bytes.
    QueueFromGame(client::JsonMessage(text));
    return;
  }
  // The recipients are ours to say: the object goes out without any "private" of its own.
  client::JsonValue rebuilt = client::JsonValue::Object();
  for (const auto& [name, value] : message.Members()) {
    if (name != "private") rebuilt.Add(name, value);
  }
  if (!to.empty()) {
    client::JsonValue ids = client::JsonValue::Array();
    for (const std::int32_t id : to) {
      // Thrown before anything is queued, so one bad id stops the whole message.
      if (id <= 0) {
        throw ApiError(VLM_E_ARGUMENT, "user ids are positive, not " + std::to_string(id));
      }
      ids.Items().push_back(client::JsonValue::Number(id));
    }
    rebuilt.Add("private", std::move(ids));
  }
  QueueFromGame(client::JsonMessage(rebuilt.SerializeBytes()));
}

void PolledClient::SetField(int field, const std::string& value) {
  RequireLoggedIn("changing a field");
  switch (field) {
    case VLM_FIELD_NAME:
      CheckLength("the name", value, protocol::kMaxNameBytes);
      break;
    case VLM_FIELD_TRIP:
      CheckLength("the trip", value, protocol::kMaxTripSourceBytes);
      break;
    case VLM_FIELD_USER_TEXT:
      CheckLength("the user text", value, protocol::kMaxUserTextBytes);
      break;
    default:
      throw ApiError(VLM_E_ARGUMENT, "field " + std::to_string(field) +
                                         " is not VLM_FIELD_NAME, VLM_FIELD_TRIP or "
                                         "VLM_FIELD_USER_TEXT");
  }
  QueueFromGame(client::UpdateUserField(field, value));
}

// Before admission nothing can be queued, so the connection is dropped at once. Later a close has
// two stages: send what waits, then shut our side and wait for the server's end. A second call
// changes nothing.
void PolledClient::Close() {
  switch (phase_) {
    case Phase::kIdle:
    case Phase::kClosingSending:
    case Phase::kClosingAwaitingEnd:
      return;
    case Phase::kConnecting:
    case Phase::kAwaitingAdmission:
      Disconnect(VLM_OK, "closed by this client");
      return;
    default:
      // Nothing the game sent is dropped: the queue drains at the send limit first. What has
      // arrived is not for anyone any more.
      inbound_.clear();
      inboundStart_ = 0;
      Enter(Phase::kClosingSending);
      try {
        SendDue();
      } catch (const ApiError& error) {
        Disconnect(error.Code(), error.what());
      }
      return;
  }
}

void PolledClient::QueueFromGame(protocol::Command command) {
  // Only the game's frames meet this bound; roster requests and login steps go to Queue directly
  // and are held by kMaxQueuedFrames.
  if (queuedBytes_ + command.body().size() > kMaxQueuedBytes) {
    throw ApiError(VLM_E_BUSY, "over " + std::to_string(kMaxQueuedBytes) +
                                   " bytes wait for the send limit; poll, then send again");
  }
  Queue(std::move(command));
  // Out now if the send limit lets it; a broken connection is reported by the next poll.
  try {
    SendDue();
  } catch (const ApiError& error) {
    Disconnect(error.Code(), error.what());
  }
}

std::int64_t PolledClient::SecondsSinceConnected() const {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - connectedAt_).count();
}

// startsClock marks a request whose answer is awaited: SendDue starts the deadline when the frame
// leaves the queue, so time spent under the send limit does not count.
void PolledClient::Queue(protocol::Command command, bool startsClock) {
  if (queue_.size() >= kMaxQueuedFrames) {
    throw ApiError(VLM_E_PROTOCOL, "the server announces users faster than it answers for them: "
                                   "over " + std::to_string(kMaxQueuedFrames) +
                                   " requests wait to be sent");
  }
  // The server's own count, reckoned ahead: each frame gets the second at which sending it
  // keeps the server's view of our rate within the limit. The escaping of encrypted bytes is
  // not known before they are encrypted; the pacer's margin covers it.
  std::string payload = protocol::PreparePayload(command);
  // The marker byte of an encrypted frame and the delimiter come on top: a payload of 40 bytes
  // counts 41 in clear and 42 encrypted.
  const std::size_t wire = payload.size() + (Encrypting() ? 1 : 0) + 1;
  const std::size_t charged = protocol::FrameCharge(wire, command.body().size());
  // Not earlier than the frame before, so due times do not fall and SendDue and Wait need look
  // only at the front. At second 12, with the last frame set for 15 and a wait of 2, this one is
  // set for 17.
  const std::int64_t from = std::max(SecondsSinceConnected(), lastScheduled_);
  const std::int64_t at = from + pacer_.WaitSeconds(from, charged);
  // Entered before the frame is sent, so that the next call to Queue counts it.
  pacer_.Sent(at, charged);
  lastScheduled_ = at;
  queuedBytes_ += command.body().size();
  queue_.push_back(Outgoing{std::move(command), std::move(payload),
                            connectedAt_ + std::chrono::seconds(at), startsClock});
}

// Leaves pending_ and pendingBytes_ alone, so events from a lost connection still reach the game.
// The pacer starts afresh, as its record belongs to the old connection.
void PolledClient::ForgetConnection() {
  inbound_.clear();
  inboundStart_ = 0;
  outbound_.clear();
  outboundStart_ = 0;
  queue_.clear();
  queuedBytes_ = 0;
  cipher_.reset();
  login_.reset();
  userId_ = 0;
  roster_.reset();
  stage_.clear();
  pacer_ = client::SendPacer(sendLimit_);
  lastScheduled_ = 0;
}

// Callers must build text before this, since it clears the queue and phase that the messages
// describe. The final event is pushed without asking CanRead, so a full backlog cannot swallow it.
void PolledClient::Disconnect(int reason, const std::string& text) {
  stream_.Close();
  ForgetConnection();
  Enter(Phase::kIdle);
  Event event;
  event.type = VLM_EVENT_DISCONNECTED;
  event.reason = reason;
  event.text = text;
  Push(std::move(event));
}

void PolledClient::Push(Event event) {
  pendingBytes_ += EventBytes(event);
  pending_.push_back(std::move(event));
}

// Once the backlog is full, nothing more is read until the game polls; TCP then holds the server
// back. The test falls between frames, so the frame that crosses the bound is still handled whole.
bool PolledClient::CanRead() const {
  return pending_.size() < kMaxPendingEvents && pendingBytes_ < kMaxPendingEventBytes;
}

// Runs at least one Step, even with timeoutMs 0; a negative timeout sets no end. The returned
// events stay valid until the next call, which clears them. With max smaller than the backlog the
// rest stays in pending_, and the next call returns after one Step.
const std::vector<Event>& PolledClient::Poll(int timeoutMs, std::size_t max) {
  delivered_.clear();
  std::optional<Clock::time_point> until;
  if (timeoutMs >= 0) until = Clock::now() + milliseconds(timeoutMs);
  for (;;) {
    Step();
    if (!pending_.empty()) break;
    if (until && Clock::now() >= *until) break;
    if (!Wait(until)) break;
  }
  delivered_.reserve(std::min(max, pending_.size()));
  while (!pending_.empty() && delivered_.size() < max) {
    // Measured before the move, which may leave the strings empty and the count too small.
    pendingBytes_ -= EventBytes(pending_.front());
    delivered_.push_back(std::move(pending_.front()));
    pending_.pop_front();
  }
  return delivered_;
}

// Exceptions from the connection's work end here: each becomes a Disconnect, so the caller of Poll
// learns of it as an event.
void PolledClient::Step() {
  if (phase_ == Phase::kIdle) return;
  try {
    if (phase_ == Phase::kConnecting) CheckConnected();
    // Checked again, since CheckConnected may just have moved the phase on; sending and reading
    // then start in the same round.
    if (phase_ != Phase::kIdle && phase_ != Phase::kConnecting) {
      SendDue();
      Receive();
      // What the frames just handled made us send (the next login step, the Join, roster
      // requests) leaves in this round, before the game hears of it.
      SendDue();
    }
  } catch (const ApiError& error) {
    std::string text = error.what();
    // A reset instead of a clean end loses what waited just the same: say so either way.
    if (phase_ == Phase::kClosingSending && !queue_.empty()) {
      text += " (" + std::to_string(queue_.size()) +
              " frames waiting for the send limit were not sent)";
    }
    Disconnect(error.Code(), text);
  } catch (const client::ProtocolError& error) {
    Disconnect(VLM_E_PROTOCOL, error.what());
  } catch (const std::bad_alloc&) {
    Disconnect(VLM_E_MEMORY, "out of memory");
  } catch (const std::exception& error) {
    Disconnect(VLM_E_INTERNAL, std::string("internal error: ") + error.what());
  }
  // Looked at last, so that an answer already received moves the phase on before its deadline is
  // judged.
  if (phase_ != Phase::kIdle && phaseDeadline_ && Clock::now() >= *phaseDeadline_) {
    if (phase_ == Phase::kClosingAwaitingEnd) {
      Disconnect(VLM_OK, "closed by this client (the server did not close its side within " +
                             std::to_string(timeout_.count()) + " ms)");
    } else {
      Disconnect(VLM_E_TIMEOUT, PhaseTimeoutText());
    }
  }
}

std::string PolledClient::PhaseTimeoutText() const {
  const std::string within = " within " + std::to_string(timeout_.count()) + " ms";
  switch (phase_) {
    case Phase::kConnecting: return "connect to " + peer_ + " did not complete" + within;
    case Phase::kAwaitingAdmission: return "the server at " + peer_ + " did not admit us" + within;
    case Phase::kAwaitingLoginRejected: return "no answer to Login" + within;
    case Phase::kAwaitingLoginAccepted: return "no answer to Register" + within;
    case Phase::kAwaitingStageInfo: return "no answer to StartEncryption" + within;
    case Phase::kAwaitingEncryptionStarted: return "no EncryptionStarted after StageInfo" + within;
    default: return "timed out";
  }
}

// Sleeps until the socket is ready or the earliest of the caller's limit, the phase deadline and
// the next frame's due time. A result of false tells Poll to return now, as after a signal.
bool PolledClient::Wait(std::optional<Clock::time_point> until) {
  std::optional<Clock::time_point> wake = until;
  auto sooner = [&wake](Clock::time_point at) {
    if (!wake || at < *wake) wake = at;
  };
  pollfd descriptor{-1, 0, 0};
  if (stream_.IsOpen()) {
    descriptor.fd = stream_.Fd();
    // A connect in progress reports its end as writability. Afterwards POLLOUT is asked for only
    // with bytes left to write, because an idle socket is writable nearly all the time and would
    // cut each wait short.
    if (phase_ == Phase::kConnecting || outboundStart_ < outbound_.size()) {
      descriptor.events |= POLLOUT;
    }
    // With the backlog full POLLIN is left out: bytes that Receive will not take would keep poll
    // from sleeping.
    if (phase_ != Phase::kConnecting && CanRead()) descriptor.events |= POLLIN;
    if (phaseDeadline_) sooner(*phaseDeadline_);
    // A frame that is due but has no room in outbound_ must not set the time, or the timeout would
    // be 0 round after round; POLLOUT wakes us when the socket takes more.
    if (!queue_.empty() && outbound_.size() - outboundStart_ < kMaxOutboundBytes) {
      sooner(queue_.front().due);
    }
  } else if (!until) {
    // Nothing can happen without a connection: waiting for ever would never end.
    return false;
  }
  int timeout = -1;
  if (wake) {
    // Rounded up, so that the wait does not end just before what it waits for.
    timeout = static_cast<int>(std::max<std::int64_t>(
        0, std::chrono::ceil<milliseconds>(*wake - Clock::now()).count()));
  }
  const int ready = ::poll(&descriptor, descriptor.fd >= 0 ? 1 : 0, timeout);
  return !(ready < 0 && errno == EINTR);
}

// Does not wait: with timeout 0, poll only says whether the connect has ended. Success and failure
// both show as an event, so ConnectError must be asked which it was.
void PolledClient::CheckConnected() {
  pollfd descriptor{stream_.Fd(), POLLOUT, 0};
  if (::poll(&descriptor, 1, 0) <= 0) return;
  const int error = stream_.ConnectError();
  if (error != 0) {
    throw ApiError(VLM_E_SYSTEM, "connect to " + peer_ + ": " + std::strerror(error));
  }
  // The base of all due times; nothing is queued before this point, as a login starts only at
  // ConnectionAccepted.
  connectedAt_ = Clock::now();
  Enter(Phase::kAwaitingAdmission, connectedAt_ + timeout_);
}

void PolledClient::SendDue() {
  if (!stream_.IsOpen() || phase_ == Phase::kConnecting) return;
  const Clock::time_point now = Clock::now();
  // Stops at the first frame not yet due, and when outbound_ holds enough, so a slow socket leaves
  // frames in queue_, where SendState can still replace them.
  while (!queue_.empty() && queue_.front().due <= now &&
         outbound_.size() - outboundStart_ < kMaxOutboundBytes) {
    const Outgoing& next = queue_.front();
    protocol::AppendSealedFrame(outbound_, next.payload,
                                cipher_ ? *cipher_ : *placeholderCipher_, Encrypting());
    if (next.startsClock) phaseDeadline_ = now + timeout_;
    // std::min keeps the unsigned count from wrapping below 0. This must come before pop_front,
    // which destroys what next refers to.
    queuedBytes_ -= std::min(queuedBytes_, next.command.body().size());
    queue_.pop_front();
  }
  WriteOutbound();
  // Our side is shut only when queue and buffer are both empty; the socket stays open for reading
  // until the server ends too or the timeout passes.
  if (phase_ == Phase::kClosingSending && queue_.empty() && outboundStart_ == outbound_.size()) {
    stream_.ShutdownWrite();
    Enter(Phase::kClosingAwaitingEnd, Clock::now() + timeout_);
  }
}

void PolledClient::WriteOutbound() {
  while (outboundStart_ < outbound_.size()) {
    // A write may take part of the bytes: of 1000 with 600 taken, outboundStart_ is 600 and the
    // next round offers the other 400.
    const std::size_t n =
        stream_.Write(outbound_.data() + outboundStart_, outbound_.size() - outboundStart_);
    if (n == 0) break;
    outboundStart_ += n;
  }
  if (outboundStart_ == outbound_.size()) {
    outbound_.clear();
    outboundStart_ = 0;
  }
}

void PolledClient::Receive() {
  // First the frames left behind when the backlog was full: they are already in inbound_, so the
  // socket would not announce them.
  ProcessFrames();
  if (phase_ == Phase::kIdle || !CanRead()) return;
  // Frames already taken leave once per read rather than once per frame.
  inbound_.erase(0, inboundStart_);
  inboundStart_ = 0;
  const long n = stream_.Read(inbound_, kReadChunk);
  if (n < 0) {
    OnEndOfStream();
    return;
  }
  if (n == 0) return;
  if (phase_ == Phase::kClosingAwaitingEnd || phase_ == Phase::kClosingSending) {
    // Leaving: what the server still says is not for anyone.
    inbound_.clear();
    return;
  }
  ProcessFrames();
  if (inbound_.size() - inboundStart_ > kMaxFrameBytes) {
    throw ApiError(VLM_E_PROTOCOL, "the server sent over " +
                                       std::to_string(kMaxFrameBytes >> 20) +
                                       " MiB without a frame delimiter");
  }
}

void PolledClient::OnEndOfStream() {
  switch (phase_) {
    case Phase::kClosingSending:
      // Frames still queued are lost, so this end counts as a failure although we were closing.
      if (!queue_.empty()) {
        Disconnect(VLM_E_CLOSED, "the server closed the connection before " +
                                     std::to_string(queue_.size()) +
                                     " frames waiting for the send limit were sent");
        return;
      }
      Disconnect(VLM_OK, "closed by this client");
      return;
    case Phase::kClosingAwaitingEnd:
      Disconnect(VLM_OK, "closed by this client");
      return;
    case Phase::kAwaitingAdmission:
      Disconnect(VLM_E_CLOSED, "the server closed the connection before admitting us");
      return;
    case Phase::kAwaitingLoginRejected:
    case Phase::kAwaitingLoginAccepted:
    case Phase::kAwaitingStageInfo:
    case Phase::kAwaitingEncryptionStarted:
      Disconnect(VLM_E_CLOSED, "the server closed the connection during the login");
      return;
    default:
      Disconnect(VLM_E_CLOSED, "the server closed the connection");
      return;
  }
}

void PolledClient::ProcessFrames() {
  HandleFrames();
  // Once per batch of frames, so that the revisions of one batch share a probe.
  if (phase_ == Phase::kLoggedIn) RequestRoster();
}

void PolledClient::HandleFrames() {
  while (phase_ != Phase::kIdle && CanRead()) {
    const std::size_t end = inbound_.find(protocol::kDelimiter, inboundStart_);
    if (end == std::string::npos) return;
    const std::string_view frame(inbound_.data() + inboundStart_, end - inboundStart_);
    // Moved on before Handle runs: Handle may disconnect, which empties inbound_ and sets
    // inboundStart_ to 0, and a later assignment would spoil that.
    inboundStart_ = end + 1;
    if (frame.empty()) continue;
    // The marker byte is never escaped, so the raw first byte tells.
    if (static_cast<unsigned char>(frame[0]) == protocol::kEncryptedMarker && !cipher_) {
      throw ApiError(VLM_E_PROTOCOL,
                     "the server sent an encrypted frame before the key exchange");
    }
    std::optional<protocol::Command> command;
    try {
      command.emplace(protocol::DecodeFrame(frame, cipher_ ? *cipher_ : *placeholderCipher_));
    } catch (const protocol::FrameError& error) {
      throw ApiError(VLM_E_PROTOCOL, std::string("undecodable frame from the server: ") +
                                         error.what());
    }
    Handle(*command);
  }
}

void PolledClient::BeginLogin() {
  // Queue only stores the frame, so Enter cannot wipe the deadline that SendDue sets when the
  // frame leaves.
  Queue(client::Login(login_->publicKeyDer, protocol::kClientVersion, udpPort_), true);
  Enter(Phase::kAwaitingLoginRejected);
}

// Reached from EncryptionStarted, or straight from LoginAccepted without encryption, when stage_
// is empty. Join is queued before the phase changes, so it goes ahead of the roster requests that
// kLoggedIn lets out.
void PolledClient::FinishLogin() {
  Queue(client::Join(login_->fields));
  Enter(Phase::kLoggedIn);
  Event event;
  event.type = VLM_EVENT_LOGGED_IN;
  event.userId = userId_;
  event.text = stage_;
  Push(std::move(event));
}

// Queue keeps the order of TakeRequests; the roster depends on it to tell who has left.
void PolledClient::RequestRoster() {
  if (!roster_) return;
  for (protocol::Command& request : roster_->TakeRequests()) Queue(std::move(request));
}

// Answers of the login count only in the phase that waits for them; a stray or repeated one is
// ignored and cannot restart a step.
void PolledClient::Handle(const protocol::Command& command) {
  switch (command.header()) {
    case protocol::kConnectionAccepted:
      if (phase_ != Phase::kAwaitingAdmission) return;
      Enter(Phase::kConnected);
      {
        Event event;
        event.type = VLM_EVENT_CONNECTED;
        Push(std::move(event));
      }
      if (login_) BeginLogin();
      return;
    case protocol::kConnectionRefused:
      Disconnect(VLM_E_FULL, "the server is full: it refused the connection");
      return;
    case protocol::kErrorNotice: {
      const std::int32_t code = client::ParseErrorNotice(command);
      if (State() != VLM_STATE_LOGGING_IN) return;
      Disconnect(VLM_E_VERSION,
                 code == protocol::kErrorUnsupportedVersion
                     ? "the server does not accept this client's protocol version"
                     : "the server refused the login with error " + std::to_string(code));
      return;
    }
    case protocol::kLoginRejected:
      // Login never finds a user; the server expects Register next.
      if (phase_ != Phase::kAwaitingLoginRejected) return;
      Queue(client::Register(login_->publicKeyDer), true);
      Enter(Phase::kAwaitingLoginAccepted);
      return;
    case protocol::kLoginAccepted: {
      if (phase_ != Phase::kAwaitingLoginAccepted) return;
      const protocol::LoginAcceptedPayload accepted = client::ParseLoginAccepted(command);
      client::KeyMaterial material;
      try {
        material = login_->key.OpenKeyMaterial(accepted.sealed);
      } catch (const std::exception& error) {
        throw ApiError(VLM_E_KEY, std::string("the session key from the server does not open "
                                              "with our key: ") + error.what());
      }
      userId_ = accepted.userId;
      cipher_ = std::make_unique<crypto::SessionCipher>(material.key, material.iv);
      // Made before the login ends, so revisions announced meanwhile are noted; RequestRoster asks
      // for them once logged in.
      roster_.emplace(userId_);
      if (encrypt_) {
        Queue(client::StartEncryption(), true);
        Enter(Phase::kAwaitingStageInfo);
      } else {
        FinishLogin();
      }
      return;
    }
    case protocol::kStageInfo:
      if (phase_ != Phase::kAwaitingStageInfo) return;
      stage_ = client::ParseStageInfo(command);
      Enter(Phase::kAwaitingEncryptionStarted);
      return;
    case protocol::kEncryptionStarted:
      if (phase_ != Phase::kAwaitingEncryptionStarted) return;
      FinishLogin();
      return;
    case protocol::kUserRevision:
      if (!roster_) return;
      roster_->OnUserRevision(client::ParseUserRevision(command));
      return;
    case protocol::kUserData:
      // An empty record says no more than no answer would: that user is not there.
      if (!roster_ || command.body().empty()) return;
      for (client::RosterEvent& change : roster_->OnUserData(client::ParseUserData(command))) {
        Event event;
        event.userId = change.user.id;
        event.hasUser = true;
        event.self = change.user.id == userId_;
        switch (change.kind) {
          case client::RosterEvent::Kind::kJoined:
            event.type = VLM_EVENT_USER_JOINED;
            break;
          case client::RosterEvent::Kind::kChanged:
            event.type = VLM_EVENT_USER_CHANGED;
            event.changed = change.before ? ChangedFields(*change.before, change.user) : 0;
            break;
          case client::RosterEvent::Kind::kLeft:
            event.type = VLM_EVENT_USER_LEFT;
            break;
        }
        // A record that repeats what we hold changes nothing a game could see.
        if (event.type == VLM_EVENT_USER_CHANGED && event.changed == 0) continue;
        event.user = std::move(change.user);
        Push(std::move(event));
      }
      return;
    // Passed on without looking at the roster: hasUser stays false, so the game gets just the id.
    case protocol::kUserStateNotice: {
      const protocol::UserStateNoticePayload notice = client::ParseUserStateNotice(command);
      Event event;
      event.type = VLM_EVENT_STATE;
      event.userId = notice.userId;
      event.state = notice.state;
      Push(std::move(event));
      return;
    }
    case protocol::kJsonMessageDelivery: {
      client::JsonDelivery delivery = client::ParseJsonMessageDelivery(command);
      Event event;
      event.type = VLM_EVENT_JSON;
      event.userId = delivery.senderId;
      event.text = std::move(delivery.text);
      event.time = std::move(delivery.time);
      Push(std::move(event));
      return;
    }
    default:
      // Codes a client has no use for are the server's business.
      return;
  }
}

}  // namespace vlm::client::sdk
