#pragma once
// One connection to a server, driven by polls from the game's own thread: a non-blocking socket,
// the login exchange as a sequence of phases, frames paced to the server's receive limit, the
// roster, and the events a poll hands out. Nothing here blocks and nothing starts a thread; a
// poll waits at most as long as it is told, doing a bounded amount of work per round.
//
// Memory stays bounded whatever the server sends: while kMaxPendingEvents events (or
// kMaxPendingEventBytes of their texts) wait for the game, the socket is not read; a frame may
// not grow past kMaxFrameBytes; what the game queues may not pass kMaxQueuedBytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client_key.hpp"
#include "client/commands.hpp"
#include "client/roster.hpp"
#include "client/sdk/tcp_stream.hpp"
#include "client/send_pacer.hpp"
#include "protocol/command.hpp"
#include "protocol/payloads.hpp"

namespace vlm::crypto {
class SessionCipher;
}  // namespace vlm::crypto

namespace vlm::client::sdk {

// One event of the C interface (VLM_EVENT_*), owning its texts.
struct Event {
  int type = 0;
  std::int32_t userId = 0;
  int reason = 0;
  std::uint32_t changed = 0;
  protocol::UserState state;
  std::string text;
  std::string time;
  bool hasUser = false;
  bool self = false;  // the user is this client's own
  client::User user;
};

class PolledClient {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kMaxPendingEvents = 4096;
  static constexpr std::size_t kMaxPendingEventBytes = 8 * 1024 * 1024;
  // The server takes at most 1 MiB from a client without a delimiter, so no delivery is larger
  // than that, even with every byte escaped.
  static constexpr std::size_t kMaxFrameBytes = 4 * 1024 * 1024;
  static constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;
  // The longest JSON message the server reads in one frame, less the frame's own bytes.
  static constexpr std::size_t kMaxJsonBytes = 1024 * 1024 - 64;
  static constexpr std::size_t kReadChunk = 64 * 1024;
  // Encoded frames waiting for the kernel; past this no more are encoded.
  static constexpr std::size_t kMaxOutboundBytes = 256 * 1024;

  PolledClient();
  ~PolledClient();
  PolledClient(const PolledClient&) = delete;
  PolledClient& operator=(const PolledClient&) = delete;

  void SetTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  void SetSendLimit(double bytesPerSecond);
  void SetUdpPort(std::uint16_t port) { udpPort_ = port; }

  // The calls raise ApiError with the VLM_E_* code the C interface returns.
  void Connect(const std::string& address, std::uint16_t port, bool encrypt);
  void Login(const client::ClientKey& key, const std::string& name,
             const std::optional<std::string>& trip, const std::optional<std::string>& userText);
  void SendState(const protocol::UserState& state);
  void SendJson(const std::string& text, const std::vector<std::int32_t>& to);
  void SetField(int field, const std::string& value);
  void Close();

  // Runs the client until it has an event or timeoutMs has passed (negative: until an event;
  // a signal ends the wait early) and returns up to max events, oldest first. They stay valid
  // until the next Poll.
  const std::vector<Event>& Poll(int timeoutMs, std::size_t max);

  int State() const;  // VLM_STATE_*
  std::int32_t UserId() const { return userId_; }
  int Fd() const { return stream_.IsOpen() ? stream_.Fd() : -1; }
  // The roster; empty before the login and after a disconnection.
  const std::map<std::int32_t, client::User>& Users() const;

 private:
  // The connection's life, one phase at a time; Enter is the one place that changes it.
  enum class Phase {
    kIdle,
    kConnecting,          // the TCP connect is under way
    kAwaitingAdmission,   // connected, waiting for ConnectionAccepted
    kConnected,           // admitted, no login asked for yet
    kAwaitingLoginRejected,
    kAwaitingLoginAccepted,
    kAwaitingStageInfo,
    kAwaitingEncryptionStarted,
    kLoggedIn,
    kClosingSending,      // Close: what waits is still sent
    kClosingAwaitingEnd,  // our side is shut; waiting for the server's end of stream
  };

  struct Outgoing {
    protocol::Command command;
    // PreparePayload(command): compressed once, for the pacing and for the frame.
    std::string payload;
    Clock::time_point due;
    // The answer to this frame is awaited: its clock starts when the frame goes out.
    bool startsClock = false;
  };

  struct LoginRequest {
    client::ClientKey key;
    std::string publicKeyDer;
    client::FieldList fields;
  };

  // Enters a phase; deadline is when it fails unless left (nullopt: it may last).
  void Enter(Phase phase, std::optional<Clock::time_point> deadline = std::nullopt);
  // Drops what belonged to the last connection: its buffers, queue, cipher, login, roster,
  // stage and send schedule.
  void ForgetConnection();
  // Frames go out encrypted once the session key has come, if encryption was asked for.
  bool Encrypting() const { return encrypt_ && cipher_ != nullptr; }
  void Disconnect(int reason, const std::string& text);
  void Step();
  bool Wait(std::optional<Clock::time_point> until);
  void CheckConnected();
  void SendDue();
  void WriteOutbound();
  void Receive();
  void ProcessFrames();
  void HandleFrames();
  void OnEndOfStream();
  void Handle(const protocol::Command& command);
  void BeginLogin();
  void FinishLogin();
  void RequestRoster();
  void Queue(protocol::Command command, bool startsClock = false);
  void QueueFromGame(protocol::Command command);
  void RequireLoggedIn(const char* what) const;
  void Push(Event event);
  bool CanRead() const;
  std::string PhaseTimeoutText() const;
  std::int64_t SecondsSinceConnected() const;

  Phase phase_ = Phase::kIdle;
  std::optional<Clock::time_point> phaseDeadline_;
  std::chrono::milliseconds timeout_{10000};
  double sendLimit_;
  std::uint16_t udpPort_ = 0;
  bool encrypt_ = false;
  std::string peer_;  // "address port N", for messages

  TcpStream stream_;
  std::string inbound_;
  std::size_t inboundStart_ = 0;
  std::string outbound_;
  std::size_t outboundStart_ = 0;
  std::deque<Outgoing> queue_;
  std::size_t queuedBytes_ = 0;
  client::SendPacer pacer_;
  Clock::time_point connectedAt_;
  std::int64_t lastScheduled_ = 0;

  // Frames before the key exchange are neither encrypted nor decrypted; the codec still wants
  // a cipher to hand them to.
  std::unique_ptr<crypto::SessionCipher> placeholderCipher_;
  std::unique_ptr<crypto::SessionCipher> cipher_;

  std::optional<LoginRequest> login_;
  std::int32_t userId_ = 0;
  std::string stage_;
  std::optional<client::Roster> roster_;

  std::deque<Event> pending_;
  std::size_t pendingBytes_ = 0;
  std::vector<Event> delivered_;
};

}  // namespace vlm::client::sdk
