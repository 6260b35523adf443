// vlm-client: status, chat, watch and send against a running server.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "client/client.hpp"
#include "protocol/commands.hpp"
#include "protocol/fields.hpp"
#include "protocol/frame_codec.hpp"

namespace {

using std::chrono::milliseconds;

// Exit statuses, one per kind of failure, so that scripts can tell them apart.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;      // a status query without a record, a protocol error
constexpr int kExitUsage = 2;        // malformed command line or key file
constexpr int kExitUnreachable = 3;  // resolve or connect failed or timed out
constexpr int kExitServerFull = 4;   // ConnectionRefused
constexpr int kExitErrorNotice = 5;  // ErrorNotice (unsupported client version)
constexpr int kExitClosed = 6;       // the server closed the connection (banished, blocked)
constexpr int kExitTooLong = 7;      // a message that would wait longer than kLongestWait
// Interrupted by SIGINT or SIGTERM before everything was sent: 128 + the signal, as a shell
// reports a process ended by it (130, 143).
constexpr int kExitSignalBase = 128;

// The longest a message may wait for the server's receive limit; past it, it is refused.
constexpr auto kLongestWait = std::chrono::seconds(60);

const char* const kUsage = R"(Usage:
  vlm-client status HOST[:PORT]... [--json] [--timeout MS]
  vlm-client chat   HOST[:PORT] --name NAME [--trip SECRET] [--text TEXT] [options]
  vlm-client watch  HOST[:PORT] [--name NAME] [--trip SECRET] [--text TEXT] [--count N] [options]
  vlm-client send   HOST[:PORT] --json TEXT [--to ID,...] [--name NAME] [options]

HOST is a name or an address; an IPv6 address with a port is written [ADDRESS]:PORT.

status  asks each server over UDP for its status record and prints a table (or, with --json,
        one JSON object per server per line). Exit status 0 only when every server answered
        with a status record.
chat    logs in, joins with the profile and reads lines from standard input: a line is sent to
        everybody as {"text": LINE}; /msg ID TEXT sends privately, /who lists the users,
        /name NAME and /text TEXT change the profile, /quit (or end of input) leaves.
watch   logs in and prints every event as one JSON line until interrupted, or until --count
        events (after the first line, the login) have been printed.
send    logs in, sends one JSON object (with "private": [ID,...] when --to is given) and
        exits 0 once the server has handled it: its delivery came back, or (private) the
        server answered the request sent right after it. Joins first only when --name is given.

Options:
  --key FILE     persistent RSA private key (PEM, PKCS #8 or PKCS #1); created (2048 bits)
                 when the file does not exist. Without it a new 2048-bit key is made per run.
                 Either way the server gives a new user id at each login.
  --plain        do not ask for encryption; everything stays in clear both ways
  --verbose      print every frame sent and received (and UDP datagrams) on standard error
  --timeout MS   connect and answer timeout (default 5000; for status 1000)
  --client-version N
                 the version Login announces (default 2, the only one the server accepts);
                 for checking how a server answers other versions
  --rate BYTES   bytes per second the server accepts from a client (default 60, its default
                 receive_limit_1); sending waits to stay below it, and a message that would
                 wait over 60 s is refused. 0 sends without waiting.
  --help         this text

Exit status: 0 success, 1 failure (status: a server gave no status record; send: the server
dropped the message), 2 bad command line, 3 server unreachable, 4 server full, 5 client version
refused, 6 closed by the server (send: banished for the message), 7 message refused for --rate,
130 or 143 interrupted (SIGINT, SIGTERM) before everything was sent.
)";

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Resolving or connecting failed: there is no server to talk to.
class Unreachable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool Interrupted() { return client::InterruptSignal::Received() != 0; }

void Line(const std::string& text) { std::cout << text << '\n' << std::flush; }
void Note(const std::string& text) { std::cerr << "vlm-client: " << text << '\n' << std::flush; }

// ---------------------------------------------------------------------------------------------
// Command line

struct Arguments {
  std::string command;
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
};

// The subcommand comes first; for status, --json is a flag, for send it takes the text.
Arguments ParseArguments(int argc, char** argv) {
  Arguments arguments;
  int first = 1;
  if (argc > 1 && std::string(argv[1]).compare(0, 2, "--") != 0) {
    arguments.command = argv[1];
    first = 2;
  }
  std::set<std::string> valueOptions = {"--name", "--trip", "--text", "--count", "--json",
                                        "--to",   "--key",  "--timeout", "--rate",
                                        "--client-version"};
  std::set<std::string> flagOptions = {"--plain", "--verbose", "--help"};
  if (arguments.command == "status") {
    valueOptions.erase("--json");
    flagOptions.insert("--json");
  }
  for (int i = first; i < argc; ++i) {
    std::string word = argv[i];
    if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
      std::string value;
      bool hasValue = false;
      const std::size_t equals = word.find('=');
      if (equals != std::string::npos) {
        value = word.substr(equals + 1);
        word = word.substr(0, equals);
        hasValue = true;
      }
      if (flagOptions.count(word)) {
        if (hasValue) throw UsageError(word + " takes no value");
        arguments.flags.insert(word);
      } else if (valueOptions.count(word)) {
        if (!hasValue) {
          if (i + 1 >= argc) throw UsageError(word + " needs a value");
          value = argv[++i];
        }
        if (arguments.values.count(word)) throw UsageError(word + " given twice");
        arguments.values[word] = value;
      } else {
        throw UsageError("unknown option " + word);
      }
    } else {
      arguments.positional.push_back(word);
    }
  }
  return arguments;
}

