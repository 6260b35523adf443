// vlm-client: status, chat, watch and send against a running server.
#include <exception>
#include <iostream>
#include <string>

#include "client/errors.hpp"
#include "client/interrupt_signal.hpp"
#include "tools/vlm-client/options.hpp"
#include "tools/vlm-client/output.hpp"
#include "tools/vlm-client/subcommands.hpp"

namespace vlm::cli {
namespace {

// Each Run function returns its own status for outcomes it settles itself; what it throws is
// turned into a status here. UsageError and Unreachable derive from std::runtime_error, so their
// handlers must stand before the one for std::exception, or they would end as kExitFailure.
int Main(int argc, char** argv) {
  Arguments arguments;
  try {
    arguments = ParseArguments(argc, argv);
    // Must come before the dispatch: a request for help leaves command empty.
    if (!arguments.help.empty()) {
      std::cout << arguments.help;
      return kExitOk;
    }
    if (arguments.command == "status") return RunStatus(arguments);
    if (arguments.command == "chat") return RunChat(arguments);
    if (arguments.command == "watch") return RunWatch(arguments);
    if (arguments.command == "send") return RunSend(arguments);
    // ParseArguments has already refused unknown names, so this is reached only when kSubcommands
    // has a row without a branch above.
    throw UsageError("unknown subcommand " + arguments.command);
  } catch (const UsageError& error) {
    Note("error: " + std::string(error.what()));
    std::cerr << "Try 'vlm-client --help'.\n";
    return kExitUsage;
  } catch (const client::ServerFull& error) {
    Note(error.what());
    return kExitServerFull;
  } catch (const client::ErrorNoticeReceived& error) {
    Note(error.what());
    return kExitErrorNotice;
  } catch (const client::Interrupted& error) {
    Note(std::string(error.what()) + "; nothing more was sent");
    // SIGINT is 2, so it gives 128 + 2 = 130.
    return kExitSignalBase + client::InterruptSignal::Received();
  } catch (const client::ConnectionClosed& error) {
    Note(error.what());
    return kExitClosed;
  } catch (const Unreachable& error) {
    Note(error.what());
    return kExitUnreachable;
  } catch (const std::exception& error) {
    Note(error.what());
    return kExitFailure;
  }
}

}  // namespace
}  // namespace vlm::cli

int main(int argc, char** argv) {
  // Comes first, so that Received() can report a signal from the start of parsing on.
  vlm::client::InterruptSignal::Install();
  return vlm::cli::Main(argc, argv);
}
