// Writes the seed corpora of every fuzz target with the project's own encoders: valid frames of
// every command (plain, compressed, encrypted), whole client sessions, config files of every
// key, every server-to-client payload, and the large inputs (64 kB nested and repeated) that
// small random mutations never reach.
//   vlm-fuzz-seeds DIR    writes DIR/<target>/<seed>; makes fuzz/fuzz_client_key.pem if missing
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "account/account.hpp"
#include "client/client_key.hpp"
#include "client/commands.hpp"
#include "config/config.hpp"
#include "crypto/session_cipher.hpp"
#include "fuzz/session_key.hpp"
#include "protocol/commands.hpp"
#include "protocol/encoding.hpp"
#include "protocol/frame_codec.hpp"
#include "server/status_record.hpp"

namespace vlm::fuzz {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLarge = 65000;
// The longest JsonMessage a compressed frame can carry (its plain form fits in 16 bits), so the
// delivery of it, header added, is too long to compress.
constexpr std::size_t kLongestJson = 65530;

class CorpusWriter {
 public:
  explicit CorpusWriter(fs::path root) : root_(std::move(root)) {}

  void Write(const std::string& target, const std::string& name, const std::string& bytes) {
    const fs::path dir = root_ / target;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + (dir / name).string());
    ++count_;
  }
  int Count() const { return count_; }

 private:
  fs::path root_;
  int count_ = 0;
};

const client::ClientKey& SeedKey() {
  static const client::ClientKey key = [] {
    const std::string path = VLM_SOURCE_DIR "/fuzz/fuzz_client_key.pem";
    if (!fs::exists(path)) {
      std::ofstream(path) << client::ClientKey::Generate(2048).PrivateKeyPem();
    }
    return client::ClientKey::FromPemFile(path);
  }();
  return key;
}

std::string Bytes(const protocol::Command& command) {
  return std::string(1, static_cast<char>(command.header())) + command.body();
}

std::string Frame(const protocol::Command& command, bool encrypt) {
  crypto::SessionCipher cipher(fuzz::kFuzzSessionKey, fuzz::kFuzzSessionIv);
  const std::string frame = protocol::EncodeFrame(command, cipher, encrypt);
  return frame.substr(0, frame.size() - 1);
}