long long ParseNumber(const std::string& option, const std::string& text, long long low,
                      long long high) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) {
    throw UsageError(option + " needs a number, not \"" + text + "\"");
  }
  const long long value = std::stoll(text);
  if (value < low || value > high) {
    throw UsageError(option + " must be " + std::to_string(low) + " to " + std::to_string(high));
  }
  return value;
}

// Only the options a subcommand knows are accepted for it.
void AllowOnly(const Arguments& arguments, const std::set<std::string>& allowed) {
  for (const auto& value : arguments.values) {
    if (!allowed.count(value.first)) {
      throw UsageError(value.first + " does not apply to " + arguments.command);
    }
  }
  for (const auto& flag : arguments.flags) {
    if (!allowed.count(flag) && flag != "--help") {
      throw UsageError(flag + " does not apply to " + arguments.command);
    }
  }
}

std::string Value(const Arguments& arguments, const std::string& option,
                  const std::string& fallback = "") {
  const auto found = arguments.values.find(option);
  return found == arguments.values.end() ? fallback : found->second;
}

client::HostPort Target(const std::string& text) {
  try {
    return client::ParseHostPort(text);
  } catch (const std::invalid_argument& error) {
    throw UsageError(error.what());
  }
}

client::HostPort OneTarget(const Arguments& arguments) {
  if (arguments.positional.size() != 1) {
    throw UsageError(arguments.command + " takes exactly one HOST[:PORT]");
  }
  return Target(arguments.positional[0]);
}

// ---------------------------------------------------------------------------------------------
// Output helpers

std::string Hex(const std::string& bytes, std::size_t from, std::size_t count) {
  std::ostringstream out;
  for (std::size_t i = from; i < from + count && i < bytes.size(); ++i) {
    if (i > from) out << ' ';
    out << std::hex << std::setw(2) << std::setfill('0')
        << static_cast<unsigned>(static_cast<unsigned char>(bytes[i]));
  }
  return out.str();
}

void HexDump(const std::string& label, const std::string& bytes) {
  if (bytes.empty()) {
    std::cerr << "   " << label << " (empty)\n";
    return;
  }
  for (std::size_t offset = 0; offset < bytes.size(); offset += 16) {
    std::cerr << "   " << label << ' ' << std::hex << std::setw(4) << std::setfill('0') << offset
              << std::dec << ": " << Hex(bytes, offset, 16) << '\n';
  }
}

void ShowFrame(client::Direction direction, const network::Command& command,
               const std::string& frame) {
  const bool sent = direction == client::Direction::kSent;
  std::string layers;
  if (!frame.empty() && static_cast<unsigned char>(frame[0]) == network::kEncryptedMarker) {
    layers = ", encrypted";
  } else if (!frame.empty() && static_cast<unsigned char>(frame[0]) == network::kCompressedMarker) {
    layers = ", compressed";
  }
  char code[8];
  std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned>(command.header()) & 0xFFu);
  std::cerr << (sent ? ">> " : "<< ") << client::CommandName(command.header()) << " (" << code
            << "), body " << command.body().size() << " bytes, frame " << frame.size()
            << " bytes" << layers << '\n';
  HexDump("body ", command.body());
  HexDump("frame", frame);
  std::cerr << std::flush;
}

// Terminal columns of UTF-8 text: East Asian wide characters take two.
std::size_t DisplayWidth(const std::string& utf8) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::uint32_t code = lead;
    std::size_t length = 1;
    if (lead >= 0xF0) { length = 4; code = lead & 0x07u; }
    else if (lead >= 0xE0) { length = 3; code = lead & 0x0Fu; }
    else if (lead >= 0xC0) { length = 2; code = lead & 0x1Fu; }
    for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
    }
    i += length;
    const bool wide = (code >= 0x1100 && code <= 0x115F) || (code >= 0x2E80 && code <= 0xA4CF) ||
                      (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF) ||
                      (code >= 0xFE30 && code <= 0xFE4F) || (code >= 0xFF00 && code <= 0xFF60) ||
                      (code >= 0xFFE0 && code <= 0xFFE6) || (code >= 0x20000 && code <= 0x3FFFD);
    width += wide ? 2 : 1;
  }
  return width;
}

std::string Pad(const std::string& text, std::size_t width) {
  const std::size_t used = DisplayWidth(text);
  return text + std::string(used < width ? width - used : 0, ' ');
}

std::string RateText(double rate) { return std::to_string(static_cast<long long>(rate)); }

// Whole seconds, rounded up: a wait of 0.2 s is announced as 1 s, never as 0.
std::string Seconds(milliseconds wait) { return std::to_string((wait.count() + 999) / 1000); }

