// chat: lines from standard input to the server, what arrives as readable lines.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/event_loop.hpp"
#include "client/host_port.hpp"
#include "client/interrupt_signal.hpp"
#include "client/json.hpp"
#include "client/text.hpp"
#include "protocol/fields.hpp"
#include "tools/vlm-client/login_session.hpp"
#include "tools/vlm-client/output.hpp"
#include "tools/vlm-client/subcommands.hpp"

namespace vlm::cli {
namespace {

using std::chrono::milliseconds;

class Chat : public client::EventLoop {
 public:
  Chat(client::Connection& connection, std::int32_t ownId, client::UdpListener& udp, double rate)
      : EventLoop(connection, ownId, udp), rate_(rate) {}

  // Lines typed and accepted that have not gone out yet.
  std::size_t UnsentLines() const {
    // An entry of lines_ is out once the frame count has reached it: with 7 frames written,
    // entries 6, 8 and 9 mean two unsent lines. Entries already reached stay in the list until the
    // next SendMessage, so they have to be filtered here.
    const std::uint64_t written = Connection().FramesWritten();
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(), [written](std::uint64_t frame) { return frame > written; }));
  }

 protected:
  bool Done() const override { return quit_ && UnsentLines() == 0; }

  void OnDelivery(const client::JsonDelivery& delivery) override {
    std::string time = delivery.time;
    // Keeps the time of day only: 2026-12-24T07:00:00 is shown as 07:00:00. A time without a T is
    // shown whole.
    const std::size_t t = time.find('T');
    if (t != std::string::npos) time = time.substr(t + 1);
    std::string what;
    bool isPrivate = false;
    // The text comes from other clients and may be anything. An object with a string "text" is
    // shown as a chat line, other JSON in serialized form, and what does not parse as it came.
    try {
      const client::JsonValue message = client::ParseJson(delivery.text);
      const client::JsonValue* text = message.IsObject() ? message.Find("text") : nullptr;
      const client::JsonValue* recipients = message.IsObject() ? message.Find("private") : nullptr;
      // Only a non-empty array marks the message as private; a missing, empty or differently typed
      // field does not.
      isPrivate = recipients && recipients->IsArray() && !recipients->Items().empty();
      what = text && text->IsString() ? ": " + client::DisplayText(text->Text())
                                      : " sent " + client::DisplayText(message.Serialize());
    } catch (const client::JsonError&) {
      what = " sent " + client::DisplayText(delivery.text);
    }
    Line("[" + client::DisplayText(time) + " UTC] " + Who(delivery.senderId) +
         (isPrivate ? " (private)" : "") + what);
  }

  void OnRoster(const client::RosterEvent& event) override {
    const client::User& user = event.user;
    // Our own entry never joins or leaves on screen. Only a change against an earlier state is
    // reported, so the first event, which has no earlier state, prints nothing.
    if (user.id == Roster().OwnId()) {
      if (event.before && event.before->name != user.name) {
        Line("* you are now known as " + client::DisplayText(user.name));
      }
      if (event.before && event.before->userText != user.userText) {
        Line("* your text is now: " + client::DisplayText(user.userText));
      }
      return;
    }
    const bool named = !user.name.empty() && user.name != "???";
    if (event.kind == client::RosterEvent::Kind::kLeft) {
      // erase returns 0 for a user who was never announced, so someone who leaves before having a
      // name goes unmentioned.
      if (announced_.erase(user.id)) Line("* " + Who(user.id, user) + " left");
      return;
    }
    if (!named) return;
    if (!announced_.count(user.id)) {
      announced_.insert(user.id);
      Line("* " + Who(user.id, user) + " joined" +
           (user.userText.empty() ? "" : ": " + client::DisplayText(user.userText)));
      return;
    }
    if (event.before && event.before->name != user.name) {
      Line("* " + client::DisplayText(event.before->name) + " (#" + std::to_string(user.id) +
           ") is now known as " + client::DisplayText(user.name));
    }
    if (event.before && event.before->userText != user.userText) {
      Line("* " + Who(user.id, user) + " text: " + client::DisplayText(user.userText));
    }
  }

