#include "tools/vlm_bench/vlm_session.hpp"

#include <exception>

#include "client/commands.hpp"
#include "client/connection.hpp"
#include "protocol/commands.hpp"
#include "protocol/frame_codec.hpp"

namespace vlm::bench {

VlmSession::VlmSession(EventLoop& loop, const sockaddr_in& address, VlmListener& listener,
                       Goal goal, const client::ClientKey* key, bool encrypt, std::int64_t tag)
    : SocketConnection(loop, address),
      listener_(listener),
      goal_(goal),
      key_(key),
      encrypt_(encrypt),
      tag_(tag),
      placeholder_(std::string(16, '\0'), std::string(16, '\0')) {}

void VlmSession::Send(const protocol::Command& command) {
  if (!IsOpen()) return;
  crypto::SessionCipher& cipher = cipher_ ? *cipher_ : placeholder_;
  Write(protocol::EncodeFrame(command, cipher, encrypt_ && cipher_ != nullptr));
}

void VlmSession::OnBytes(const char* data, std::size_t length) {
  inbound_.append(data, length);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = inbound_.find(protocol::kDelimiter, start);
    if (end == std::string::npos) break;
    frame_.assign(inbound_, start, end - start);
    start = end + 1;
    if (frame_.empty()) continue;
    if (static_cast<unsigned char>(frame_[0]) == protocol::kEncryptedMarker && !cipher_) {
      Fail("the server sent an encrypted frame before the key exchange");
      return;
    }
    try {
      HandleCommand(protocol::DecodeFrame(frame_, cipher_ ? *cipher_ : placeholder_));
    } catch (const std::exception& error) {
      Fail(std::string("bad frame or payload from the server: ") + error.what());
      return;
    }
    if (!IsOpen()) return;
  }
  inbound_.erase(0, start);
  if (inbound_.size() > client::kMaxUnframedBytes) {
    Fail("the server sent more than 16 MiB without a frame delimiter");
  }
}

void VlmSession::HandleCommand(const protocol::Command& command) {
  if (step_ == Step::kReady) {
    listener_.OnCommand(*this, command);
    return;
  }
  switch (command.header()) {
    case protocol::kConnectionRefused:
      Fail("the server is full (ConnectionRefused)");
      return;
    case protocol::kErrorNotice:
      Fail("the server answered Login with ErrorNotice");
      return;
    case protocol::kConnectionAccepted:
    case protocol::kLoginRejected:
    case protocol::kLoginAccepted:
    case protocol::kStageInfo:
    case protocol::kEncryptionStarted:
      Advance(command);
      return;
    default:
      // Traffic of sessions that are further along; the workload may count it.
      listener_.OnCommand(*this, command);
  }
}

void VlmSession::Advance(const protocol::Command& command) {
  const auto expect = [&](std::int32_t code) {
    if (command.header() != code) {
      Fail("expected " + client::CommandName(code) + " in the login exchange, got " +
           client::CommandName(command.header()));
      return false;
    }
    return true;
  };
  switch (step_) {
    case Step::kAwaitAccepted:
      if (!expect(protocol::kConnectionAccepted)) return;
      listener_.OnAccepted(*this);
      if (goal_ == Goal::kAccepted) {
        BecomeReady();
        return;
      }
      Send(client::Login(key_->PublicKeyDer()));
      step_ = Step::kAwaitLoginRejected;
      return;
    case Step::kAwaitLoginRejected:
      if (!expect(protocol::kLoginRejected)) return;
      Send(client::Register(key_->PublicKeyDer()));
      step_ = Step::kAwaitLoginAccepted;
      return;
    case Step::kAwaitLoginAccepted: {
      if (!expect(protocol::kLoginAccepted)) return;
      const client::LoginAcceptedPayload accepted = client::ParseLoginAccepted(command);
      userId_ = accepted.userId;
      if (!encrypt_) {
        BecomeReady();
        return;
      }
      const client::KeyMaterial material = key_->OpenKeyMaterial(accepted.sealed);
      cipher_ = std::make_unique<crypto::SessionCipher>(material.key, material.iv);
      Send(client::StartEncryption());
      step_ = Step::kAwaitStageInfo;
      return;
    }
    case Step::kAwaitStageInfo:
      if (!expect(protocol::kStageInfo)) return;
      step_ = Step::kAwaitEncryptionStarted;
      return;
    case Step::kAwaitEncryptionStarted:
      if (!expect(protocol::kEncryptionStarted)) return;
      BecomeReady();
      return;
    case Step::kReady:
      return;
  }
}

void VlmSession::BecomeReady() {
  // Set before the callback, so that Ready() is already true inside OnReady.
  step_ = Step::kReady;
  listener_.OnReady(*this);
}

}  // namespace vlm::bench