// Why a message is refused rather than sent after a long wait.
std::string TooLong(milliseconds wait, double rate) {
  return "would wait " + Seconds(wait) + " s to stay within --rate " + RateText(rate) +
         " bytes/s (the server's receive_limit_1: over it the server drops what it receives, over "
         "receive_limit_2 it closes the connection); shorten it, or raise --rate if the server's "
         "limits are higher";
}

std::string Milliseconds(std::chrono::microseconds duration) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(1) << static_cast<double>(duration.count()) / 1000.0;
  return out.str();
}

// ---------------------------------------------------------------------------------------------
// status

int RunStatus(const Arguments& arguments) {
  AllowOnly(arguments, {"--json", "--timeout", "--verbose"});
  if (arguments.positional.empty()) {
    throw UsageError("status needs at least one HOST[:PORT]");
  }
  std::vector<client::StatusTarget> targets;
  for (const std::string& text : arguments.positional) {
    const client::HostPort target = Target(text);
    targets.push_back({target.host, target.port});
  }
  const bool json = arguments.flags.count("--json") != 0;
  const milliseconds timeout(ParseNumber("--timeout", Value(arguments, "--timeout", "1000"), 1,
                                         600000));
  const std::vector<client::StatusReply> replies =
      client::QueryStatus(targets, timeout, client::InterruptSignal::Descriptor());

  // Something else answering on a server's port does not make that server up.
  bool allAnswered = true;
  std::vector<std::vector<std::string>> rows;
  for (const client::StatusReply& reply : replies) {
    allAnswered = allAnswered && reply.record.has_value();
    const std::string address = client::FormatHostPort(reply.target.host, reply.target.port);
    if (arguments.flags.count("--verbose") && reply.sent) {
      const std::string query = client::StatusQueryDatagram();
      std::cerr << ">> UDP to " << reply.address << ", " << query.size() << " bytes\n";
      HexDump("datagram", query);
    }
    if (arguments.flags.count("--verbose") && reply.answered) {
      std::cerr << "<< UDP from " << reply.address << ", " << reply.raw.size() << " bytes\n";
      HexDump("datagram", reply.raw);
    }
    if (json) {
      client::JsonValue line = client::JsonValue::Object();
      line.Set("address", client::JsonValue::String(address));
      line.Set("answered", client::JsonValue::Bool(reply.answered));
      if (reply.record) {
        line.Set("name", client::JsonValue::String(reply.record->name));
        line.Set("version", client::JsonValue::String(reply.record->version));
        line.Set("players", client::JsonValue::Number(reply.record->count));
        line.Set("capacity", client::JsonValue::Number(reply.record->capacity));
        line.Set("stage", client::JsonValue::String(reply.record->stage));
        line.Set("rtt_ms", client::JsonValue::Number(Milliseconds(reply.roundTrip)));
      } else if (reply.answered) {
        line.Set("raw", client::JsonValue::String(reply.raw));
        line.Set("error", client::JsonValue::String("not a status record"));
      } else {
        line.Set("error", client::JsonValue::String(reply.error));
      }
      Line(line.Serialize());
    } else if (reply.record) {
      rows.push_back({address, client::DisplayText(reply.record->name), reply.record->version,
                      std::to_string(reply.record->count) + "/" +
                          std::to_string(reply.record->capacity),
                      client::DisplayText(reply.record->stage),
                      Milliseconds(reply.roundTrip) + " ms"});
    } else if (reply.answered) {
      rows.push_back({address, "-", "-", "-", "-",
                      "not a status record: " + client::DisplayText(reply.raw)});
    } else {
      rows.push_back({address, "-", "-", "-", "-", reply.error});
    }
  }
  if (!json) {
    rows.insert(rows.begin(), {"ADDRESS", "NAME", "VERSION", "PLAYERS", "STAGE", "RTT"});
    std::vector<std::size_t> widths(6, 0);
    for (const auto& row : rows) {
      for (std::size_t c = 0; c < row.size(); ++c) {
        widths[c] = std::max(widths[c], DisplayWidth(row[c]));
      }
    }
    for (const auto& row : rows) {
      std::string text;
      for (std::size_t c = 0; c + 1 < row.size(); ++c) {
        text += Pad(row[c], widths[c]) + "  ";
      }
      text += row.back();
      Line(text);
    }
  }
  return allAnswered ? kExitOk : kExitFailure;
}

// ---------------------------------------------------------------------------------------------
// The logged-in subcommands

struct SessionOptions {
  client::HostPort target;
  milliseconds timeout{5000};
  bool plain = false;
  bool verbose = false;
  double rate = 60;
  std::uint16_t version = kClientVersion;
  std::string keyFile;
  client::FieldList profile;
};

