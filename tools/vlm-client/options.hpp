#pragma once
// The command line of vlm-client: exit statuses, the usage text, the parsed arguments and the
// options the logged-in subcommands share.
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/commands.hpp"
#include "client/host_port.hpp"
#include "protocol/version.hpp"

namespace vlm::cli {

// Exit statuses, one per kind of failure, so that scripts can tell them apart.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;      // a status query without a record, a protocol error
constexpr int kExitUsage = 2;        // malformed command line or key file
constexpr int kExitUnreachable = 3;  // resolve or connect failed or timed out
constexpr int kExitServerFull = 4;   // ConnectionRefused
constexpr int kExitErrorNotice = 5;  // ErrorNotice (unsupported client version)
constexpr int kExitClosed = 6;       // the server closed the connection (banished, blocked)
constexpr int kExitTooLong = 7;      // a message that would wait longer than kLongestWait
constexpr int kExitNoRecipient = 8;  // send --to a user id that nobody online holds
// Interrupted by SIGINT or SIGTERM before everything was sent: 128 + the signal, as a shell
// reports a process ended by it (130, 143).
constexpr int kExitSignalBase = 128;

// The longest a message may wait for the server's receive limit; past it, it is refused.
constexpr auto kLongestWait = std::chrono::seconds(60);

extern const char* const kUsage;

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Resolving or connecting failed: there is no server to talk to.
class Unreachable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The command line as parsed: the subcommand, its HOST[:PORT] words, the value of each option
// given (by its name, "--timeout") and the flags given. When help was asked for, only help is
// set: the text to print.
struct Arguments {
  std::string command;
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::string help;
};

// The subcommand comes first, and each takes only the options that apply to it; for status,
// --json is a flag, for send it takes the text. Throws UsageError for a malformed line.
Arguments ParseArguments(int argc, char** argv);
long long ParseNumber(const std::string& option, const std::string& text, long long low,
                      long long high);
std::string Value(const Arguments& arguments, const std::string& option,
                  const std::string& fallback = "");
client::HostPort Target(const std::string& text);
client::HostPort OneTarget(const Arguments& arguments);

struct SessionOptions {
  client::HostPort target;
  std::chrono::milliseconds timeout{5000};
  bool plain = false;
  bool verbose = false;
  double rate = protocol::kDefaultReceiveLimit1;
  std::uint16_t version = protocol::kClientVersion;
  std::string keyFile;
  client::FieldList profile;
};

SessionOptions ReadSessionOptions(const Arguments& arguments, bool nameRequired,
                                  const std::string& defaultName);

}  // namespace vlm::cli
