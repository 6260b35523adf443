// The entry routine: configuration, banner, then the server key, the account store, the server
// and the command handler under one error guard, torn down in reverse. Exits with 0 after a stop
// (the client watchdog, SIGTERM or SIGINT), with 1 when an error ended the run and with 2 on a
// bad command line. SIGHUP reopens the log file and reads config.json again; the run goes on.
// --check-config only reads config.json: 0 when every setting was usable, 1 otherwise.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "account/account.hpp"
#include "config/config.hpp"
#include "crypto/signer.hpp"
#include "crypto/session_cipher.hpp"
#include "logging/logger.hpp"
#include "network/server.hpp"
#include "protocol/command.hpp"
#include "protocol/version.hpp"
#include "server/agones_sdk.hpp"
#include "server/command_dispatcher.hpp"
#include "server/command_line.hpp"
#include "server/config_reload.hpp"
#include "server/memory_budget.hpp"
#include "server/metrics.hpp"
#include "server/pid_file.hpp"
#include "server/run_modes.hpp"
#include "server/service_notify.hpp"
#include "server/signer_pool.hpp"
#include "server/startup_report.hpp"

namespace vlm::server {

namespace {

// logrotate has moved the log file away: the lines go to a new file at the same path. Then
// config.json is read again (reload), its lines in the new file.
void HandleHangups(boost::asio::signal_set& hangups, const std::function<void()>& reload) {
  hangups.async_wait([&hangups, &reload](const boost::system::error_code& error, int) {
    if (error) return;
    if (logging::Logger::Instance().FilePath().empty()) {
      logging::LogInfo("SIGHUP: no log file to reopen; lines go to the console only");
    } else if (logging::Logger::Instance().Reopen()) {
      logging::LogInfo("SIGHUP: reopened the log file");
    } else {
      logging::LogError("SIGHUP: cannot reopen the log file %s; lines go to the console only",
                        logging::Logger::Instance().FilePath());
    }
    reload();
    HandleHangups(hangups, reload);
  });
}

// A service manager that cannot be told is no reason to stop serving; the warning explains why
// the manager may give up on the start.
void TellServiceManager(const std::string& state) {
  try {
    NotifyServiceManager(state);
  } catch (const std::exception& error) {
    logging::LogWarning(std::string("Cannot notify the service manager: ") + error.what());
  }
}

}  // namespace

}  // namespace vlm::server

