#pragma once
// The server's few arguments: --version, --help, --check-config, the working directory (-C DIR)
// and a pid file (--pid-file PATH); without any, it runs in the current directory.
#include <string>

namespace vlm::server {

struct CommandLine {
  enum class Action {
    kRun,           // start the server, in workDirectory when it is not empty
    kPrintVersion,  // print text on standard output and exit 0
    kPrintHelp,     // likewise
    kCheckConfig,   // read config.json in workDirectory (when not empty), say what it holds, exit
    kUsageError,    // print text on standard error and exit 2
  };

  Action action = Action::kRun;
  std::string workDirectory;
  // --pid-file PATH, empty when not given; it wins over config.json's pid_file.
  std::string pidFile;
  std::string text;
};

// The version text --version prints, "VLM Server 0.1.8".
std::string VersionText();

CommandLine ParseCommandLine(int argc, const char* const argv[]);

}  // namespace vlm::server
