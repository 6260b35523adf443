// The entry routine: configuration, banner, then the server key, the account store, the server
// and the command handler under one error guard, torn down in reverse. Always exits with 0.
#include <exception>
#include <memory>

#include "account/account.hpp"
#include "config/config.hpp"
#include "crypto/encrypter.hpp"
#include "logging/logger.hpp"
#include "network/command.hpp"
#include "network/server.hpp"
#include "server/command_dispatcher.hpp"
#include "server/run_modes.hpp"

int main() {
  const Config config = Config::Load("config.json");
  // The first line, so the logger exists before any second thread does.
  LogInfo("%s", "Velmora Server 0.1.8 Build 20 ");
  try {
    Encrypter encrypter;
    Account account;
    network::Server server(config);
    auto handler = std::make_shared<network::CommandHandler>(
        CommandDispatcher(server, account, encrypter, config));
    if (ClientPresent(kWithClientObjectName)) {
      StartClientWatchdog(server);
    } else {
      LogInfo("Stand-alone Mode");
    }
    server.Start(handler);
    handler.reset();
  } catch (const std::exception& error) {
    LogError(error.what());
    LogInfo("Stop Server");
  }
  return 0;
}