  void OnLine(const std::string& line) override {
    if (line.find_first_not_of(" \t") == std::string::npos) return;
    if (line[0] != '/') {
      SendMessage(line, std::nullopt);
      return;
    }
    const std::size_t space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "/quit") {
      Leave();
    } else if (command == "/who") {
      ShowRoster();
    } else if (command == "/msg") {
      const std::size_t gap = rest.find(' ');
      const std::string id = rest.substr(0, gap);
      const std::string text = gap == std::string::npos ? "" : rest.substr(gap + 1);
      if (text.find_first_not_of(" \t") == std::string::npos || id.empty() || id.size() > 10 ||
          id.find_first_not_of("0123456789") != std::string::npos || std::stoll(id) > 0x7FFFFFFF) {
        Line("! usage: /msg ID TEXT");
        return;
      }
      const auto to = static_cast<std::int32_t>(std::stoll(id));
      // The server would drop it without a word.
      if (!Roster().Find(to)) {
        Line("! nobody with id " + id + " is here; nothing sent (/who lists the users)");
        return;
      }
      SendMessage(text, to);
    } else if (command == "/name") {
      if (!protocol::FieldLengthAccepted(rest, protocol::kMaxNameBytes)) {
        Line("! a name is 1 to 32 bytes");
        return;
      }
      Connection().Queue(client::UpdateUserField(protocol::kFieldName, rest));
    } else if (command == "/text") {
      if (!protocol::FieldLengthAccepted(rest, protocol::kMaxUserTextBytes)) {
        Line("! a text is 1 to 64 bytes");
        return;
      }
      Connection().Queue(client::UpdateUserField(protocol::kFieldUserText, rest));
    } else if (command == "/help") {
      Line("! /msg ID TEXT, /who, /name NAME, /text TEXT, /quit");
    } else {
      Line("! unknown command " + command + " (/help lists them)");
    }
  }

  void OnInputEnd() override { Leave(); }

 private:
  // Takes the user from the caller, so it also works for an event about somebody the roster may no
  // longer hold.
  std::string Who(std::int32_t id, const client::User& user) const {
    return client::DisplayText(user.name) + " (#" + std::to_string(id) + ")";
  }
  // Falls back to the bare number, such as "#5", for a sender who is not in the roster or has no
  // name.
  std::string Who(std::int32_t id) {
    const client::User* user = Roster().Find(id);
    return user && !user->name.empty() ? Who(id, *user) : "#" + std::to_string(id);
  }

  void Leave() {
    // Nothing is closed here: Done ends the loop once the waiting lines are written, and until
    // then arriving messages are still shown.
    quit_ = true;
    if (const std::size_t unsent = UnsentLines()) {
      Line("* leaving once the " + std::to_string(unsent) +
           " line(s) still waiting are sent (Ctrl-C drops them)");
    }
  }

  // Queued, so that what arrives keeps being shown while the line waits for the pacer.
  void SendMessage(const std::string& text, std::optional<std::int32_t> to) {
    client::JsonValue message = client::JsonValue::Object();
    message.Set("text", client::JsonValue::String(text));
    if (to) message.Set("private", client::JsonValue::Array({client::JsonValue::Number(*to)}));
    const protocol::Command command = client::JsonMessage(message.SerializeBytes());
    const milliseconds wait = Connection().QueueWait(command);
    if (wait > kLongestWait) {
      Line("! not sent: this line " + TooLong(wait, rate_));
      return;
    }
    const milliseconds queued = Connection().Queue(command);
    const std::uint64_t written = Connection().FramesWritten();
    lines_.erase(std::remove_if(lines_.begin(), lines_.end(),
                                [written](std::uint64_t frame) { return frame <= written; }),
                 lines_.end());
    lines_.push_back(Connection().FramesWritten() + Connection().QueuedFrames());
    if (queued >= milliseconds(1000)) {
      Line("* waiting " + Seconds(queued) +
           " s to send this, for the server's receive limit; Ctrl-C drops it");
    }
    if (to) Line("* to #" + std::to_string(*to) + ": " + client::DisplayText(text));
  }

  void ShowRoster() {
    Line("* users:");
    for (const auto& entry : Roster().Users()) {
      const client::User& user = entry.second;
      std::string line = "  #" + std::to_string(user.id) + " " + client::DisplayText(user.name);
      if (!user.trip.empty()) line += " !" + client::DisplayText(user.trip);
      if (!user.userText.empty()) line += " \"" + client::DisplayText(user.userText) + "\"";
      if (user.id == Roster().OwnId()) line += " (you)";
      Line(line);
    }
  }

  // Needed only to word the refusal of a line that would wait too long.
  double rate_;
  bool quit_ = false;
  // Users whose joined line was printed; a left line is shown only for them. Our own id never gets
  // in.
  std::set<std::int32_t> announced_;
  // For each line queued, the count of frames written once it is out.
  std::vector<std::uint64_t> lines_;
};

}  // namespace

int RunChat(const Arguments& arguments) {
  const SessionOptions options = ReadSessionOptions(arguments, true, "");

  // Must outlive chat, which works on the connection and the UDP listener owned here; being
  // declared first, it is destroyed last.
  LoggedIn session = Connect(options);
  client::Connection& connection = *session.connection;
  const std::int32_t ownId = session.login.userId;

  connection.Send(client::Join(options.profile));
  Line("* connected to " + client::FormatHostPort(options.target.host, options.target.port) +
       " as #" + std::to_string(ownId) +
       (session.login.stage.empty() ? "" : ", stage " + client::DisplayText(session.login.stage)) +
       (options.plain ? " (unencrypted)" : ""));
  Chat chat(connection, ownId, *session.udp, options.rate);
  if (options.verbose) chat.SetDatagramObserver(ShowDatagram);
  chat.Run(session.login.pending, true);
  // Done does not end the loop while a line is unsent, so a remainder means Run stopped early
  // because of a signal. The exit code then carries the signal number, and the connection gets no
  // time to finish, unlike the second granted below.
  if (const std::size_t unsent = chat.UnsentLines()) {
    Note("interrupted; " + std::to_string(unsent) + " line(s) waiting to be sent were not sent");
    connection.Close(milliseconds(0));
    return kExitSignalBase + client::InterruptSignal::Received();
  }
  connection.Close(milliseconds(1000));
  return kExitOk;
}

}  // namespace vlm::cli
