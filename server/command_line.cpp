/*
 * Turns the process arguments into a CommandLine value, leaving the caller to print, exit or start
 * the server. CLI11 writes flags into locals and the two paths straight into the result. After a
 * successful parse the flags are ranked to choose one action, and a parse error becomes a
 * usage-error result. The text constants supply the help and error output, so the behaviour they
 * promise has to be kept in step with the rest of the server by hand.
 */
#include "server/command_line.hpp"

#include <CLI/CLI.hpp>

#include "protocol/version.hpp"

namespace vlm::server {

namespace {

const char kDescription[] =
    "VLM Server: the server of an online multiplayer game. Game clients reach it over TCP and UDP\n"
    "on one port (39390 unless config.json names another), on every IPv4 address unless\n"
    "config.json's bind_address names another (\"::\" for both families).\n";

// Appended after the error message on a bad command line. It repeats the option list by hand, so a
// new option has to be added here as well as in ParseCommandLine.
const char kUsage[] =
    "Usage: vlm-server [--version] [--help] [--check-config] [-C DIR] [--pid-file PATH]\n"
    "Run 'vlm-server --help' for what the server does and reads.\n";

const char kFooter[] =
    "\nFiles (in the working directory, the current one unless -C names another):\n"
    "  config.json  the settings, read at start and on SIGHUP; every key is optional, anything\n"
    "               missing or unusable takes its default, and the log says which\n"
    "  log/         log_YYYY-MM-DDTHH_MM_SS.txt, one file per start; every line also goes to\n"
    "               standard output (config.json's log_directory names another directory,\n"
    "               or with \"\" none: standard output only)\n"
    "  PATH         with --pid-file PATH (or config.json's pid_file), the process id while the\n"
    "               server runs; removed when it stops\n"
    "\n"
    "Stopping: stand-alone, the server runs until SIGTERM or SIGINT (Ctrl-C on its console)\n"
    "stops it. When the shared-memory object VLM_SERVER_WITH_CLIENT exists at start, it stops\n"
    "within 4 seconds of the object's removal. SIGHUP does not stop it: it reopens its log\n"
    "file, so that a rotated file is let go and a new one made at the same path, and reads\n"
    "config.json again: the keys that can change live apply to the connections after it.\n"
    "\n"
    "Exit status: 0 once the server has stopped, 1 when an error ended the start or the run\n"
    "(the log says which), 2 for a bad command line. With --check-config: 0 when every setting\n"
    "in config.json is usable as written, 1 when something is not (the warnings say what).\n";

}  // namespace

// Has no newline at its end; the --version branch adds one for printing.
std::string VersionText() { return std::string("VLM Server ") + protocol::kServerVersion; }

CommandLine ParseCommandLine(int argc, const char* const argv[]) {
  CLI::App app(kDescription, "vlm-server");
  app.footer(kFooter);
  // Plain flags rather than CLI11's own help and version flags, which end the parse at once:
  // this way a stray argument beside them is a usage error too.
  app.set_help_flag();
  // CLI11 keeps references to these variables and fills them during app.parse, so they must stay
  // in scope until then. A flag that is not given stays false.
  bool help = false;
  bool version = false;
  app.add_flag("-h,--help", help, "Print this help and exit");
  app.add_flag("--version", version, "Print the version and exit");
  bool checkConfig = false;
  app.add_flag("--check-config", checkConfig,
               "Read config.json, print its warnings and the settings it gives, and exit (0: "
               "every setting usable, 1: not); binds nothing, writes no log");
  CommandLine result;
  // The directory is checked during the parse, so "-C missing" ends as kUsageError before anything
  // tries to use it. The empty validator description keeps the check's own wording out of the help
  // text.
  app.add_option("-C,--workdir", result.workDirectory,
                 "Run in DIR: read DIR/config.json and write DIR/log/")
      ->check(CLI::Validator(CLI::ExistingDirectory).description(""))
      ->type_name("DIR");
  // No existence check here, since the file is normally absent until the server writes it.
  app.add_option("--pid-file", result.pidFile,
                 "Write the process id to PATH (relative to DIR) while the server runs, for a "
                 "supervisor or logrotate; wins over config.json's pid_file")
      ->type_name("PATH");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    result.action = CommandLine::Action::kUsageError;
    // Options may already have been stored when the error is raised, as with "-C logs stray", so
    // both paths are emptied and the result carries only the action and its text.
    result.workDirectory.clear();
    result.pidFile.clear();
    result.text = std::string("vlm-server: ") + error.what() + "\n" + kUsage;
    return result;
  }
  // Help wins over version, and version over the check: "--check-config --version" only prints the
  // version. With none of them the action keeps its default, kRun.
  if (help) {
    result.action = CommandLine::Action::kPrintHelp;
    result.text = app.help();
  } else if (version) {
    result.action = CommandLine::Action::kPrintVersion;
    result.text = VersionText() + "\n";
  } else if (checkConfig) {
    result.action = CommandLine::Action::kCheckConfig;
  }
  return result;
}

}  // namespace vlm::server