SessionOptions ReadSessionOptions(const Arguments& arguments, bool nameRequired,
                                  const std::string& defaultName) {
  SessionOptions options;
  options.target = OneTarget(arguments);
  options.timeout = milliseconds(ParseNumber("--timeout", Value(arguments, "--timeout", "5000"), 1,
                                             600000));
  options.rate = static_cast<double>(
      ParseNumber("--rate", Value(arguments, "--rate", "60"), 0, 1000000000));
  options.version = static_cast<std::uint16_t>(ParseNumber(
      "--client-version", Value(arguments, "--client-version", "2"), 0, 65535));
  options.plain = arguments.flags.count("--plain") != 0;
  options.verbose = arguments.flags.count("--verbose") != 0;
  options.keyFile = Value(arguments, "--key");

  std::string name = Value(arguments, "--name", defaultName);
  if (nameRequired && name.empty()) {
    throw UsageError(arguments.command + " needs --name NAME");
  }
  if (arguments.values.count("--name") &&
      !network::FieldLengthAccepted(name, network::kMaxNameBytes)) {
    throw UsageError("--name must be 1 to 32 bytes");
  }
  const std::string trip = Value(arguments, "--trip");
  if (arguments.values.count("--trip") &&
      !network::FieldLengthAccepted(trip, network::kMaxTripSourceBytes)) {
    throw UsageError("--trip must be 1 to 64 bytes");
  }
  const std::string text = Value(arguments, "--text");
  if (arguments.values.count("--text") &&
      !network::FieldLengthAccepted(text, network::kMaxUserTextBytes)) {
    throw UsageError("--text must be 1 to 64 bytes");
  }
  if (!name.empty()) options.profile.Name(name);
  if (!trip.empty()) options.profile.Trip(trip);
  if (!text.empty()) options.profile.UserText(text);
  return options;
}

client::ClientKey LoadKey(const SessionOptions& options) {
  if (options.keyFile.empty()) {
    return client::ClientKey::Generate(2048);
  }
  struct stat info {};
  if (::stat(options.keyFile.c_str(), &info) != 0 && errno == ENOENT) {
    client::ClientKey key = client::ClientKey::Generate(2048);
    const int fd = ::open(options.keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      throw UsageError("cannot create key file " + options.keyFile + ": " + std::strerror(errno));
    }
    const std::string pem = key.PrivateKeyPem();
    const bool written = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
    ::close(fd);
    if (!written) {
      throw UsageError("cannot write key file " + options.keyFile);
    }
    Note("created a new 2048-bit key in " + options.keyFile);
    return key;
  }
  try {
    return client::ClientKey::FromPemFile(options.keyFile);
  } catch (const std::runtime_error& error) {
    throw UsageError(error.what());
  }
}

// A UDP socket on our side for the port Login announces; the server sends test packets there.
class UdpListener {
 public:
  UdpListener() : socket_(io_) {
    boost::system::error_code error;
    socket_.open(boost::asio::ip::udp::v4(), error);
    if (!error) socket_.bind(boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0), error);
    if (!error) port_ = socket_.local_endpoint(error).port();
    if (error) port_ = 0;
  }
  std::uint16_t Port() const { return port_; }
  int Handle() { return port_ == 0 ? -1 : socket_.native_handle(); }
  void Drain(bool verbose) {
    char buffer[2048];
    boost::asio::ip::udp::endpoint sender;
    boost::system::error_code error;
    const std::size_t n = socket_.receive_from(boost::asio::buffer(buffer), sender, 0, error);
    if (!error && verbose) {
      std::cerr << "<< UDP from " << sender.address().to_string() << ':' << sender.port() << ": \""
                << client::EscapeBytes(std::string(buffer, n)) << "\"\n" << std::flush;
    }
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  std::uint16_t port_ = 0;
};

struct LoggedIn {
  std::unique_ptr<client::Connection> connection;
  client::LoginResult login;
};

LoggedIn Connect(const SessionOptions& options, const client::ClientKey& key, UdpListener& udp) {
  LoggedIn session;
  session.connection = std::make_unique<client::Connection>();
  client::Connection& connection = *session.connection;
  connection.SetSendRateLimit(options.rate);
  connection.SetInterrupt(client::InterruptSignal::Descriptor());
  if (options.verbose) {
    connection.SetFrameObserver(ShowFrame);
  }
  connection.SetPacingNotice([](milliseconds wait) {
    if (wait >= milliseconds(1000)) {
      Note("waiting " + Seconds(wait) +
           " s to stay within the server's receive limit (Ctrl-C ends, sending nothing more)");
    }
  });
  try {
    connection.Connect(options.target.host, options.target.port, options.timeout);
  } catch (const client::Interrupted&) {
    throw;
  } catch (const std::exception& error) {
    throw Unreachable("cannot reach " +
                      client::FormatHostPort(options.target.host, options.target.port) + ": " +
                      error.what());
  }
  client::LoginOptions login;
  login.udpPort = udp.Port();
  login.version = options.version;
  login.startEncryption = !options.plain;
  login.encryptOutgoing = !options.plain;
  login.timeout = options.timeout;
  session.login = client::LogIn(connection, key, login);
  return session;
}

// Feeds received commands to the handlers and fetches what the roster needs.
class EventLoop {
 public:
  EventLoop(client::Connection& connection, std::int32_t ownId, UdpListener& udp, bool verbose)
      : connection_(connection), roster_(ownId), udp_(udp), verbose_(verbose) {}
  virtual ~EventLoop() = default;

  client::Roster& Roster() { return roster_; }
  client::Connection& Connection() { return connection_; }
  const client::Connection& Connection() const { return connection_; }

