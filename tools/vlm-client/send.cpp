// send: one JSON object, and proof that the server handled it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/errors.hpp"
#include "client/json.hpp"
#include "protocol/commands.hpp"
#include "tools/vlm-client/login_session.hpp"
#include "tools/vlm-client/output.hpp"
#include "tools/vlm-client/subcommands.hpp"

namespace vlm::cli {

using std::chrono::milliseconds;

namespace {

const char* const kDropped =
    "it dropped it (over its receive limit, receive_limit_1: see --rate; or a text it could not "
    "read: its log says which)";

// The listed users that no one online holds. The server answers a request for a user's record
// only while the user is there, and always for our own, in order: whatever comes before our
// own record is everybody who is. Nullopt, with a note, when the answers do not come.
std::optional<std::vector<std::int32_t>> AbsentUsers(client::Connection& connection,
                                                     const SessionOptions& options,
                                                     std::int32_t ownId,
                                                     const std::vector<std::int32_t>& users) {
  for (const std::int32_t user : users) connection.Send(client::UserDataRequest(user, 0));
  connection.Send(client::UserDataRequest(ownId, 0));
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::vector<std::int32_t> present;
  for (;;) {
    const milliseconds left = std::chrono::duration_cast<milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const std::optional<protocol::Command> answer =
        connection.Receive(std::max(milliseconds(0), left));
    if (!answer) {
      Note("the server did not say within " + std::to_string(options.timeout.count()) +
           " ms who is online: " + kDropped);
      return std::nullopt;
    }
    if (answer->header() != protocol::kUserData) continue;
    const std::int32_t user = client::ParseUserData(*answer).userId;
    if (user == ownId) break;
    present.push_back(user);
  }
  std::vector<std::int32_t> absent;
  for (const std::int32_t user : users) {
    if (user != ownId && std::find(present.begin(), present.end(), user) == present.end()) {
      absent.push_back(user);
    }
  }
  return absent;
}

// Sends the message and proves that the server handled it, since a dropped command gets no
// answer: a public message comes back to its sender, and the server always answers a request
// for our own record. Commands are handled in order, so that answer comes after the delivery.
int SendConfirmed(client::Connection& connection, const SessionOptions& options,
                  std::int32_t ownId, const std::string& message, bool isPublic,
                  const std::vector<std::int32_t>& recipients) {
  if (!options.profile.Empty()) connection.Queue(client::Join(options.profile));
  // The server drops a private message to nobody without a word, so it is not sent at all.
  if (!recipients.empty()) {
    std::optional<std::vector<std::int32_t>> absent;
    try {
      absent = AbsentUsers(connection, options, ownId, recipients);
    } catch (const client::ConnectionClosed&) {
      Note("the server closed the connection before it said who is online");
      return kExitClosed;
    }
    if (!absent) {
      connection.Close(milliseconds(0));
      return kExitFailure;
    }
    if (!absent->empty()) {
      std::string ids;
      for (const std::int32_t id : *absent) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
      Note("nobody online has the user id " + ids + "; nothing sent");
      connection.Close(options.timeout);
      return kExitNoRecipient;
    }
  }
  const protocol::Command command = client::JsonMessage(message);
  const milliseconds wait = connection.QueueWait(command);
  if (wait > kLongestWait) {
    Note("not sent: a message of " + std::to_string(message.size()) + " bytes " +
         TooLong(wait, options.rate));
    connection.Close(milliseconds(0));
    return kExitTooLong;
  }
  connection.Send(command);
  connection.Send(client::UserDataRequest(ownId, 0));
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool delivered = false;
  for (;;) {
    std::optional<protocol::Command> answer;
    try {
      answer = connection.Receive(std::max(
          milliseconds(0), std::chrono::duration_cast<milliseconds>(
                               deadline - std::chrono::steady_clock::now())));
    } catch (const client::ConnectionClosed&) {
      Note("the server closed the connection before handling the message: banished for going "
           "over its receive limit (receive_limit_2), or it stopped");
      return kExitClosed;
    }
    if (answer && answer->header() == protocol::kJsonMessageDelivery &&
        client::ParseJsonMessageDelivery(*answer).senderId == ownId) {
      delivered = true;
    }
    if (answer && answer->header() == protocol::kUserData) break;
    // Other users' messages can keep arriving for ever; they do not extend the wait.
    if (!answer || std::chrono::steady_clock::now() >= deadline) {
      Note("the server did not confirm the message within " +
           std::to_string(options.timeout.count()) + " ms: " + kDropped);
      connection.Close(milliseconds(0));
      return kExitFailure;
    }
  }
  if (isPublic && !delivered) {
    Note(std::string("the server answered the request sent after the message but did not deliver "
                     "the message: ") + kDropped);
    connection.Close(milliseconds(0));
    return kExitFailure;
  }
  connection.Close(options.timeout);
  return kExitOk;
}

}  // namespace

int RunSend(const Arguments& arguments) {
  std::string message;
  bool isPublic = true;
  const SessionOptions options = ReadSessionOptions(arguments, false, "");
  if (!arguments.values.count("--json")) throw UsageError("send needs --json TEXT");
  client::JsonValue object;
  try {
    object = client::ParseJson(Value(arguments, "--json"));
  } catch (const client::JsonError& error) {
    throw UsageError(std::string("--json: ") + error.what());
  }
  if (!object.IsObject()) throw UsageError("--json must be one JSON object");
  std::vector<std::int32_t> listed;
  if (arguments.values.count("--to")) {
    std::vector<client::JsonValue> ids;
    std::stringstream list(Value(arguments, "--to"));
    for (std::string id; std::getline(list, id, ',');) {
      const auto number = ParseNumber("--to", id, 1, 0x7FFFFFFF);
      ids.push_back(client::JsonValue::Number(number));
      listed.push_back(static_cast<std::int32_t>(number));
    }
    if (ids.empty()) throw UsageError("--to needs at least one user id");
    object.Set("private", client::JsonValue::Array(ids));
  }
  // As the server reads "private": only a list or object with entries names recipients.
  const client::JsonValue* recipients = object.Find("private");
  isPublic = !recipients || (recipients->IsArray() && recipients->Items().empty()) ||
             (recipients->IsObject() && recipients->Members().empty()) ||
             (!recipients->IsArray() && !recipients->IsObject());
  message = object.SerializeBytes();

  LoggedIn session = Connect(options);
  client::Connection& connection = *session.connection;
  const std::int32_t ownId = session.login.userId;

  return SendConfirmed(connection, options, ownId, message, isPublic, listed);
}

}  // namespace vlm::cli