int main(int argc, char* argv[]) {
  using namespace vlm::server;
  const CommandLine commandLine = ParseCommandLine(argc, argv);
  switch (commandLine.action) {
    case CommandLine::Action::kPrintVersion:
    case CommandLine::Action::kPrintHelp:
      std::cout << commandLine.text << std::flush;
      return 0;
    case CommandLine::Action::kUsageError:
      std::cerr << commandLine.text << std::flush;
      return 2;
    case CommandLine::Action::kRun:
    case CommandLine::Action::kCheckConfig:
      break;
  }
  // Before the configuration and the logger, which both work relative to it.
  if (!commandLine.workDirectory.empty() && ::chdir(commandLine.workDirectory.c_str()) != 0) {
    std::cerr << "vlm-server: cannot enter " << commandLine.workDirectory << ": "
              << std::strerror(errno) << "\n";
    return 2;
  }
  if (commandLine.action == CommandLine::Action::kCheckConfig) {
    // Nothing is logged: a check must not leave a log file behind, nor bind anything.
    vlm::config::ConfigReport report;
    const vlm::config::Config config = vlm::config::Config::Load("config.json", &report);
    std::cout << ConfigCheckText(report, config) << std::flush;
    return report.warnings.empty() ? 0 : 1;
  }
  // The console is only an echo of the log file: a console that went away (standard output a
  // pipe whose reader has gone) must not end the server. Sockets never raise this signal.
  std::signal(SIGPIPE, SIG_IGN);
  // A termination signal during start-up (making the server key takes a while) waits until the
  // event loop can take it below, so that such a stop is as clean as a later one; a SIGHUP
  // waits too, instead of ending the process by its default action.
  sigset_t loopSignals;
  sigemptyset(&loopSignals);
  sigaddset(&loopSignals, SIGINT);
  sigaddset(&loopSignals, SIGTERM);
  sigaddset(&loopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &loopSignals, nullptr);
  vlm::config::ConfigReport configReport;
  const vlm::config::Config config = vlm::config::Config::Load("config.json", &configReport);
  vlm::logging::Logger::UseDirectory(config.LogDirectory());
  // The first line, so the logger exists before any second thread does.
  vlm::logging::LogInfo("%s", vlm::protocol::kServerBanner);
  bool reported = false;
  try {
    // First in, so last out: the file stands for the whole run, and goes also when the start
    // fails.
    const std::string pidPath =
        commandLine.pidFile.empty() ? config.PidFile() : commandLine.pidFile;
    const PidFile pidFile(pidPath);
    if (!pidPath.empty()) vlm::logging::LogInfo("Wrote the pid file %s", pidPath);
    vlm::crypto::Signer signer;
    vlm::account::Account account;
    vlm::network::Server server(config);
    // Both only read what the server counts and reach the sidecar from its loop, so they go
    // before the server does.
    std::optional<Metrics> metrics;
    if (!config.MetricsAddress().empty()) {
      metrics.emplace(server, config.MetricsAddress());
    }
    std::optional<AgonesSdk> agones;
    if (const std::optional<std::uint16_t> sidecarPort = AgonesSdk::PortFromEnvironment()) {
      agones.emplace(server.IoContext(), *sidecarPort);
      agones->Start(config.Capacity());
    }
    // Register's sealing and signing, off the event loop; declared after the server and the
    // key, so it is joined before either goes.
    SignerPool signers(SignerPool::ForUsableCores());
    boost::asio::post(signers.Pool(), [] { vlm::crypto::SessionCipher::PrepareFallbackKey(); });
    CommandDispatcher dispatcher(server, account, signer, vlm::logging::SystemSeconds,
                                 &signers.Queue());
    if (agones) {
      dispatcher.SetPlayerListener([&agones](std::int32_t userId, bool connected) {
        if (connected) {
          agones->PlayerConnect(userId);
        } else {
          agones->PlayerDisconnect(userId);
        }
      });
    }
    auto handler = std::make_shared<vlm::protocol::CommandHandler>(std::move(dispatcher));
    // A termination signal stops the event loop like the watchdog does, so the teardown below
    // runs and the log is complete. The first one restores the signals' default actions: a
    // second signal during the teardown ends the process at once.
    boost::asio::signal_set signals(server.IoContext(), SIGINT, SIGTERM);
    signals.async_wait([&server, &signals](const boost::system::error_code& error, int number) {
      if (error) return;
      boost::system::error_code ignored;
      signals.clear(ignored);
      server.Stop(number == SIGINT ? "SIGINT" : "SIGTERM");
    });
    const std::function<void()> reload = [&server, &agones] {
      const std::int32_t capacity = server.Configuration().Capacity();
      ReloadConfiguration(server, "config.json");
      if (agones && server.Configuration().Capacity() != capacity) {
        agones->SetPlayerCapacity(server.Configuration().Capacity());
      }
    };
    boost::asio::signal_set hangups(server.IoContext(), SIGHUP);
    HandleHangups(hangups, reload);
    pthread_sigmask(SIG_UNBLOCK, &loopSignals, nullptr);
    // Declared after the server, so it is disarmed before the server is destroyed.
    std::optional<ClientWatchdog> watchdog;
    if (ClientPresent(kWithClientObjectName)) {
      watchdog.emplace([&server] { server.Stop(); });
    } else {
      if (const std::optional<uid_t> owner = ClientObjectOwner(kWithClientObjectName)) {
        vlm::logging::LogWarning("The shared-memory object " + kWithClientObjectName +
                                 " belongs to user " + std::to_string(*owner) +
                                 ", not to this server's user " + std::to_string(::geteuid()) +
                                 "; it is ignored");
      }
      vlm::logging::LogInfo("Stand-alone Mode");
    }
    LogStartupReport(configReport, config, server.Port(),
                     server.UdpSocket().local_endpoint().port());
    WarnIfOverMemoryLimit(config);
    reported = true;
    // Every socket is bound by now: the game port's TCP and UDP, the metrics endpoint.
    TellServiceManager("READY=1\nMAINPID=" + std::to_string(::getpid()) +
                       "\nSTATUS=Serving on port " + std::to_string(server.Port()));
    server.Start(handler);
    TellServiceManager("STOPPING=1");
    handler.reset();
    // Start returns only after Stop: the watchdog, or a signal, ended the run.
    if (agones) agones->Shutdown();
  } catch (const std::exception& error) {
    vlm::logging::LogError(error.what());
    if (!reported) LogConfigWarnings(configReport);
    vlm::logging::LogInfo("Stop Server");
    vlm::logging::Logger::Instance().Flush();
    // A service manager or a script must see that the server did not run as it should.
    return 1;
  }
  vlm::logging::Logger::Instance().Flush();
  return 0;
}