  // Runs until Done() or an interrupt; a line handler makes standard input part of the loop.
  // Frames queued on the connection go out when the pacer lets them, without holding up what
  // arrives meanwhile.
  void Run(const std::vector<network::Command>& pending, bool readInput) {
    for (const network::Command& command : pending) Handle(command);
    SendRequests();
    std::string input;
    bool inputOpen = readInput;
    while (!Done() && !Interrupted()) {
      while (connection_.HasBufferedFrame() && !Done()) {
        if (auto command = connection_.Receive(milliseconds(0))) Handle(*command);
      }
      SendRequests();
      const std::optional<milliseconds> nextSend = connection_.SendDue();
      if (Done()) break;
      pollfd descriptors[4] = {{connection_.NativeHandle(), POLLIN, 0},
                               {udp_.Handle(), POLLIN, 0},
                               {inputOpen ? 0 : -1, POLLIN, 0},
                               {client::InterruptSignal::Descriptor(), POLLIN, 0}};
      if (::poll(descriptors, 4, nextSend ? static_cast<int>(nextSend->count()) : -1) < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
      }
      if (Interrupted()) break;
      if (descriptors[1].revents & POLLIN) udp_.Drain(verbose_);
      if (descriptors[0].revents) {
        if (auto command = connection_.Receive(milliseconds(0))) Handle(*command);
      }
      if (descriptors[2].revents) {
        char buffer[4096];
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) {
          inputOpen = false;
          if (!input.empty()) OnLine(input);
          input.clear();
          OnInputEnd();
          continue;
        }
        input.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = input.find('\n')) != std::string::npos;) {
          std::string line = input.substr(0, end);
          input.erase(0, end + 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          OnLine(line);
          if (Done()) break;
        }
      }
    }
  }

 protected:
  virtual bool Done() const = 0;
  virtual void OnDelivery(const client::JsonDelivery&) {}
  virtual void OnRoster(const client::RosterEvent&) {}
  virtual void OnState(const client::UserStateNoticePayload&) {}
  virtual void OnLine(const std::string&) {}
  virtual void OnInputEnd() {}

  void SendRequests() {
    for (const network::Command& request : roster_.TakeRequests()) connection_.Queue(request);
  }

 private:
  void Handle(const network::Command& command) {
    switch (command.header()) {
      case network::kJsonMessageDelivery:
        OnDelivery(client::ParseJsonMessageDelivery(command));
        break;
      case network::kUserRevision:
        roster_.OnUserRevision(client::ParseUserRevision(command));
        break;
      case network::kUserData:
        // An empty record says no more than no answer would: that user is not there.
        if (command.body().empty()) break;
        for (const client::RosterEvent& event : roster_.OnUserData(client::ParseUserData(command))) {
          OnRoster(event);
        }
        break;
      case network::kUserStateNotice:
        OnState(client::ParseUserStateNotice(command));
        break;
      default:
        break;
    }
  }

  client::Connection& connection_;
  client::Roster roster_;
  UdpListener& udp_;
  bool verbose_;
};

// ---------------------------------------------------------------------------------------------
// watch

client::JsonValue FieldsJson(const client::ChangeRecord& record) {
  client::JsonValue fields = client::JsonValue::Object();
  if (record.online) fields.Set("online", client::JsonValue::Number(*record.online));
  if (record.name) fields.Set("name", client::JsonValue::String(*record.name));
  if (record.trip) fields.Set("trip", client::JsonValue::String(*record.trip));
  if (record.userText) fields.Set("user_text", client::JsonValue::String(*record.userText));
  if (record.globalAddress) {
    fields.Set("global_address", client::JsonValue::String(*record.globalAddress));
  }
  if (record.udpPort) fields.Set("udp_port", client::JsonValue::Number(*record.udpPort));
  return fields;
}

class Watch : public EventLoop {
 public:
  Watch(client::Connection& connection, std::int32_t ownId, UdpListener& udp, bool verbose,
        long long count)
      : EventLoop(connection, ownId, udp, verbose), remaining_(count) {}

 protected:
  bool Done() const override { return remaining_ == 0; }

  void OnDelivery(const client::JsonDelivery& delivery) override {
    client::JsonValue line = Event("message");
    line.Set("from", client::JsonValue::Number(delivery.senderId));
    line.Set("time", client::JsonValue::String(delivery.time));
    try {
      line.Set("message", client::ParseJson(delivery.text));
    } catch (const client::JsonError&) {
      line.Set("raw", client::JsonValue::String(delivery.text));
    }
    Emit(line);
  }

  void OnRoster(const client::RosterEvent& event) override {
    client::JsonValue line = Event(event.kind == client::RosterEvent::Kind::kLeft ? "left"
                                                                                  : "revision");
    line.Set("id", client::JsonValue::Number(event.user.id));
    if (event.kind == client::RosterEvent::Kind::kLeft) {
      line.Set("name", client::JsonValue::String(event.user.name));
    } else {
      line.Set("revision", client::JsonValue::Number(event.record.revision));
      line.Set("fields", FieldsJson(event.record));
    }
    Emit(line);
  }

  void OnState(const client::UserStateNoticePayload& notice) override {
    client::JsonValue line = Event("state");
    line.Set("id", client::JsonValue::Number(notice.userId));
    line.Set("values", client::JsonValue::Array(
                           {client::JsonValue::Number(notice.state.a),
                            client::JsonValue::Number(notice.state.b),
                            client::JsonValue::Number(notice.state.c),
                            client::JsonValue::Number(static_cast<unsigned char>(notice.state.d)),
                            client::JsonValue::Number(static_cast<unsigned char>(notice.state.e))}));
    Emit(line);
  }

