// The SDK's C interface against a scripted server, driven by polls as a game drives it: the
// harness's server admits it, answers its login (the key material sealed to its key), and then
// writes what the input says. Every poll must return, every text the library hands out must be
// followed by its NUL byte, the roster's joins, changes and departures must fit one another,
// and the end of the stream must be reported as the end of the connection.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "crypto/session_cipher.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/fuzz_targets.hpp"
#include "fuzz/memory_watch.hpp"
#include "fuzz/scripted_server.hpp"
#include "fuzz/session_key.hpp"
#include "protocol/commands.hpp"
#include "protocol/frame_codec.hpp"
#include "vlm/client.h"

namespace vlm::fuzz {
namespace {

// Past the library's bound on one frame, and no further.
constexpr std::size_t kRepeatedBytes = 5 * 1024 * 1024;
constexpr std::int32_t kOwnId = 7;
constexpr auto kDeadline = std::chrono::seconds(30);

const vlm_key* FuzzKey() {
  static vlm_key* key = [] {
    std::ifstream in(VLM_SOURCE_DIR "/fuzz/fuzz_client_key.pem");
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    vlm_key* made = nullptr;
    if (vlm_key_from_pem(pem.data(), pem.size(), &made) != VLM_OK) {
      throw std::runtime_error(std::string("fuzz key: ") + vlm_last_error());
    }
    return made;
  }();
  return key;
}

// The client's frames, read as the login exchange needs them.
class ClientFrames {
 public:
  ClientFrames(int fd, const std::string& key, const std::string& iv) : fd_(fd), cipher_(key, iv) {}

  // The next command whose code is `code`, or nothing if the client sends none in time.
  std::optional<protocol::Command> Await(std::int32_t code) {
    for (;;) {
      for (std::size_t end; (end = bytes_.find(protocol::kDelimiter)) != std::string::npos;) {
        const std::string frame = bytes_.substr(0, end);
        bytes_.erase(0, end + 1);
        if (frame.empty()) continue;
        try {
          protocol::Command command = protocol::DecodeFrame(frame, cipher_);
          if (command.header() == code) return command;
        } catch (const protocol::FrameError&) {
          // Not the harness's to judge here; the exchange waits on.
        }
      }
      pollfd descriptor{fd_, POLLIN, 0};
      if (::poll(&descriptor, 1, 10000) <= 0) return std::nullopt;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      bytes_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  crypto::SessionCipher cipher_;
  std::string bytes_;
};

bool SendAll(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The server's side of the admission and the login, then the scripted stream.
void ServeLogin(int fd, bool login, bool encrypt, const std::vector<Piece>& pieces) {
  crypto::SessionCipher plain(kFuzzSessionKey, kFuzzSessionIv);
  const auto send = [&](const protocol::Command& command) {
    return SendAll(fd, protocol::EncodeFrame(command, plain, false));
  };
  bool ready = send(protocol::ConnectionAccepted());
  if (ready && login) {
    ClientFrames frames(fd, kFuzzSessionKey, kFuzzSessionIv);
    ready = frames.Await(protocol::kLogin) && send(protocol::LoginRejected());
    std::optional<protocol::Command> registered;
    if (ready) registered = frames.Await(protocol::kRegister);
    ready = registered.has_value();
    if (ready) {
      crypto::SessionCipher sealing(kFuzzSessionKey, kFuzzSessionIv);
      sealing.LoadPeerKey(registered->body());
      ready = send(protocol::LoginAccepted(sealing.SealKeyMaterial(), std::string(384, 's'), kOwnId));
    }
    if (ready && encrypt) {
      ready = frames.Await(protocol::kStartEncryption) &&
              send(protocol::StageInfo("fuzz stage")) && send(protocol::EncryptionStarted());
    }
  }
  Serve(fd, ready ? pieces : std::vector<Piece>{});
}

void CheckText(const char* text, std::size_t length, const char* what) {
  Check(text != nullptr || length == 0, std::string(what) + " has a length but no text");
  Check(text == nullptr || text[length] == '\0',
        std::string(what) + " is not followed by its NUL byte");
}

}  // namespace

// Byte 0: bit 0 connects with VLM_CONNECT_ENCRYPT, bit 1 skips the login; the rest is a
// ScriptedStream the server writes once the login is done.
void FuzzSdk(const std::string& input) {
  static Listener listener;
  const vlm_key* key = FuzzKey();
  if (input.empty()) return;
  MemoryWatch watch;
  const bool encrypt = (input[0] & 1) != 0;
  const bool login = (input[0] & 2) == 0;
  crypto::SessionCipher serverCipher(kFuzzSessionKey, kFuzzSessionIv);
  const ScriptedStream stream = ReadScriptedStream(input.substr(1), serverCipher, kRepeatedBytes);

  vlm_client* client = nullptr;
  Check(vlm_client_create(&client) == VLM_OK, "vlm_client_create failed");
  vlm_client_set_option(client, VLM_OPTION_SEND_LIMIT, 0);
  Check(vlm_client_connect(client, "127.0.0.1", listener.Port(),
                           encrypt ? VLM_CONNECT_ENCRYPT : 0) == VLM_OK,
        std::string("vlm_client_connect failed: ") + vlm_client_error(client));
  if (login) {
    Check(vlm_client_login(client, key, "fuzz", nullptr, nullptr) == VLM_OK,
          std::string("vlm_client_login failed: ") + vlm_client_error(client));
  }
  const int served = listener.Accept();
  std::thread server([&] {
    if (served >= 0) ServeLogin(served, login, encrypt, stream.pieces);
  });

  std::set<std::int32_t> present;
  bool disconnected = false;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  vlm_event events[16];
  try {
    while (!disconnected && std::chrono::steady_clock::now() < deadline) {
      const int n = vlm_client_poll(client, 100, events, 16);
      Check(n >= 0 && n <= 16, "vlm_client_poll returned " + std::to_string(n));
      for (int i = 0; i < n; ++i) {
        const vlm_event& event = events[i];
        Check(event.type >= VLM_EVENT_CONNECTED && event.type <= VLM_EVENT_DISCONNECTED,
              "an event of type " + std::to_string(event.type));
        CheckText(event.text, event.text_length, "an event's text");
        CheckText(event.time, event.time_length, "an event's time");
        const bool known = present.count(event.user.id) != 0;
        switch (event.type) {
          case VLM_EVENT_USER_JOINED:
            Check(!known, "the roster announced a user it already held as joining");
            present.insert(event.user.id);
            break;
          case VLM_EVENT_USER_CHANGED:
            Check(known, "the roster announced a change of a user it did not hold");
            break;
          case VLM_EVENT_USER_LEFT:
            Check(known, "the roster announced a user it did not hold as leaving");
            present.erase(event.user.id);
            break;
          case VLM_EVENT_DISCONNECTED:
            disconnected = true;
            break;
          default:
            break;
        }
        if (event.type >= VLM_EVENT_USER_JOINED && event.type <= VLM_EVENT_USER_LEFT) {
          CheckText(event.user.name, event.user.name_length, "a user's name");
          CheckText(event.user.trip, event.user.trip_length, "a user's trip");
          CheckText(event.user.user_text, event.user.user_text_length, "a user's text");
          CheckText(event.user.address, event.user.address_length, "a user's address");
        }
      }
    }
    Check(disconnected, "the client did not report the end of a connection that the server "
                        "ended, within " + std::to_string(kDeadline.count()) + " s");
  } catch (...) {
    vlm_client_free(client);
    server.join();
    throw;
  }
  vlm_client_free(client);
  server.join();
}

}  // namespace vlm::fuzz
