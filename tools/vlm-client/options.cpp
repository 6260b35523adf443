/*
 * Turns the command line into Arguments, and those into the SessionOptions that a logged-in
 * subcommand connects with. Two tables, one of subcommands and one of options, drive both the
 * CLI11 setup and the checks after the parse. CLI11 is told to keep the words it can't place, so
 * that nearly every error can be worded here and thrown as UsageError, which Main turns into exit
 * status 2. ParseArguments checks only which options are given and where; their values are checked
 * later, when ReadSessionOptions or a subcommand reads them through Value, ParseNumber and Target.
 */
#include "tools/vlm-client/options.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "protocol/fields.hpp"

namespace vlm::cli {

using std::chrono::milliseconds;

// Printed as it stands for "vlm-client --help" and "vlm-client help". The tables below repeat much
// of it for each subcommand's own help, so a changed option or default has to be changed in both
// places.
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
8 send --to a user id nobody online holds (nothing sent), 130 or 143 interrupted (SIGINT,
SIGTERM) before everything was sent.
)";

namespace {

// One row per subcommand. SubcommandHelp keeps a reference to its row, so rows must live as long
// as the parser does; the static table sees to that.
struct SubcommandSpec {
  const char* name;
  const char* usage;
  const char* description;
};

// The names are the ones Main compares with to pick a Run function, so a new row needs a branch
// there too. The help subcommand is not listed, because it has no options or hosts and
// ParseArguments answers it directly.
const SubcommandSpec kSubcommands[] = {
    {"status", "HOST[:PORT]... [--json] [--timeout MS] [--verbose]",
     "Asks each server over UDP for its status record and prints a table (or, with --json,\n"
     "one JSON object per server per line). Exit status 0 only when every server answered\n"
     "with a status record."},
    {"chat", "HOST[:PORT] --name NAME [--trip SECRET] [--text TEXT] [options]",
     "Logs in, joins with the profile and reads lines from standard input: a line is sent to\n"
     "everybody as {\"text\": LINE}; /msg ID TEXT sends privately, /who lists the users,\n"
     "/name NAME and /text TEXT change the profile, /quit (or end of input) leaves."},
    {"watch", "HOST[:PORT] [--name NAME] [--trip SECRET] [--text TEXT] [--count N] [options]",
     "Logs in and prints every event as one JSON line until interrupted, or until --count\n"
     "events (after the first line, the login) have been printed."},
    {"send", "HOST[:PORT] --json TEXT [--to ID,...] [--name NAME] [options]",
     "Logs in, sends one JSON object (with \"private\": [ID,...] when --to is given) and\n"
     "exits 0 once the server has handled it: its delivery came back, or (private) the\n"
     "server answered the request sent right after it. Joins first only when --name is given.\n"
     "With --to, sends nothing (exit 8) when a listed user id is not online."},
};

const char kHostHelp[] =
    "HOST is a name or an address; an IPv6 address with a port is written [ADDRESS]:PORT.";

// A subcommand's help starts as the overview does: its usage line, then what it does.
class SubcommandHelp : public CLI::Formatter {
 public:
  explicit SubcommandHelp(const SubcommandSpec& spec) : spec_(spec) { column_width(22); }
  // Empty because make_usage already prints the description below the usage line; otherwise it
  // would appear twice.
  std::string make_description(const CLI::App*) const override { return ""; }
  std::string make_usage(const CLI::App*, std::string) const override {
    return std::string("Usage: vlm-client ") + spec_.name + " " + spec_.usage + "\n\n" +
           spec_.description + "\n" + kHostHelp + "\n";
  }