 private:
  static client::JsonValue Event(const char* name) {
    client::JsonValue line = client::JsonValue::Object();
    line.Set("event", client::JsonValue::String(name));
    return line;
  }

  void Emit(const client::JsonValue& line) {
    if (remaining_ == 0) return;
    Line(line.Serialize());
    if (remaining_ > 0) --remaining_;
  }

  long long remaining_;  // -1: no limit
};

// ---------------------------------------------------------------------------------------------
// chat

class Chat : public EventLoop {
 public:
  Chat(client::Connection& connection, std::int32_t ownId, UdpListener& udp, bool verbose,
       double rate)
      : EventLoop(connection, ownId, udp, verbose), rate_(rate) {}

  // Lines typed and accepted that have not gone out yet.
  std::size_t UnsentLines() const {
    const std::uint64_t written = Connection().FramesWritten();
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(), [written](std::uint64_t frame) { return frame > written; }));
  }

 protected:
  bool Done() const override { return quit_ && UnsentLines() == 0; }

  void OnDelivery(const client::JsonDelivery& delivery) override {
    std::string time = delivery.time;
    const std::size_t t = time.find('T');
    if (t != std::string::npos) time = time.substr(t + 1);
    std::string what;
    bool isPrivate = false;
    try {
      const client::JsonValue message = client::ParseJson(delivery.text);
      const client::JsonValue* text = message.IsObject() ? message.Find("text") : nullptr;
      const client::JsonValue* recipients = message.IsObject() ? message.Find("private") : nullptr;
      isPrivate = recipients && recipients->IsArray() && !recipients->Items().empty();
      what = text && text->IsString() ? ": " + client::DisplayText(text->Text())
                                      : " sent " + client::DisplayText(message.Serialize());
    } catch (const client::JsonError&) {
      what = " sent " + client::DisplayText(delivery.text);
    }
    Line("[" + client::DisplayText(time) + " UTC] " + Who(delivery.senderId) +
         (isPrivate ? " (private)" : "") + what);
  }

  void OnRoster(const client::RosterEvent& event) override {
    const client::User& user = event.user;
    if (user.id == Roster().OwnId()) {
      if (event.before && event.before->name != user.name) {
        Line("* you are now known as " + client::DisplayText(user.name));
      }
      if (event.before && event.before->userText != user.userText) {
        Line("* your text is now: " + client::DisplayText(user.userText));
      }
      return;
    }
    const bool named = !user.name.empty() && user.name != "???";
    if (event.kind == client::RosterEvent::Kind::kLeft) {
      if (announced_.erase(user.id)) Line("* " + Who(user.id, user) + " left");
      return;
    }
    if (!named) return;
    if (!announced_.count(user.id)) {
      announced_.insert(user.id);
      Line("* " + Who(user.id, user) + " joined" +
           (user.userText.empty() ? "" : ": " + client::DisplayText(user.userText)));
      return;
    }
    if (event.before && event.before->name != user.name) {
      Line("* " + client::DisplayText(event.before->name) + " (#" + std::to_string(user.id) +
           ") is now known as " + client::DisplayText(user.name));
    }
    if (event.before && event.before->userText != user.userText) {
      Line("* " + Who(user.id, user) + " text: " + client::DisplayText(user.userText));
    }
  }

  void OnLine(const std::string& line) override {
    if (line.find_first_not_of(" \t") == std::string::npos) return;
    if (line[0] != '/') {
      SendMessage(line, std::nullopt);
      return;
    }
    const std::size_t space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "/quit") {
      Leave();
    } else if (command == "/who") {
      ShowRoster();
    } else if (command == "/msg") {
      const std::size_t gap = rest.find(' ');
      const std::string id = rest.substr(0, gap);
      const std::string text = gap == std::string::npos ? "" : rest.substr(gap + 1);
      if (text.find_first_not_of(" \t") == std::string::npos || id.empty() || id.size() > 10 ||
          id.find_first_not_of("0123456789") != std::string::npos || std::stoll(id) > 0x7FFFFFFF) {
        Line("! usage: /msg ID TEXT");
        return;
      }
      const auto to = static_cast<std::int32_t>(std::stoll(id));
      // The server would drop it without a word.
      if (!Roster().Find(to)) {
        Line("! nobody with id " + id + " is here; nothing sent (/who lists the users)");
        return;
      }
      SendMessage(text, to);
    } else if (command == "/name") {
      if (rest.empty() || rest.size() > 32) {
        Line("! a name is 1 to 32 bytes");
        return;
      }
      Connection().Queue(client::UpdateUserField(network::kFieldName, rest));
    } else if (command == "/text") {
      if (rest.empty() || rest.size() > 64) {
        Line("! a text is 1 to 64 bytes");
        return;
      }
      Connection().Queue(client::UpdateUserField(network::kFieldUserText, rest));
    } else if (command == "/help") {
      Line("! /msg ID TEXT, /who, /name NAME, /text TEXT, /quit");
    } else {
      Line("! unknown command " + command + " (/help lists them)");
    }
  }

  void OnInputEnd() override { Leave(); }

 private:
  std::string Who(std::int32_t id, const client::User& user) const {
    return client::DisplayText(user.name) + " (#" + std::to_string(id) + ")";
  }
  std::string Who(std::int32_t id) {
    const client::User* user = Roster().Find(id);
    return user && !user->name.empty() ? Who(id, *user) : "#" + std::to_string(id);
  }

  void Leave() {
    quit_ = true;
    if (const std::size_t unsent = UnsentLines()) {
      Line("* leaving once the " + std::to_string(unsent) +
           " line(s) still waiting are sent (Ctrl-C drops them)");
    }
  }

  // Queued, so that what arrives keeps being shown while the line waits for the pacer.
  void SendMessage(const std::string& text, std::optional<std::int32_t> to) {
    client::JsonValue message = client::JsonValue::Object();
    message.Set("text", client::JsonValue::String(text));
    if (to) message.Set("private", client::JsonValue::Array({client::JsonValue::Number(*to)}));
    const network::Command command = client::JsonMessage(message.SerializeBytes());
    const milliseconds wait = Connection().QueueWait(command);
    if (wait > kLongestWait) {
      Line("! not sent: this line " + TooLong(wait, rate_));
      return;
    }
    const milliseconds queued = Connection().Queue(command);
    const std::uint64_t written = Connection().FramesWritten();
    lines_.erase(std::remove_if(lines_.begin(), lines_.end(),
                                [written](std::uint64_t frame) { return frame <= written; }),
                 lines_.end());
    lines_.push_back(Connection().FramesWritten() + Connection().QueuedFrames());
    if (queued >= milliseconds(1000)) {
      Line("* waiting " + Seconds(queued) +
           " s to send this, for the server's receive limit; Ctrl-C drops it");
    }
    if (to) Line("* to #" + std::to_string(*to) + ": " + client::DisplayText(text));
  }

  void ShowRoster() {
    Line("* users:");
    for (const auto& entry : Roster().Users()) {
      const client::User& user = entry.second;
      std::string line = "  #" + std::to_string(user.id) + " " + client::DisplayText(user.name);
      if (!user.trip.empty()) line += " !" + client::DisplayText(user.trip);
      if (!user.userText.empty()) line += " \"" + client::DisplayText(user.userText) + "\"";
      if (user.id == Roster().OwnId()) line += " (you)";
      Line(line);
    }
  }

  double rate_;
  bool quit_ = false;
  std::set<std::int32_t> announced_;
  // For each line queued, the count of frames written once it is out.
  std::vector<std::uint64_t> lines_;
};

