// What each command line asks the server to do, without starting it.
#include "server/command_line.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace vlm::server {

namespace {

using Action = CommandLine::Action;

// Runs ParseCommandLine over a table of argument lists and compares the action, the work
// directory, the pid file and pieces of the text in the result. Nothing is started; the parser
// only reports what was asked. The one thing needed on disk is this temporary directory, which
// lives as long as the test program because the parser rejects a work directory that does not
// exist.
const test_support::TempDir kExistingDirectory;

struct ArgumentsCase {
  const char* name;
  std::vector<std::string> arguments;
  Action action;
  std::string workDirectory;
  std::vector<std::string> textHolds;  // pieces the printed text must contain
  // The default lets rows that expect no pid file leave the member out.
  std::string pidFile = "";
};

void PrintTo(const ArgumentsCase& c, std::ostream* os) { *os << c.name; }

class CommandLineParse : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(CommandLineParse, ActionDirectoryAndText) {
  const ArgumentsCase& c = GetParam();
  // The program name comes first, as in main. The pointers added below borrow from the case's
  // strings, which outlive the call.
  std::vector<const char*> argv{"vlm-server"};
  for (const std::string& argument : c.arguments) argv.push_back(argument.c_str());
  const CommandLine result = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(result.action, c.action) << result.text;
  EXPECT_EQ(result.workDirectory, c.workDirectory);
  EXPECT_EQ(result.pidFile, c.pidFile);
  for (const std::string& piece : c.textHolds) {
    EXPECT_NE(result.text.find(piece), std::string::npos) << piece << " not in:\n" << result.text;
  }
}

// Must stay below kExistingDirectory and above kCases: within one source file such objects are
// initialized from top to bottom.
const std::string kDir = kExistingDirectory.Path();
const char kUsage[] =
    "Usage: vlm-server [--version] [--help] [--check-config] [-C DIR] [--pid-file PATH]";

// Each usage error expects an empty work directory, even when a valid one was given, as in
// WorkDirectoryTwice. A bare -C is reported under its long name, --workdir. The pid file path
// comes back as typed: with -C it is not joined to the directory. A stray argument turns even
// --version and --help into an error.
const ArgumentsCase kCases[] = {
    {"NoArguments", {}, Action::kRun, "", {}},
    {"ShortWorkDirectory", {"-C", kDir}, Action::kRun, kDir, {}},
    {"LongWorkDirectory", {"--workdir", kDir}, Action::kRun, kDir, {}},
    {"LongWorkDirectoryWithEquals", {"--workdir=" + kDir}, Action::kRun, kDir, {}},
    {"Version", {"--version"}, Action::kPrintVersion, "", {"VLM Server 0.1.8\n"}},
    {"Help",
     {"--help"},
     Action::kPrintHelp,
     "",
     {"config.json", "log/", "-C,--workdir DIR", "SIGTERM", "VLM_SERVER_WITH_CLIENT",
      "Exit status"}},
    {"ShortHelp", {"-h"}, Action::kPrintHelp, "", {"config.json"}},
    {"CheckConfig", {"--check-config"}, Action::kCheckConfig, "", {}},
    {"PidFile", {"--pid-file", "run/vlm.pid"}, Action::kRun, "", {}, "run/vlm.pid"},
    {"PidFileInDirectory", {"-C", kDir, "--pid-file=vlm.pid"}, Action::kRun, kDir, {}, "vlm.pid"},
    {"PidFileWithoutValue", {"--pid-file"}, Action::kUsageError, "", {"--pid-file", kUsage}},
    {"CheckConfigInDirectory", {"--check-config", "-C", kDir}, Action::kCheckConfig, kDir, {}},
    {"CheckConfigWithStrayArgument", {"--check-config", "now"}, Action::kUsageError, "",
     {"now", kUsage}},
    {"UnknownOption", {"--port", "1"}, Action::kUsageError, "", {"--port", kUsage}},
    {"Positional", {"config.json"}, Action::kUsageError, "", {"config.json", kUsage}},
    {"WorkDirectoryWithoutValue", {"-C"}, Action::kUsageError, "", {"--workdir", kUsage}},
    {"MissingWorkDirectory", {"-C", kDir + "/absent"}, Action::kUsageError, "", {"absent", kUsage}},
    {"WorkDirectoryTwice", {"-C", kDir, "-C", kDir}, Action::kUsageError, "", {kUsage}},
    {"VersionWithStrayArgument", {"--version", "now"}, Action::kUsageError, "", {"now", kUsage}},
    {"HelpWithUnknownOption", {"--help", "--verbose"}, Action::kUsageError, "", {kUsage}},
};
INSTANTIATE_TEST_SUITE_P(Arguments, CommandLineParse, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// No newline here, while the text printed for --version ends in one.
TEST(CommandLineVersion, IsTheProjectVersion) { EXPECT_EQ(VersionText(), "VLM Server 0.1.8"); }

}  // namespace

}  // namespace vlm::server