 private:
  const SubcommandSpec& spec_;
};

// Each option with the subcommands it applies to; an option that differs between subcommands
// (status's --json is a flag, send's takes the message) has a row for each.
struct OptionSpec {
  // Also the key under which ParseArguments stores the option in values or flags, dashes included.
  const char* name;
  const char* value;        // the value's name in help; nullptr for a flag
  const char* subcommands;  // those it applies to, separated by spaces
  const char* description;
};

// ParseArguments registers, checks and stores options by looping over these rows, so a new option
// is accepted and shown in the subcommand's help once it has a row. It has no effect until some
// code reads it from Arguments. Two rows with the same name must not share a subcommand, since
// CLI11 refuses to add an option twice.
const OptionSpec kOptions[] = {
    {"--json", nullptr, "status", "one JSON object per server per line instead of the table"},
    {"--json", "TEXT", "send", "the message: one JSON object (required)"},
    {"--to", "ID,...", "send", "send privately to these user ids"},
    {"--name", "NAME", "chat", "the name to join with, 1 to 32 bytes (required)"},
    {"--name", "NAME", "watch", "the name to join with, 1 to 32 bytes (default watch)"},
    {"--name", "NAME", "send", "join with this name, 1 to 32 bytes, before sending"},
    {"--trip", "SECRET", "chat watch send", "the trip secret, 1 to 64 bytes"},
    {"--text", "TEXT", "chat watch send", "the profile text, 1 to 64 bytes"},
    {"--count", "N", "watch", "stop after N events, not counting the login line"},
    {"--key", "FILE", "chat watch send",
     "persistent RSA private key (PEM, PKCS #8 or PKCS #1); created\n"
     "(2048 bits) when the file does not exist. Without it a new 2048-bit\n"
     "key is made per run. Either way the server gives a new user id at\n"
     "each login."},
    {"--plain", nullptr, "chat watch send",
     "do not ask for encryption; everything stays in clear both ways"},
    {"--verbose", nullptr, "chat watch send",
     "print every frame sent and received (and UDP datagrams) on\n"
     "standard error"},
    {"--verbose", nullptr, "status", "print every datagram sent and received on standard error"},
    {"--timeout", "MS", "chat watch send", "connect and answer timeout (default 5000)"},
    {"--timeout", "MS", "status", "answer timeout (default 1000)"},
    {"--client-version", "N", "chat watch send",
     "the version Login announces (default 2, the only one the server\n"
     "accepts); for checking how a server answers other versions"},
    {"--rate", "BYTES", "chat watch send",
     "bytes per second the server accepts from a client (default 60, its\n"
     "default receive_limit_1); sending waits to stay below it, and a\n"
     "message that would wait over 60 s is refused. 0 sends without\n"
     "waiting."},
};


const char kSubcommandFooter[] = "Exit statuses and the other subcommands: vlm-client --help";

// The spaces added on both sides make only whole words match: "watch" is found in " chat watch
// send ", while "at" is not, although "chat" contains it.
bool AppliesTo(const OptionSpec& option, const std::string& subcommand) {
  return (" " + std::string(option.subcommands) + " ").find(" " + subcommand + " ") !=
         std::string::npos;
}

// What CLI11 would take for an option: "--name", "--name=x", "-x"; not "-", "-5" or "--".
bool LooksLikeOption(const std::string& word) {
  // A bare "--" has size 2 and is a separator, not an option.
  if (word.compare(0, 2, "--") == 0) return word.size() > 2;
  // The cast is needed because isdigit is undefined for negative values, which a byte of UTF-8
  // text can be where char is signed.
  return word.size() > 1 && word[0] == '-' && !std::isdigit(static_cast<unsigned char>(word[1]));
}

// "--name=x" gives "--name". Without a '=', find returns npos and substr keeps the whole word.
std::string OptionName(const std::string& word) { return word.substr(0, word.find('=')); }

// True for an option of any subcommand. This lets ParseArguments tell an option that exists
// nowhere ("unknown option") from one used with the wrong subcommand ("does not apply to").
bool IsKnown(const std::string& name) {
  return name == "--help" || std::any_of(std::begin(kOptions), std::end(kOptions),
                                         [&](const OptionSpec& o) { return name == o.name; });
}

// A flag wherever it applies, so that "vlm-client --plain" is just a line without a subcommand.
bool IsFlag(const std::string& word) {
  // One row with a value is enough to rule a name out: --plain is a flag, but --json is not, since
  // send's row takes TEXT. The word is compared whole, so "--plain=x" is not a flag either.
  return IsKnown(word) && std::none_of(std::begin(kOptions), std::end(kOptions),
                                       [&](const OptionSpec& o) { return word == o.name && o.value; });
}

// CLI11's two complaints about a single option, in this tool's words.
std::string Reworded(const CLI::ArgumentMismatch& error) {
  const std::string text = error.what();
  // Cuts at the first colon or space, whichever comes first: "--timeout: 1 required MS missing"
  // gives "--timeout".
  std::string name = text.substr(0, text.find_first_of(": "));
  if (name.compare(0, 1, "-") != 0) name = "--" + name;
  // The size test keeps the subtraction from wrapping below zero; 8 is the length of " missing". A
  // text that fits neither pattern is passed on unchanged.
  if (text.find(" required ") != std::string::npos &&
      text.size() >= 8 && text.compare(text.size() - 8, 8, " missing") == 0) {
    return name + " needs a value";
  }
  if (text.find("flag override") != std::string::npos) return name + " takes no value";
  return text;
}

// The help flag by hand rather than CLI11's, which ends the parse at once: this way an
// unknown option beside it is still an error.
CLI::Option* AddHelpFlag(CLI::App& app) {
  // Called without a name, this removes CLI11's built-in help flag, which would otherwise clash
  // with the one added next. The override is disabled so that "--help=x" is an error.
  app.set_help_flag();
  return app.add_flag("--help", "print this help")->disable_flag_override();
}

}  // namespace