// ---------------------------------------------------------------------------------------------

const char* const kDropped =
    "it dropped it (over its receive limit, receive_limit_1: see --rate; or a text it could not "
    "read: its log says which)";

// Sends the message and proves that the server handled it, since a dropped command gets no
// answer: a public message comes back to its sender, and the server always answers a request
// for our own record. Commands are handled in order, so that answer comes after the delivery.
int SendConfirmed(client::Connection& connection, const SessionOptions& options,
                  std::int32_t ownId, const std::string& message, bool isPublic) {
  if (!options.profile.Empty()) connection.Queue(client::Join(options.profile));
  const network::Command command = client::JsonMessage(message);
  const milliseconds wait = connection.QueueWait(command);
  if (wait > kLongestWait) {
    Note("not sent: a message of " + std::to_string(message.size()) + " bytes " +
         TooLong(wait, options.rate));
    connection.Close(milliseconds(0));
    return kExitTooLong;
  }
  connection.Send(command);
  connection.Send(client::UserDataRequest(ownId, 0));
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool delivered = false;
  for (;;) {
    std::optional<network::Command> answer;
    try {
      answer = connection.Receive(std::max(
          milliseconds(0), std::chrono::duration_cast<milliseconds>(
                               deadline - std::chrono::steady_clock::now())));
    } catch (const client::ConnectionClosed&) {
      Note("the server closed the connection before handling the message: banished for going "
           "over its receive limit (receive_limit_2), or it stopped");
      return kExitClosed;
    }
    if (!answer) {
      Note("the server did not confirm the message within " +
           std::to_string(options.timeout.count()) + " ms: " + kDropped);
      connection.Close(milliseconds(0));
      return kExitFailure;
    }
    if (answer->header() == network::kJsonMessageDelivery &&
        client::ParseJsonMessageDelivery(*answer).senderId == ownId) {
      delivered = true;
    }
    if (answer->header() == network::kUserData) break;
  }
  if (isPublic && !delivered) {
    Note(std::string("the server answered the request sent after the message but did not deliver "
                     "the message: ") + kDropped);
    connection.Close(milliseconds(0));
    return kExitFailure;
  }
  connection.Close(options.timeout);
  return kExitOk;
}