std::string Nested(std::size_t depth) {
  return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// {"private":[1,1,...]} of about `size` bytes.
std::string RepeatedRecipients(std::size_t size, const std::string& id) {
  std::string text = "{\"private\":[" + id;
  while (text.size() + id.size() + 3 < size) text += "," + id;
  return text + "]}";
}

struct NamedCommand {
  std::string name;
  protocol::Command command;
};

// Every command a client sends, with the payloads a real client writes.
std::vector<NamedCommand> ClientCommands() {
  const std::string der = SeedKey().PublicKeyDer();
  client::UserState state;
  state.a = 100;
  state.b = -2;
  state.c = 300;
  state.d = 4;
  state.e = 5;
  return {
      {"login", client::Login(der, 2, 40000)},
      {"login-v3", client::Login(der, 3, 40000)},
      {"register", client::Register(der)},
      {"register-empty", client::Register("")},
      {"start-encryption", client::StartEncryption()},
      {"state", client::UserStateUpdate(state)},
      {"user-data-request", client::UserDataRequest(1, 0)},
      {"join", client::Join(client::FieldList().Name("alice").Trip("secret").UserText("hello"))},
      {"join-bare", client::Join(client::FieldList().Bare(2).Name("bob"))},
      {"name", client::UpdateUserField(163, "carol")},
      {"trip", client::UpdateUserField(164, "tripsource")},
      {"text", client::UpdateUserField(165, std::string(64, 't'))},
      {"json-public", client::JsonMessage(R"({"text":"hi","n":1})")},
      {"json-private", client::JsonMessage(R"({"private":[1],"text":"psst"})")},
      {"json-private-two", client::JsonMessage(R"({"private":["1",2],"text":"two"})")},
      {"json-private-empty", client::JsonMessage(R"({"private":[],"text":"all"})")},
      {"json-shift-jis", client::JsonMessage("{\"text\":\"\x83\x6e\x83\x8b\"}")},
      {"json-long", client::JsonMessage("{\"text\":\"" + std::string(500, 'x') + "\"}")},
      {"logout", client::Logout(3)},
      {"status", protocol::Command(protocol::kStatusQuery, "")},
  };
}

void FrameSeeds(CorpusWriter& out) {
  std::vector<NamedCommand> commands = ClientCommands();
  commands.push_back(
      {"login-accepted", protocol::LoginAccepted(std::string(256, 's'), std::string(384, 'g'), 7)});
  commands.push_back(
      {"user-data",
       protocol::UserData(protocol::Serialize(std::int32_t{7}, std::int32_t{3}) +
                          protocol::Serialize(std::uint16_t{163}, std::string("alice")))});
  commands.push_back({"delivery", protocol::JsonMessageDelivery(
                                      R"({"id":"7","time":"2013-05-01T09:30:00"})", "{}")});
  for (const NamedCommand& c : commands) {
    out.Write("frame_codec", c.name, Frame(c.command, false));
    out.Write("frame_codec", c.name + "-encrypted", Frame(c.command, true));
  }
  // 64 kB bodies: one that compresses, one that does not, both under the 16-bit length.
  std::string noise;
  std::uint32_t x = 12345;
  while (noise.size() < kLarge) {
    x = x * 1103515245u + 12345u;
    noise.push_back(static_cast<char>(x >> 24));
  }
  out.Write("frame_codec", "large-compressed",
            Frame(client::JsonMessage(RepeatedRecipients(kLongestJson, "1")), false));
  out.Write("frame_codec", "large-compressed-encrypted",
            Frame(client::JsonMessage(Nested(kLarge / 2 - 4)), true));
  out.Write("frame_codec", "large-plain", Frame(protocol::Command(20, noise), false));
  out.Write(
      "frame_codec", "two-frames",
      Frame(client::StartEncryption(), false) + "~" + Frame(client::UserDataRequest(1, 0), false));
  out.Write("frame_codec", "lone-escape", "}");
}

void DispatcherSeeds(CorpusWriter& out) {
  for (const NamedCommand& c : ClientCommands()) {
    const std::string bytes = Bytes(c.command);
    for (const char withUser : {'\0', '\1'}) {
      out.Write("dispatcher", c.name + (withUser ? "-user" : "-nobody"),
                bytes.substr(0, 1) + withUser + bytes.substr(1));
    }
  }
  out.Write("dispatcher", "large-nested-json",
            std::string("\x14\x01") + std::string(kLongestJson, '['));
  out.Write("dispatcher", "large-repeated-recipients",
            std::string("\x14\x01") + RepeatedRecipients(kLongestJson, "1"));
}

// A client's whole session as it writes it: the login and key exchange, then traffic.
void SessionSeeds(CorpusWriter& out) {
  const std::string der = SeedKey().PublicKeyDer();
  crypto::SessionCipher unused(fuzz::kFuzzSessionKey, fuzz::kFuzzSessionIv);
  const auto wire = [&unused](const protocol::Command& command) {
    return protocol::EncodeFrame(command, unused, false);
  };
  const std::string login = wire(client::Login(der, 2, 0)) + wire(client::Register(der)) +
                            wire(client::StartEncryption());
  out.Write("session", "login", login);
  out.Write("session", "login-register-empty",
            wire(client::Register("")) + wire(client::StartEncryption()));
  for (const NamedCommand& c : ClientCommands()) {
    out.Write("session", "after-login-" + c.name, login + wire(c.command));
    out.Write("session", "no-login-" + c.name, wire(c.command));
  }
  out.Write("session", "everything",
            login + wire(client::Join(client::FieldList().Name("alice"))) +
                wire(client::UpdateUserField(165, "text")) +
                wire(client::JsonMessage(R"({"private":[1,2],"t":1})")) +
                wire(client::UserDataRequest(1, 0)) + wire(client::Logout(3)));
  out.Write("session", "large-nested-json",
            wire(client::Register("")) + wire(client::JsonMessage(std::string(kLongestJson, '['))));
  out.Write("session", "large-repeated-recipients",
            wire(client::Register("")) +
                wire(client::JsonMessage(RepeatedRecipients(kLongestJson, "1"))));
  out.Write("session", "empty-frames", "~~}~");
}

void ConfigSeeds(CorpusWriter& out) {
  out.Write("config", "every-key",
            R"({"port":40000,"server_name":"Fuzz","stage":"stage:x","capacity":5,)"
            R"("receive_limit_1":600,"receive_limit_2":1000,)"
            R"("blocking_address_patterns":["10.*","192.168.?.1"]})");
  out.Write("config", "strings",
            R"({"port":"40001","capacity":" 7 ","receive_limit_1":"-5","receive_limit_2":"x"})");
  out.Write("config", "shift-jis", "{\"stage\":\"stage:\x83\x6e\x83\x8b\",\"server_name\":\"\"}");
  out.Write(
      "config", "odd-values",
      R"({"port":70000,"capacity":5.5,"stage":12,"blocking_address_patterns":{"a":"1.*","b":["x"]}})");
  out.Write("config", "twice", R"({"port":1,"port":2,"server_name":"a\u00e9\n"})");
  out.Write("config", "truncated", R"({"port":40000,"capacity":)");
  std::string patterns = R"({"blocking_address_patterns":[)";
  while (patterns.size() < kLarge) patterns += R"("127.0.0.*",)";
  out.Write("config", "large-patterns", patterns + R"("x"]})");
  out.Write("config", "large-nested", Nested(kLarge / 2 - 4));
}

void ClientSeeds(CorpusWriter& out) {
  account::Account account;
  const std::uint32_t id = account.Register("key");
  account.SetOnline(id);
  account.SetName(id, "alice");
  account.SetTrip(id, "source");
  account.SetUserText(id, "hello");
  account.SetGlobalAddress(id, "127.0.0.1");
  account.SetUdpPort(id, 40000);
  // The selector byte is the index into the target's list of server-to-client codes.
  const std::vector<std::pair<std::string, protocol::Command>> commands = {
      {"login-accepted", protocol::LoginAccepted(std::string(256, 's'), std::string(384, 'g'), 7)},
      {"state-notice", protocol::UserStateNotice(7, 1, -2, 3, 4, 5)},
      {"user-revision", protocol::UserRevision(7, 12)},
      {"user-data", protocol::UserData(account.ChangesSince(id, 0))},
      {"error-notice", protocol::ErrorNotice(1)},
      {"stage-info", protocol::StageInfo(config::Config().Stage())},
      {"delivery", protocol::JsonMessageDelivery(R"({"id":"7","time":"2013-05-01T09:30:00"})",
                                                 R"({"private":[1],"text":"hi"})")},
  };
  for (std::size_t i = 0; i < commands.size(); ++i) {
    out.Write("client_commands", commands[i].first,
              std::string(1, static_cast<char>(i)) + commands[i].second.body());
  }

  out.Write("client_json", "object",
            R"({"private":[1,"2"],"text":"hi","n":-1.5e3,"b":true,"z":null})");
  out.Write("client_json", "escapes", R"(["\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"])");
  out.Write("client_json", "shift-jis", "{\"text\":\"\x83\x6e\x83\x8b\"}");
  out.Write("client_json", "nested-100", std::string(100, '[') + std::string(100, ']'));
  out.Write("client_json", "large-nested", Nested(kLarge / 2 - 4));
  out.Write("client_json", "large-repeated", RepeatedRecipients(kLongestJson, "1"));

  config::Config config;
  std::istringstream json(R"({"port":0})");
  out.Write("client_status", "default", server::StatusRecord(config::Config::Parse(json), 0));
  out.Write("client_status", "quotes",
            R"({"nam":"a","ver":"b","ver":"0.1.8","cnt":1,"cap":20,"stg":"x"}"})");

  out.Write("client_pem", "pkcs8", SeedKey().PrivateKeyPem());
  out.Write("client_pem", "small", client::ClientKey::Generate(512).PrivateKeyPem());
}

}  // namespace

}  // namespace vlm::fuzz

int main(int argc, char** argv) {
  using namespace vlm::fuzz;
  if (argc != 2) {
    std::cerr << "usage: vlm-fuzz-seeds DIR\n";
    return 2;
  }
  CorpusWriter out(argv[1]);
  FrameSeeds(out);
  DispatcherSeeds(out);
  SessionSeeds(out);
  ConfigSeeds(out);
  ClientSeeds(out);
  std::cout << "wrote " << out.Count() << " seeds under " << argv[1] << "\n";
  return 0;
}
