// Writes the seed corpora of every fuzz target with the project's own encoders: valid frames of
// every command (plain, compressed, encrypted), whole client sessions, config files of every
// key, every server-to-client payload, and the large inputs (64 kB nested and repeated) that
// small random mutations never reach.
//   vlm-fuzz-seeds DIR    writes DIR/<target>/<seed>; makes fuzz/fuzz_client_key.pem if missing
#include <algorithm>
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
#include "fuzz/server_frames.hpp"
#include "fuzz/session_key.hpp"
#include "protocol/commands.hpp"
#include "protocol/encoding.hpp"
#include "protocol/frame_codec.hpp"
#include "server/status_record.hpp"

namespace vlm::fuzz {

namespace {

namespace fs = std::filesystem;

// Nested seeds use a depth of kLarge / 2 - 4 = 32496, which with the six bytes around the brackets
// makes 64998 bytes, just under this size.
constexpr std::size_t kLarge = 65000;
// The longest JsonMessage a compressed frame can carry (its plain form fits in 16 bits), so the
// delivery of it, header added, is too long to compress.
constexpr std::size_t kLongestJson = 65530;

// One writer is passed by reference through all the seed functions, so its count covers the whole
// run.
class CorpusWriter {
 public:
  explicit CorpusWriter(fs::path root) : root_(std::move(root)) {}

  // An existing file of the same name is replaced, so names must be unique within a target; a
  // repeated one would be counted twice but leave one file. Seeds that are no longer written stay
  // on disk.
  void Write(const std::string& target, const std::string& name, const std::string& bytes) {
    const fs::path dir = root_ / target;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open also shows up here, because the write leaves the stream in its failed state.
    if (!out) throw std::runtime_error("cannot write " + (dir / name).string());
    ++count_;
  }
  int Count() const { return count_; }

