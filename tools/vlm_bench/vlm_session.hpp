#pragma once
// One bench client of the game server: the login and key exchange as a non-blocking state
// machine over the shared frame codec, then commands in and out for the workload.
#include <cstdint>
#include <memory>
#include <string>

#include "client/client_key.hpp"
#include "crypto/session_cipher.hpp"
#include "protocol/command.hpp"
#include "tools/vlm_bench/socket_connection.hpp"

namespace vlm::bench {

class VlmSession;

class VlmListener {
 public:
  virtual ~VlmListener() = default;
  // The server admitted the session (ConnectionAccepted); the login, if any, goes on. The
  // session must stay alive through the call.
  virtual void OnAccepted(VlmSession&) {}
  // The session reached its goal (admitted, or logged in).
  virtual void OnReady(VlmSession& session) = 0;
  // A command outside the login exchange.
  virtual void OnCommand(VlmSession& session, const protocol::Command& command) = 0;
  // The connection broke or the server answered against the exchange; the session is closed.
  virtual void OnFailed(VlmSession& session) = 0;
};

enum class Goal {
  kAccepted,  // ConnectionAccepted
  kLoggedIn,  // LoginAccepted, then EncryptionStarted when encrypting
};

class VlmSession : public SocketConnection {
 public:
  // key may be null for Goal::kAccepted. With encrypt, the session asks the server to encrypt
  // and encrypts its own frames once the key is known.
  VlmSession(EventLoop& loop, const sockaddr_in& address, VlmListener& listener, Goal goal,
             const client::ClientKey* key, bool encrypt, std::int64_t tag);

  void Send(const protocol::Command& command);

  bool Ready() const { return step_ == Step::kReady; }
  std::int32_t UserId() const { return userId_; }
  // The workload's own number for this session.
  std::int64_t Tag() const { return tag_; }
  // The run clock (microseconds) when the loop began, for loop latencies.
  std::int64_t StartedUs() const { return startedUs_; }
  void MarkStarted(std::int64_t us) { startedUs_ = us; }

 protected:
  void OnConnected() override {}
  void OnBytes(const char* data, std::size_t length) override;
  void OnFailed() override { listener_.OnFailed(*this); }

 private:
  enum class Step {
    kAwaitAccepted,
    kAwaitLoginRejected,
    kAwaitLoginAccepted,
    kAwaitStageInfo,
    kAwaitEncryptionStarted,
    kReady,
  };

  void HandleCommand(const protocol::Command& command);
  void Advance(const protocol::Command& command);
  void BecomeReady();

  VlmListener& listener_;
  Goal goal_;
  const client::ClientKey* key_;
  bool encrypt_;
  std::int64_t tag_;
  std::int64_t startedUs_ = 0;
  Step step_ = Step::kAwaitAccepted;
  std::int32_t userId_ = 0;
  std::string inbound_;
  std::string frame_;
  // Decoding needs a cipher before the key exchange; this one never decrypts anything.
  crypto::SessionCipher placeholder_;
  std::unique_ptr<crypto::SessionCipher> cipher_;
};

}  // namespace vlm::bench
