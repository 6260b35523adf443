#include "client/login.hpp"

#include <algorithm>
#include <initializer_list>

#include "client/commands.hpp"
#include "client/errors.hpp"
#include "protocol/commands.hpp"

namespace client {
namespace {

using Clock = std::chrono::steady_clock;

// The next command with one of the codes; commands of other codes are kept for the caller.
// ConnectionRefused and ErrorNotice end the exchange wherever they arrive.
network::Command Await(Connection& connection, std::chrono::milliseconds timeout,
                       std::initializer_list<std::int32_t> codes, const std::string& step,
                       std::vector<network::Command>& pending) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::max(std::chrono::milliseconds(0),
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - Clock::now()));
    std::optional<network::Command> command;
    try {
      command = connection.Receive(left);
    } catch (const ConnectionClosed&) {
      throw ConnectionClosed("the server closed the connection " + step);
    }
    if (!command) {
      throw Timeout("no answer from the server " + step + " within " +
                    std::to_string(timeout.count()) + " ms");
    }
    const std::int32_t code = command->header();
    if (std::find(codes.begin(), codes.end(), code) != codes.end()) {
      return *command;
    }
    if (code == network::kConnectionRefused) {
      throw ServerFull("the server is full (ConnectionRefused)");
    }
    if (code == network::kErrorNotice) {
      const std::int32_t error = ParseErrorNotice(*command);
      throw ErrorNoticeReceived(
          error == network::kErrorUnsupportedVersion
              ? "the server does not support this client version (ErrorNotice 1)"
              : "the server answered with ErrorNotice " + std::to_string(error),
          error);
    }
    pending.push_back(*command);
  }
}

}  // namespace

LoginResult LogIn(Connection& connection, const ClientKey& key, const LoginOptions& options) {
  LoginResult result;
  Await(connection, options.timeout, {network::kConnectionAccepted}, "before admitting us",
        result.pending);

  const std::string publicKey = key.PublicKeyDer();
  connection.Send(Login(publicKey, options.version, options.udpPort));
  Await(connection, options.timeout, {network::kLoginRejected}, "after Login", result.pending);

  connection.Send(Register(publicKey));
  const LoginAcceptedPayload accepted = ParseLoginAccepted(
      Await(connection, options.timeout, {network::kLoginAccepted}, "after Register",
            result.pending));
  try {
    result.keyMaterial = key.OpenKeyMaterial(accepted.sealed);
  } catch (const std::runtime_error& error) {
    throw ProtocolError(std::string("LoginAccepted: ") + error.what());
  }
  result.userId = accepted.userId;
  connection.SetSessionKey(result.keyMaterial.key, result.keyMaterial.iv);
  connection.SetEncryptOutgoing(options.startEncryption && options.encryptOutgoing);

  if (options.startEncryption) {
    connection.Send(StartEncryption());
    result.stage = ParseStageInfo(Await(connection, options.timeout, {network::kStageInfo},
                                        "after StartEncryption", result.pending));
    Await(connection, options.timeout, {network::kEncryptionStarted}, "after StageInfo",
          result.pending);
  }
  return result;
}

}  // namespace client