// Works in three stages: build the parser from the tables, let CLI11 split the words, then check
// what it left over. The order of those checks decides which error is reported when several apply:
// unknown options and repeated values come before help, and help comes before a missing or
// misplaced subcommand. CLI11 fills only positional directly; command, values and flags are set at
// the very end, after the last check has passed.
Arguments ParseArguments(int argc, char** argv) {
  // The overview is kUsage, written by hand; CLI11 formats the help of each subcommand.
  CLI::App app("status, chat, watch and send against a running server", "vlm-client");
  // The words before the subcommand are kept, to be refused below in this tool's words.
  app.allow_extras();
  // Zero is allowed so that a line without a subcommand reaches the checks below instead of
  // failing inside CLI11.
  app.require_subcommand(0, 1);
  CLI::Option* help = AddHelpFlag(app);
  // Extra words are accepted, so "help chat" prints the overview rather than an error.
  CLI::App* helpCommand = app.add_subcommand("help", "print the help")->allow_extras();
  Arguments arguments;
  for (const SubcommandSpec& spec : kSubcommands) {
    CLI::App* subcommand = app.add_subcommand(spec.name, spec.description);
    // Extras are kept here too, so that an option of another subcommand ends up in remaining() and
    // can be refused by name below.
    subcommand->allow_extras()->footer(kSubcommandFooter);
    subcommand->formatter(std::make_shared<SubcommandHelp>(spec));
    AddHelpFlag(*subcommand);
    // In no group: the usage line and kHostHelp say what the words are.
    subcommand->add_option("host", arguments.positional)->group("");
    for (const OptionSpec& option : kOptions) {
      if (!AppliesTo(option, spec.name)) continue;
      if (option.value) {
        // TakeAll keeps every value of a repeated option, so that the count below can report
        // "given twice".
        subcommand->add_option(option.name, option.description)
            ->type_name(option.value)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      } else {
        // Without this "--plain=false" would be taken as a use of the flag; now it is an error,
        // which Reworded turns into "takes no value".
        subcommand->add_flag(option.name, option.description)->disable_flag_override();
      }
    }
  }

  try {
    // ArgumentMismatch derives from ParseError, so its handler must come first for Reworded to be
    // used.
    app.parse(argc, argv);
  } catch (const CLI::ArgumentMismatch& error) {
    throw UsageError(Reworded(error));
  } catch (const CLI::ParseError& error) {
    throw UsageError(error.what());
  }

  const std::vector<CLI::App*> chosen = app.get_subcommands();
  CLI::App* subcommand = chosen.empty() ? nullptr : chosen.front();
  // The words the top level could not place: those ahead of the subcommand, or the whole line when
  // there is none.
  const std::vector<std::string> before = app.remaining();
  std::vector<std::string> strays = before;
  if (subcommand) {
    const std::vector<std::string> after = subcommand->remaining();
    strays.insert(strays.end(), after.begin(), after.end());
  }
  // Both lists are searched before help is looked at, so "chat --help --bogus" is an error. A
  // known option in the wrong place passes here and is dealt with further down.
  for (const std::string& word : strays) {
    if (LooksLikeOption(word) && !IsKnown(OptionName(word))) {
      throw UsageError("unknown option " + OptionName(word));
    }
  }
  // The help subcommand is left out because it has none of the table's options, and CLI11 throws
  // when asked to count an option it does not have. AppliesTo guards the count below for the same
  // reason.
  const bool isCommand = subcommand && subcommand != helpCommand;
  if (isCommand) {
    for (const OptionSpec& spec : kOptions) {
      // A repeated flag is let through: it means the same as one.
      if (spec.value && AppliesTo(spec, subcommand->get_name()) &&
          subcommand->count(spec.name) > 1) {
        throw UsageError(std::string(spec.name) + " given twice");
      }
    }
  }
  // Help asked for at the top, or by the help subcommand, gives the overview. Arguments then goes
  // back with command empty.
  if (help->count() || subcommand == helpCommand) {
    arguments.help = kUsage;
    return arguments;
  }
  // Returns before the misplaced options are checked, so "status --help --plain" still prints the
  // help of status.
  if (isCommand && subcommand->count("--help")) {
    arguments.help = subcommand->help("vlm-client");
    return arguments;
  }
  if (!subcommand) {
    // A first word that is not an option was meant as a subcommand: "vlm-client foo --plain"
    // reports foo.
    if (!before.empty() && before.front() != "--" && !LooksLikeOption(before.front())) {
      throw UsageError("unknown subcommand " + before.front());
    }
    // Also true for an empty list, so a bare "vlm-client" lands here. "--timeout 5" does not, as
    // neither word is a flag; it falls through to "the subcommand must come first".
    if (std::all_of(before.begin(), before.end(), IsFlag)) {
      throw UsageError("no subcommand given");
    }
  }
  // The first test covers a null subcommand, so the lines below can use it freely. In the second,
  // words left at the top guarantee that argv[1] exists: "--plain chat HOST" leaves "--plain"
  // there, and argv[1] is not "chat".
  if (!subcommand || (!before.empty() && argv[1] != subcommand->get_name())) {
    throw UsageError("the subcommand must come first");
  }
  // CLI11 hands the words after a -- that follows the first HOST[:PORT] back to the top.
  if (!before.empty()) throw UsageError("-- must come before the first HOST[:PORT]");
  // Unknown options were refused above, so an option still left over belongs to another
  // subcommand.
  for (const std::string& word : subcommand->remaining()) {
    if (LooksLikeOption(word)) {
      throw UsageError(OptionName(word) + " does not apply to " + subcommand->get_name());
    }
  }

  arguments.command = subcommand->get_name();
  // Stores only what was given. Later code relies on this: values.count tells an option given with
  // an empty text from one left out.
  for (const OptionSpec& spec : kOptions) {
    if (!AppliesTo(spec, arguments.command) || !subcommand->count(spec.name)) continue;
    if (spec.value) {
      // The check for repeats above leaves exactly one result here.
      arguments.values[spec.name] = subcommand->get_option(spec.name)->results().front();
    } else {
      arguments.flags.insert(spec.name);
    }
  }
  return arguments;
}

