// The entry routine: configuration, banner, then the server key, the account store, the server
// and the command handler under one error guard, torn down in reverse. Exits with 0 after a stop
// (the client watchdog, SIGTERM or SIGINT) and with 1 when an error ended the run.
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include "account/account.hpp"
#include "config/config.hpp"
#include "crypto/encrypter.hpp"
#include "crypto/session_cipher.hpp"
#include "logging/logger.hpp"
#include "network/command.hpp"
#include "network/server.hpp"
#include "server/command_dispatcher.hpp"
#include "server/run_modes.hpp"

namespace {

// One core stays with the event loop: as many signers as the process may use cores, less one,
// and at least one.
unsigned SignerThreads() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int usable = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return static_cast<unsigned>(std::max(1, usable - 1));
}

}  // namespace

int main() {
  // The console is only an echo of the log file: a console that went away (standard output a
  // pipe whose reader has gone) must not end the server. Sockets never raise this signal.
  std::signal(SIGPIPE, SIG_IGN);
  // A termination signal during start-up (making the server key takes a while) waits until the
  // event loop can take it below, so that such a stop is as clean as a later one.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const Config config = Config::Load("config.json");
  // The first line, so the logger exists before any second thread does.
  LogInfo("%s", "Velmora Server 0.1.8 Build 20 ");
  try {
    Encrypter encrypter;
    Account account;
    network::Server server(config);
    // Register's sealing and signing, off the event loop; declared after the server and the
    // key, so it is joined before either goes.
    boost::asio::thread_pool signers(SignerThreads());
    boost::asio::post(signers, [] { SessionCipher::PrepareFallbackKey(); });
    auto handler = std::make_shared<network::CommandHandler>(
        CommandDispatcher(server, account, encrypter, config, SystemSeconds, &signers));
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
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    // Declared after the server, so it is disarmed before the server is destroyed.
    std::optional<ClientWatchdog> watchdog;
    if (ClientPresent(kWithClientObjectName)) {
      watchdog.emplace([&server] { server.Stop(); });
    } else {
      LogInfo("Stand-alone Mode");
    }
    server.Start(handler);
    handler.reset();
  } catch (const std::exception& error) {
    LogError(error.what());
    LogInfo("Stop Server");
    Logger::Instance().Flush();
    // A service manager or a script must see that the server did not run as it should.
    return 1;
  }
  Logger::Instance().Flush();
  return 0;
}
