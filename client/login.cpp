/*
 * Runs the login as a fixed run of sends and waits: LogIn sends one message, then calls Await for
 * the one code that may follow. Await puts unrelated commands aside in the caller's result and
 * turns a refusal, an error notice, silence or a closed connection into an exception, so LogIn
 * reads straight down. One Pending is shared by all the waits, which makes its byte bound cover
 * the whole exchange and not a single step.
 */
#include "client/login.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>

#include "client/commands.hpp"
#include "client/errors.hpp"
#include "protocol/commands.hpp"

namespace vlm::client {
namespace {

using Clock = std::chrono::steady_clock;

// The commands of other codes that arrive during the exchange, for the caller, and what they
// take in memory.
struct Pending {
  std::vector<protocol::Command>& commands;
  std::size_t bytes = 0;
};

// The next command with one of the codes; commands of other codes are kept in pending, up to
// kMaxPendingBytes. ConnectionRefused and ErrorNotice end the exchange wherever they arrive.
protocol::Command Await(Connection& connection, std::chrono::milliseconds timeout,
                        std::initializer_list<std::int32_t> codes, const std::string& step,
                        Pending& pending) {
  // The deadline is fixed before the loop, so a stream of unrelated commands cannot stretch the
  // wait: with a timeout of 10000 ms and one such command after 4000 ms, the next Receive gets
  // about 6000 ms.
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    // Held at 0 or more, since the deadline may pass while a command is put aside.
    const auto left = std::max(std::chrono::milliseconds(0),
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - Clock::now()));
    std::optional<protocol::Command> command;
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
    if (code == protocol::kConnectionRefused) {
      throw ServerFull("the server is full (ConnectionRefused)");
    }
    if (code == protocol::kErrorNotice) {
      const std::int32_t error = ParseErrorNotice(*command);
      throw ErrorNoticeReceived(
          error == protocol::kErrorUnsupportedVersion
              ? "the server does not support this client version (ErrorNotice 1)"
              : "the server answered with ErrorNotice " + std::to_string(error),
          error);
    }
    // The record is counted besides its body, so that a flood of commands with empty bodies still
    // reaches the bound.
    pending.bytes += sizeof(protocol::Command) + command->body().size();
    if (pending.bytes > kMaxPendingBytes) {
      throw ProtocolError("the server sent over " + std::to_string(kMaxPendingBytes >> 20) +
                          " MiB of commands outside the login exchange " + step);
    }
    pending.commands.push_back(std::move(*command));
  }
}

}  // namespace

LoginResult LogIn(Connection& connection, const ClientKey& key, const LoginOptions& options) {
  LoginResult result;
  Pending pending{result.pending};
  Await(connection, options.timeout, {protocol::kConnectionAccepted}, "before admitting us",
        pending);

  const std::string publicKey = key.PublicKeyDer();
  connection.Send(Login(publicKey, options.version, options.udpPort));
  // LoginRejected is the answer that lets the exchange go on here; Register then offers the same
  // public key.
  Await(connection, options.timeout, {protocol::kLoginRejected}, "after Login", pending);

  connection.Send(Register(publicKey));
  const LoginAcceptedPayload accepted = ParseLoginAccepted(
      Await(connection, options.timeout, {protocol::kLoginAccepted}, "after Register", pending));
  try {
    result.keyMaterial = key.OpenKeyMaterial(accepted.sealed);
  } catch (const std::runtime_error& error) {
    throw ProtocolError(std::string("LoginAccepted: ") + error.what());
  }
  result.userId = accepted.userId;
  // Set before StartEncryption is sent, because from EncryptionStarted on the server's commands
  // arrive encrypted.
  connection.SetSessionKey(result.keyMaterial.key, result.keyMaterial.iv);
  // Without StartEncryption our own frames stay in clear too, whatever encryptOutgoing says.
  connection.SetEncryptOutgoing(options.startEncryption && options.encryptOutgoing);

  if (options.startEncryption) {
    connection.Send(StartEncryption());
    result.stage = ParseStageInfo(Await(connection, options.timeout, {protocol::kStageInfo},
                                        "after StartEncryption", pending));
    Await(connection, options.timeout, {protocol::kEncryptionStarted}, "after StageInfo", pending);
  }
  return result;
}

}  // namespace vlm::client