// Accepts plain digits only, so signs, spaces and decimals are refused. Twelve digits at most keep
// stoll from overflowing; a longer number is reported as no number rather than as out of range.
// Both low and high are allowed values.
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

// The fallback stands in only for an option that was left out; one given as empty text comes back
// empty.
std::string Value(const Arguments& arguments, const std::string& option,
                  const std::string& fallback) {
  const auto found = arguments.values.find(option);
  return found == arguments.values.end() ? fallback : found->second;
}

// Turns the parser's std::invalid_argument into UsageError, so that a malformed address ends with
// exit status 2 instead of 1.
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

// With nameRequired the name must come from the command line or from defaultName. An empty
// defaultName without nameRequired makes the name optional, which is how send calls this.
// Everything is checked before any connection is made.
SessionOptions ReadSessionOptions(const Arguments& arguments, bool nameRequired,
                                  const std::string& defaultName) {
  SessionOptions options;
  options.target = OneTarget(arguments);
  options.timeout = milliseconds(ParseNumber("--timeout", Value(arguments, "--timeout", "5000"), 1,
                                             600000));
  options.rate = static_cast<double>(ParseNumber(
      "--rate", Value(arguments, "--rate", std::to_string(protocol::kDefaultReceiveLimit1)), 0,
      1000000000));
  // The range is that of std::uint16_t, so the cast loses nothing.
  options.version = static_cast<std::uint16_t>(ParseNumber(
      "--client-version",
      Value(arguments, "--client-version", std::to_string(protocol::kClientVersion)), 0, 65535));
  options.plain = arguments.flags.count("--plain") != 0;
  options.verbose = arguments.flags.count("--verbose") != 0;
  options.keyFile = Value(arguments, "--key");

  std::string name = Value(arguments, "--name", defaultName);
  // Catches both a missing --name and an empty one, as long as defaultName is empty.
  if (nameRequired && name.empty()) {
    throw UsageError(arguments.command + " needs --name NAME");
  }
  // The length is checked only when the option was given; otherwise the empty text of an absent
  // option would be refused. The same holds for --trip and --text below.
  if (arguments.values.count("--name") &&
      !protocol::FieldLengthAccepted(name, protocol::kMaxNameBytes)) {
    throw UsageError("--name must be 1 to 32 bytes");
  }
  const std::string trip = Value(arguments, "--trip");
  if (arguments.values.count("--trip") &&
      !protocol::FieldLengthAccepted(trip, protocol::kMaxTripSourceBytes)) {
    throw UsageError("--trip must be 1 to 64 bytes");
  }
  const std::string text = Value(arguments, "--text");
  if (arguments.values.count("--text") &&
      !protocol::FieldLengthAccepted(text, protocol::kMaxUserTextBytes)) {
    throw UsageError("--text must be 1 to 64 bytes");
  }
  // Only non-empty fields go in. When send gets none of the three, the profile stays empty and
  // SendConfirmed queues no Join.
  if (!name.empty()) options.profile.Name(name);
  if (!trip.empty()) options.profile.Trip(trip);
  if (!text.empty()) options.profile.UserText(text);
  return options;
}

}  // namespace vlm::cli