 private:
  fs::path root_;
  int count_ = 0;
};

// The PEM file is what ties the seeds to the session harness, which loads the same path to open
// key material sealed to this key. A different key there would leave the harness unable to read
// the encrypted answers.
const client::ClientKey& SeedKey() {
  static const client::ClientKey key = [] {
    const std::string path = VLM_SOURCE_DIR "/fuzz/fuzz_client_key.pem";
    if (!fs::exists(path)) {
      // The stream is a temporary, so it is flushed and closed at the end of this statement,
      // before FromPemFile reads the file back.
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

// A depth of 2 gives {"a":[[]]}; the length is always 2 * depth + 6.
std::string Nested(std::size_t depth) {
  return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// {"private":[1,1,...]} of about `size` bytes.
std::string RepeatedRecipients(std::size_t size, const std::string& id) {
  // The id goes in unquoted, so the caller chooses whether it is a number or a string. At least
  // one recipient is written, however small the size.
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
    // The flag goes between the code and the payload, so code 20 with a user starts 14 01 in hex.
    // For an empty body, substr(1) starts exactly at the end of the string and gives an empty
    // payload.
    for (const char withUser : {'\0', '\1'}) {
      out.Write("dispatcher", c.name + (withUser ? "-user" : "-nobody"),
                bytes.substr(0, 1) + withUser + bytes.substr(1));
    }
  }
  // The brackets are never closed, so the parser meets 65530 open levels. The two-byte prefix
  // works as a C string only because neither byte is zero; a 00 flag would cut it short.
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

  // After the key exchange the frames go encrypted, some compressed too: the harness seals
  // them (request bytes), so the server's decrypt, decompress and dispatch path reads commands.
  const auto sealed = [](const protocol::Command& command, bool compress) {
    return std::string(1, static_cast<char>(kEncryptRequest)) +
           (compress ? std::string(1, static_cast<char>(kCompressRequest)) : std::string()) +
           Bytes(command) + "~";
  };
  std::string encrypted = login;
  for (const NamedCommand& c : ClientCommands()) {
    out.Write("session", "encrypted-" + c.name, login + sealed(c.command, false));
    encrypted += sealed(c.command, false);
  }
  out.Write("session", "encrypted-everything", encrypted);
  out.Write("session", "encrypted-compressed-json",
            login + sealed(client::JsonMessage("{\"text\":\"" + std::string(3000, 'z') + "\"}"),
                           true));
  out.Write("session", "compressed-json",
            wire(client::Register("")) + std::string(1, static_cast<char>(kCompressRequest)) +
                Bytes(client::JsonMessage("{\"text\":\"" + std::string(3000, 'y') + "\"}")) +
                "~");
}

// Scripts for the room target (LiveServer::Script): an op byte (kind in the low three bits,
// connection in the next two), then what the kind reads.
class Script {
 public:
  enum Kind { kFrames, kRaw, kAdvance, kShut, kStep, kEnd, kAbort, kRead };

  // Sent 4^repeat times.
  Script& Frames(int peer, const std::string& bytes, int repeat = 0) {
    return Chunk(kFrames, peer, bytes, repeat);
  }
  Script& Raw(int peer, const std::string& bytes, int repeat = 0) {
    return Chunk(kRaw, peer, bytes, repeat);
  }
  Script& Advance(int seconds) {
    while (seconds > 0) {
      bytes_ += Op(kAdvance, 0);
      bytes_ += static_cast<char>(std::min(seconds, 255));
      seconds -= 255;
    }
    return *this;
  }
  // Pins a hold on the loop (2 to 4 each session's, 5 to 7 paced rounds) or gives it back (1).
  Script& Hold(int choice) {
    bytes_ += Op(kAdvance, 0, choice);
    bytes_ += '\0';
    return *this;
  }
  Script& Do(Kind kind, int peer = 0, int high = 0) {
    bytes_ += Op(kind, peer, high);
    return *this;
  }
  const std::string& Bytes() const { return bytes_; }

 private:
  static char Op(Kind kind, int peer, int repeat = 0) {
    return static_cast<char>(kind | peer << 3 | repeat << 5);
  }
  Script& Chunk(Kind kind, int peer, const std::string& bytes, int repeat) {
    const std::string chunk = bytes.substr(0, 0xFFFF);
    bytes_ += Op(kind, peer, repeat);
    bytes_ += static_cast<char>(chunk.size() >> 8);
    bytes_ += static_cast<char>(chunk.size() & 0xFF);
    bytes_ += chunk;
    return *this;
  }
  std::string bytes_;
};

void RoomSeeds(CorpusWriter& out) {
  const std::string der = SeedKey().PublicKeyDer();
  crypto::SessionCipher unused(fuzz::kFuzzSessionKey, fuzz::kFuzzSessionIv);
  const auto wire = [&unused](const protocol::Command& command) {
    return protocol::EncodeFrame(command, unused, false);
  };
  const auto sealed = [](const protocol::Command& command) {
    return std::string(1, static_cast<char>(kEncryptRequest)) + Bytes(command) + "~";
  };
  const std::string login = wire(client::Login(der, 2, 0)) + wire(client::Register(der)) +
                            wire(client::StartEncryption());
  const std::string json = sealed(client::JsonMessage(R"({"text":"hi"})"));
  // Register's signature held while more commands come, then the connection gone before it
  // is made: the closure waits for the answer.
  out.Write("room", "held-register-then-closed",
            Script().Do(Script::kShut).Frames(0, login + json).Do(Script::kAbort).Do(Script::kStep)
                .Bytes());
  // Its connection reset while the signature is held: the output that waits for the answer
  // fails to be written, and that closure waits for the answer too.
  client::UserState state;
  out.Write("room", "held-register-write-fails",
            Script().Do(Script::kShut).Frames(0, login).Do(Script::kRead, 3).Do(Script::kAbort)
                .Frames(2, wire(client::UserStateUpdate(state))).Do(Script::kStep, 0, 3)
                .Do(Script::kStep).Bytes());
  // Registers of two addresses queued behind a held signature: the queue takes them in turns.
  out.Write("room", "held-registers-of-two-addresses",
            Script().Do(Script::kShut).Frames(2, login).Frames(0, login).Frames(3, login)
                .Do(Script::kStep).Do(Script::kRead).Do(Script::kRead, 2).Do(Script::kRead, 3)
                .Bytes());
  out.Write("room", "held-register-then-more",
            Script().Do(Script::kShut).Frames(0, login).Frames(0, json).Frames(1, login)
                .Do(Script::kRead).Do(Script::kStep).Do(Script::kRead).Bytes());
  // The receive limits: the default ones let 900 bytes through in the first 15 s.
  std::string flood;
  while (flood.size() < 2000) flood += wire(client::UserDataRequest(1, 0));
  out.Write("room", "throttled-then-banished",
            Script().Frames(0, flood.substr(0, 1000)).Frames(0, flood).Bytes());
  out.Write("room", "throttled-then-decayed",
            Script().Frames(0, flood.substr(0, 1000)).Advance(40).Frames(0, flood.substr(0, 600))
                .Do(Script::kRead).Bytes());
  // A connection that never registers is closed at the login deadline.
  out.Write("room", "login-deadline",
            Script().Do(Script::kRead, 1).Advance(25).Do(Script::kRead, 1).Bytes());
  // The first bystander's record is as long as a record gets: each request of a few bytes
  // brings some 200. Sent at a pace the receive limits let through, the answers to a reader
  // that reads nothing pass the soft output bound; a reader that ends its side before, the
  // linger. Where that falls depends on the kernel's send buffer, which grows to 4 MB by
  // default (tcp_wmem): the server's writes stick after some 1,150 steps, and more than 256 kB
  // waits for 10 s some 80 steps later.
  const std::string requests = wire(client::UserDataRequest(1, 0));
  // Registered first, so that the login deadline lets it be, and its signature waited for, as
  // the commands that come meanwhile wait with it.
  const auto paced = [&requests, &wire](int steps) {
    Script script;
    script.Frames(0, wire(client::Register(""))).Do(Script::kStep);
    for (int i = 0; i < steps; ++i) script.Frames(0, requests, 2).Advance(4);
    return script;
  };
  out.Write("room", "output-bound", paced(2000).Bytes());
  out.Write("room", "linger",
            paced(1180).Do(Script::kEnd).Do(Script::kRead, 1).Advance(11).Bytes());
  // More connections than the capacity leaves for the input.
  out.Write("room", "capacity",
            Script().Do(Script::kRead, 0).Do(Script::kRead, 1).Do(Script::kRead, 2)
                .Do(Script::kRead, 3).Bytes());
  // The holds of a saturated loop: each session's, with a connection reset while output to it
  // waits in the hold; paced rounds, given back to the load halfway.
  out.Write("room", "held-each-session",
            Script().Frames(0, login).Frames(2, login).Do(Script::kStep).Hold(4)
                .Frames(0, json).Frames(2, json).Frames(0, json).Do(Script::kAbort, 2)
                .Frames(0, json).Do(Script::kRead).Bytes());
  out.Write("room", "paced-rounds",
            Script().Hold(7).Frames(0, login).Frames(2, login).Do(Script::kStep)
                .Frames(0, json).Frames(2, json).Do(Script::kRead).Hold(1).Frames(2, json)
                .Do(Script::kRead, 2).Bytes());
  // Encrypted traffic of two players at once.
  out.Write("room", "two-players",
            Script().Frames(0, login).Frames(1, login).Do(Script::kStep)
                .Frames(0, sealed(client::Join(client::FieldList().Name("alice")))).Frames(1, json)
                .Do(Script::kRead).Do(Script::kRead, 1).Bytes());
}

// Blocking patterns (the text's length, the text, the pattern) and status datagrams (a source
// byte, a two-byte length, the datagram).
void AdmissionSeeds(CorpusWriter& out) {
  const auto match = [](const std::string& text, const std::string& pattern) {
    return std::string(1, static_cast<char>(text.size())) + text + pattern;
  };
  out.Write("matching", "prefix-star", match("192.168.0.5", "192.168.*"));
  out.Write("matching", "question-marks", match("10.0.0.17", "10.0.0.?"));
  out.Write("matching", "star-first", match("10.0.0.1", "*.1"));
  out.Write("matching", "leading-zeros", match("192.168.0.5", "192.168.000.5"));
  out.Write("matching", "ipv6", match("::ffff:127.0.0.1", "::ffff:127.*.?"));
  std::string stars;
  while (stars.size() < kLarge) stars += "*1";
  out.Write("matching", "many-stars", match(std::string(255, '1'), stars + "2"));

  const auto datagram = [](int source, const std::string& bytes) {
    return std::string(1, static_cast<char>(source)) + static_cast<char>(bytes.size() >> 8) +
           static_cast<char>(bytes.size() & 0xFF) + bytes;
  };
  const std::string query(1, static_cast<char>(protocol::kStatusQuery));
  out.Write("status", "query", datagram(0, query));
  out.Write("status", "query-and-more", datagram(1, query + "extra") + datagram(2, "\x01\xE0"));
  out.Write("status", "empty-and-long", datagram(0, "") + datagram(3, query + std::string(3000, 'x')));
  // Past a source's burst of answers, then the clock moves on and it gets some again.
  std::string burst;
  for (int i = 0; i < 200; ++i) burst += datagram(i % 4, query);
  out.Write("status", "burst", burst);
  const std::string minute = std::string("\x80") + static_cast<char>(60000 >> 8) +
                             static_cast<char>(60000 & 0xFF);
  std::string refilled;
  for (int i = 0; i < 60; ++i) refilled += datagram(1, query);
  out.Write("status", "burst-then-refilled", refilled + minute + refilled);
}

// Scripted server streams for the client: an op (0 frame, 1 raw bytes repeated (op >> 4) + 1,
// 2 the key from the start; bit 2 compressed, bit 3 encrypted) and a chunk.
void ClientStreamSeeds(CorpusWriter& out) {
  const auto op = [](int code, const std::string& chunk) {
    return std::string(1, static_cast<char>(code)) + static_cast<char>(chunk.size() >> 8) +
           static_cast<char>(chunk.size() & 0xFF) + chunk;
  };
  account::Account account;
  const std::uint32_t id = account.Register("key");
  account.SetOnline(id);
  account.SetName(id, "alice");
  account.SetGlobalAddress(id, "127.0.0.1");
  const std::string revision = Bytes(protocol::UserRevision(static_cast<std::int32_t>(id), 3));
  const std::string data = Bytes(protocol::UserData(account.ChangesSince(id, 0)));
  const std::string own = Bytes(protocol::UserData(
      protocol::Serialize(std::int32_t{7}, std::int32_t{1}) +
      protocol::Serialize(std::uint16_t{163}, std::string("me"))));
  const std::string delivery = Bytes(protocol::JsonMessageDelivery(
      R"({"id":"1","time":"2013-05-01T09:30:00"})", R"({"text":"hi"})"));
  out.Write("client_stream", "roster",
            op(0, revision) + op(0, data) + op(0, own) + op(0, delivery));
  out.Write("client_stream", "encrypted-compressed",
            op(2, "") + op(8, revision) + op(12, data) + op(8, own) +
                op(12, Bytes(protocol::JsonMessageDelivery(
                           R"({"id":"1","time":"2013-05-01T09:30:00"})",
                           "{\"text\":\"" + std::string(2000, 'a') + "\"}"))));
  out.Write("client_stream", "left", op(0, revision) + op(0, data) + op(0, own) +
                                          op(0, Bytes(protocol::UserRevision(
                                                    static_cast<std::int32_t>(id), 9))) +
                                          op(0, own));
  out.Write("client_stream", "unframed-past-the-bound", op(1 | 15 << 4, std::string(4096, 'x')));
  out.Write("client_stream", "bare-delimiters", op(1 | 9 << 4, "~~~~"));

  // The SDK's: a flags byte (bit 0 encrypted, bit 1 no login), then the same streams.
  const std::string roster = op(0, revision) + op(0, data) + op(0, own) + op(0, delivery);
  out.Write("sdk", "roster", std::string(1, '\0') + roster);
  out.Write("sdk", "encrypted", std::string(1, '\1') + op(8, revision) + op(12, data) +
                                    op(8, own) + op(8, delivery));
  out.Write("sdk", "no-login", std::string(1, '\2') + roster);
  out.Write("sdk", "left", std::string(1, '\0') + op(0, revision) + op(0, data) + op(0, own) +
                               op(0, Bytes(protocol::UserRevision(static_cast<std::int32_t>(id), 9))) +
                               op(0, own));
  out.Write("sdk", "frame-past-the-bound", std::string(1, '\0') + op(1 | 15 << 4, std::string(4096, 'x')));
}

// Log messages, each of a two-byte length.
void LogSeeds(CorpusWriter& out) {
  const auto messages = [](const std::vector<std::string>& texts) {
    std::string bytes;
    for (const std::string& text : texts) {
      bytes += static_cast<char>(text.size() >> 8);
      bytes += static_cast<char>(text.size() & 0xFF);
      bytes += text;
    }
    return bytes;
  };
  out.Write("log", "plain", messages({"Receive: 0x00000014 12byte from 127.0.0.1", "Too short data"}));
  out.Write("log", "forged-line",
            messages({"Receive JSON: {\"t\":\"x\n2013-05-01T09:30:00>  INFO: Logout User: 1\"}"}));
  out.Write("log", "controls", messages({std::string("a\0b\x1b[31mc\x7f\r\t", 13)}));
  out.Write("log", "utf8", messages({"\xc3\xa9 \xe2\x80\xa8 \xc2\x85 \xc2\x9b" "2J \xf0\x9f\x98\x80",
                                     "\xc3 \xed\xa0\x80 \xf4\x90\x80\x80 \xc0\xaf \x83\x6e"}));
  out.Write("log", "long", messages({std::string(60000, 'x') + "\xe2\x80"}));
}

void ConfigSeeds(CorpusWriter& out) {
  out.Write("config", "every-key",
            R"({"port":40000,"server_name":"Fuzz","stage":"stage:x","capacity":5,)"
            R"("receive_limit_1":600,"receive_limit_2":1000,)"
            R"("blocking_address_patterns":["10.*","192.168.?.1"]})");
  // Numbers given as strings: plain, padded with spaces, negative and not a number at all.
  out.Write("config", "strings",
            R"({"port":"40001","capacity":" 7 ","receive_limit_1":"-5","receive_limit_2":"x"})");
  // An ordinary literal, since a raw one would keep \x83 as four characters. A hex escape takes
  // every hex digit that follows it, so a letter such as "a" right after one would change the
  // byte.
  out.Write("config", "shift-jis", "{\"stage\":\"stage:\x83\x6e\x83\x8b\",\"server_name\":\"\"}");
  // Values of the wrong range or type: a port above 65535, a fraction, a number for a string and
  // an object for a list.
  out.Write(
      "config", "odd-values",
      R"({"port":70000,"capacity":5.5,"stage":12,"blocking_address_patterns":{"a":"1.*","b":["x"]}})");
  out.Write("config", "twice", R"({"port":1,"port":2,"server_name":"a\u00e9\n"})");
  out.Write("config", "truncated", R"({"port":40000,"capacity":)");
  // Each pattern adds 12 bytes to the 30-byte opening, so 5415 copies bring it to 65010. Every
  // copy ends in a comma, which the closing "x" entry needs before it.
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
  RoomSeeds(out);
  AdmissionSeeds(out);
  LogSeeds(out);
  ConfigSeeds(out);
  ClientSeeds(out);
  ClientStreamSeeds(out);
  std::cout << "wrote " << out.Count() << " seeds under " << argv[1] << "\n";
  return 0;
}