int RunLoggedIn(const Arguments& arguments) {
  const std::string& command = arguments.command;
  SessionOptions options;
  long long count = -1;
  std::string message;
  bool isPublic = true;
  if (command == "chat") {
    AllowOnly(arguments, {"--name", "--trip", "--text", "--key", "--plain", "--verbose",
                          "--timeout", "--rate", "--client-version"});
    options = ReadSessionOptions(arguments, true, "");
  } else if (command == "watch") {
    AllowOnly(arguments, {"--name", "--trip", "--text", "--count", "--key", "--plain",
                          "--verbose", "--timeout", "--rate", "--client-version"});
    options = ReadSessionOptions(arguments, false, "watch");
    if (arguments.values.count("--count")) {
      count = ParseNumber("--count", Value(arguments, "--count"), 1, 1000000000);
    }
  } else {
    AllowOnly(arguments, {"--json", "--to", "--name", "--trip", "--text", "--key", "--plain",
                          "--verbose", "--timeout", "--rate", "--client-version"});
    options = ReadSessionOptions(arguments, false, "");
    if (!arguments.values.count("--json")) throw UsageError("send needs --json TEXT");
    client::JsonValue object;
    try {
      object = client::ParseJson(Value(arguments, "--json"));
    } catch (const client::JsonError& error) {
      throw UsageError(std::string("--json: ") + error.what());
    }
    if (!object.IsObject()) throw UsageError("--json must be one JSON object");
    if (arguments.values.count("--to")) {
      std::vector<client::JsonValue> ids;
      std::stringstream list(Value(arguments, "--to"));
      for (std::string id; std::getline(list, id, ',');) {
        ids.push_back(client::JsonValue::Number(ParseNumber("--to", id, 1, 0x7FFFFFFF)));
      }
      if (ids.empty()) throw UsageError("--to needs at least one user id");
      object.Set("private", client::JsonValue::Array(ids));
    }
    // As the server reads "private": only a list or object with entries names recipients.
    const client::JsonValue* recipients = object.Find("private");
    isPublic = !recipients || (recipients->IsArray() && recipients->Items().empty()) ||
               (recipients->IsObject() && recipients->Members().empty()) ||
               (!recipients->IsArray() && !recipients->IsObject());
    message = object.SerializeBytes();
  }

  const client::ClientKey key = LoadKey(options);
  UdpListener udp;
  LoggedIn session = Connect(options, key, udp);
  client::Connection& connection = *session.connection;
  const std::int32_t ownId = session.login.userId;

  if (command == "send") {
    return SendConfirmed(connection, options, ownId, message, isPublic);
  }

  connection.Send(client::Join(options.profile));
  if (command == "watch") {
    client::JsonValue line = client::JsonValue::Object();
    line.Set("event", client::JsonValue::String("login"));
    line.Set("id", client::JsonValue::Number(ownId));
    line.Set("stage", client::JsonValue::String(session.login.stage));
    Line(line.Serialize());
    Watch watch(connection, ownId, udp, options.verbose, count);
    watch.Run(session.login.pending, false);
  } else {
    Line("* connected to " + client::FormatHostPort(options.target.host, options.target.port) +
         " as #" + std::to_string(ownId) +
         (session.login.stage.empty() ? "" : ", stage " + client::DisplayText(session.login.stage)) +
         (options.plain ? " (unencrypted)" : ""));
    Chat chat(connection, ownId, udp, options.verbose, options.rate);
    chat.Run(session.login.pending, true);
    if (const std::size_t unsent = chat.UnsentLines()) {
      Note("interrupted; " + std::to_string(unsent) + " line(s) waiting to be sent were not sent");
      connection.Close(milliseconds(0));
      return kExitSignalBase + client::InterruptSignal::Received();
    }
  }
  connection.Close(milliseconds(1000));
  return kExitOk;
}

int Main(int argc, char** argv) {
  Arguments arguments;
  try {
    arguments = ParseArguments(argc, argv);
    if (arguments.flags.count("--help") || arguments.command == "help") {
      std::cout << kUsage;
      return kExitOk;
    }
    if (arguments.command.empty()) {
      throw UsageError(arguments.positional.empty() && arguments.values.empty()
                           ? "no subcommand given"
                           : "the subcommand must come first");
    }
    if (arguments.command == "status") return RunStatus(arguments);
    if (arguments.command == "chat" || arguments.command == "watch" ||
        arguments.command == "send") {
      return RunLoggedIn(arguments);
    }
    throw UsageError("unknown subcommand " + arguments.command);
  } catch (const UsageError& error) {
    Note("error: " + std::string(error.what()));
    std::cerr << "Try 'vlm-client --help'.\n";
    return kExitUsage;
  } catch (const client::ServerFull& error) {
    Note(error.what());
    return kExitServerFull;
  } catch (const client::ErrorNoticeReceived& error) {
    Note(error.what());
    return kExitErrorNotice;
  } catch (const client::Interrupted& error) {
    Note(std::string(error.what()) + "; nothing more was sent");
    return kExitSignalBase + client::InterruptSignal::Received();
  } catch (const client::ConnectionClosed& error) {
    Note(error.what());
    return kExitClosed;
  } catch (const Unreachable& error) {
    Note(error.what());
    return kExitUnreachable;
  } catch (const std::exception& error) {
    Note(error.what());
    return kExitFailure;
  }
}

}  // namespace

int main(int argc, char** argv) {
  client::InterruptSignal::Install();
  return Main(argc, argv);
}
