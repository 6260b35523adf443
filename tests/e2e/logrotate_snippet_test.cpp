// The logrotate snippet's postrotate script against the real program: it finds the server
// through systemd when the service runs under it, and through the pid file otherwise, and
// either way the server reopens its log.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "tests/support/free_port.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tools/process.hpp"

namespace vlm::e2e {
namespace {

using namespace std::chrono_literals;

// The lines between "postrotate" and "endscript", with the package's directories (the working
// directory and the one for the process id file) replaced by directory.
std::string PostrotateScript(const std::string& directory) {
  std::ifstream in(VLM_SOURCE_DIR "/packaging/vlm-server.logrotate");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t begin = text.find('\n', text.find("postrotate")) + 1;
  std::string script = text.substr(begin, text.find("endscript") - begin);
  for (const std::string packageDir : {"/var/lib/vlm-server", "/run/vlm-server"}) {
    for (std::size_t at = script.find(packageDir); at != std::string::npos;
         at = script.find(packageDir, at)) {
      script.replace(at, packageDir.size(), directory);
      at += directory.size();
    }
  }
  return script;
}

enum class Systemd { kAbsent, kServiceNotRunning, kServiceRunning };

struct SnippetCase {
  const char* name;
  Systemd systemd;
  bool pidFile;
};

void PrintTo(const SnippetCase& c, std::ostream* os) { *os << c.name; }

class ProcessLogrotateSnippet : public ::testing::TestWithParam<SnippetCase> {};

TEST_P(ProcessLogrotateSnippet, PostrotateMakesTheServerReopenItsLog) {
  const SnippetCase& c = GetParam();
  const std::uint16_t port = test_support::FreePort();
  test_support::ServerProcess server(
      "{\"port\": " + std::to_string(port) +
      (c.pidFile ? ", \"pid_file\": \"vlm-server.pid\"" : "") + "}");
  ASSERT_TRUE(server.WaitReady(port, 15s)) << "the server did not come up";
  ASSERT_TRUE(server.WaitLogged("INFO: Settings:", 5s));

  // The script's commands: cat, and systemctl as the case has it.
  const test_support::TempDir bin;
  ::symlink("/bin/cat", bin.File("cat").c_str());
  if (c.systemd != Systemd::kAbsent) {
    const std::string mainPid =
        c.systemd == Systemd::kServiceRunning ? std::to_string(server.Pid()) : "0";
    bin.Write("systemctl", "#!/bin/sh\necho " + mainPid + "\n");
    ::chmod(bin.File("systemctl").c_str(), 0755);
  }
  std::string directory = server.File("");
  directory.pop_back();
  const std::string script = "PATH=" + bin.Path() + "\n" + PostrotateScript(directory);
  testing_support::Process shell("/bin/sh", {"-c", script}, bin.Path(), "-");
  EXPECT_EQ(shell.Wait(10s), 0) << shell.Output();
  EXPECT_TRUE(server.WaitLogged("INFO: SIGHUP: reopened the log file", 5s))
      << "the script signalled nothing: " << shell.Output();
}

const SnippetCase kSnippetCases[] = {
    {"SystemdRunsTheService", Systemd::kServiceRunning, false},
    {"SystemdWithoutTheService", Systemd::kServiceNotRunning, true},
    {"NoSystemd", Systemd::kAbsent, true},
};
INSTANTIATE_TEST_SUITE_P(Supervisors, ProcessLogrotateSnippet, ::testing::ValuesIn(kSnippetCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlm::e2e
