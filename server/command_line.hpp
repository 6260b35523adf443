#pragma once
// The server's few arguments: --version, --help and the working directory (-C DIR); without any,
// it runs in the current directory.
#include <string>

namespace vlm::server {

struct CommandLine {
  enum class Action {
    kRun,           // start the server, in workDirectory when it is not empty
    kPrintVersion,  // print text on standard output and exit 0
    kPrintHelp,     // likewise
    kUsageError,    // print text on standard error and exit 2
  };

  Action action = Action::kRun;
  std::string workDirectory;
  std::string text;
};

// The version text --version prints, "VLM Server 0.1.8".
std::string VersionText();

CommandLine ParseCommandLine(int argc, const char* const argv[]);

}  // namespace vlm::server
