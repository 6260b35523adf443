#include "tools/vlm-client/options.hpp"

#include "protocol/fields.hpp"

namespace vlm_client {

using std::chrono::milliseconds;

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
                  const std::string& fallback) {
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

SessionOptions ReadSessionOptions(const Arguments& arguments, bool nameRequired,
                                  const std::string& defaultName) {
  SessionOptions options;
  options.target = OneTarget(arguments);
  options.timeout = milliseconds(ParseNumber("--timeout", Value(arguments, "--timeout", "5000"), 1,
                                             600000));
  options.rate = static_cast<double>(
      ParseNumber("--rate", Value(arguments, "--rate", "60"), 0, 1000000000));
  options.version = static_cast<std::uint16_t>(
      ParseNumber("--client-version",
                  Value(arguments, "--client-version", std::to_string(kClientVersion)), 0, 65535));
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

}  // namespace vlm_client
