// watch: every event as one JSON line, until interrupted or --count lines.
#include <chrono>
#include <cstdint>
#include <string>

#include "client/event_loop.hpp"
#include "client/json.hpp"
#include "tools/vlm-client/login_session.hpp"
#include "tools/vlm-client/output.hpp"
#include "tools/vlm-client/subcommands.hpp"

namespace vlm::cli {

using std::chrono::milliseconds;

namespace {

// Copies only the fields that the record carries, so a missing key means the field was absent from
// this change, not that it is empty. A record with none of them gives an empty object.
client::JsonValue FieldsJson(const client::ChangeRecord& record) {
  client::JsonValue fields = client::JsonValue::Object();
  if (record.online) fields.Set("online", client::JsonValue::Number(*record.online));
  if (record.name) fields.Set("name", client::JsonValue::String(*record.name));
  if (record.trip) fields.Set("trip", client::JsonValue::String(*record.trip));
  if (record.userText) fields.Set("user_text", client::JsonValue::String(*record.userText));
  if (record.globalAddress) {
    fields.Set("global_address", client::JsonValue::String(*record.globalAddress));
  }
  if (record.udpPort) fields.Set("udp_port", client::JsonValue::Number(*record.udpPort));
  return fields;
}

// Each handler builds one JSON object with Event, adds its own keys and hands it to Emit, which
// prints it and counts it against the limit. Done reports to the event loop when that limit is
// used up.
class Watch : public client::EventLoop {
 public:
  Watch(client::Connection& connection, std::int32_t ownId, client::UdpListener& udp,
        long long count)
      : EventLoop(connection, ownId, udp), remaining_(count) {}

 protected:
  // Without a limit remaining_ stays at -1, so this never becomes true and the loop has to end
  // some other way.
  bool Done() const override { return remaining_ == 0; }

  void OnDelivery(const client::JsonDelivery& delivery) override {
    client::JsonValue line = Event("message");
    line.Set("from", client::JsonValue::Number(delivery.senderId));
    line.Set("time", client::JsonValue::String(delivery.time));
    // A text that parses is nested as JSON, so {"a":1} gives "message":{"a":1}. One that does not,
    // such as hello, is kept as the string "raw":"hello". ParseJson throws before Set runs, so a
    // line never has both keys.
    try {
      line.Set("message", client::ParseJson(delivery.text));
    } catch (const client::JsonError&) {
      line.Set("raw", client::JsonValue::String(delivery.text));
    }
    Emit(line);
  }

  void OnRoster(const client::RosterEvent& event) override {
    client::JsonValue line = Event(event.kind == client::RosterEvent::Kind::kLeft ? "left"
                                                                                  : "revision");
    line.Set("id", client::JsonValue::Number(event.user.id));
    // A departure is described by the user entry alone; any other kind carries the revision number
    // and the fields of the change record.
    if (event.kind == client::RosterEvent::Kind::kLeft) {
      line.Set("name", client::JsonValue::String(event.user.name));
    } else {
      line.Set("revision", client::JsonValue::Number(event.record.revision));
      line.Set("fields", FieldsJson(event.record));
    }
    Emit(line);
  }

  void OnState(const client::UserStateNoticePayload& notice) override {
    client::JsonValue line = Event("state");
    line.Set("id", client::JsonValue::Number(notice.userId));
    // The order a, b, c, d, e is the only thing that identifies the values. The two chars go
    // through unsigned char so that a byte 0xC8 prints as 200 on platforms where char is signed,
    // not as -56.
    line.Set("values", client::JsonValue::Array(
                           {client::JsonValue::Number(notice.state.a),
                            client::JsonValue::Number(notice.state.b),
                            client::JsonValue::Number(notice.state.c),
                            client::JsonValue::Number(static_cast<unsigned char>(notice.state.d)),
                            client::JsonValue::Number(static_cast<unsigned char>(notice.state.e))}));
    Emit(line);
  }

 private:
  static client::JsonValue Event(const char* name) {
    client::JsonValue line = client::JsonValue::Object();
    line.Set("event", client::JsonValue::String(name));
    return line;
  }

  void Emit(const client::JsonValue& line) {
    // Further events may be delivered before the loop next asks Done; they are dropped here so
    // that the output never exceeds the limit.
    if (remaining_ == 0) return;
    Line(line.Serialize());
    // Only a positive count goes down. Decrementing -1 as well would lose its meaning of no limit.
    if (remaining_ > 0) --remaining_;
  }

  long long remaining_;  // -1: no limit
};

}  // namespace

int RunWatch(const Arguments& arguments) {
  long long count = -1;
  const SessionOptions options = ReadSessionOptions(arguments, false, "watch");
  if (arguments.values.count("--count")) {
    // The lower bound of 1 keeps 0 out, which Watch would take as already finished. The option is
    // read before Connect, so no session is opened first.
    count = ParseNumber("--count", Value(arguments, "--count"), 1, 1000000000);
  }

  LoggedIn session = Connect(options);
  client::Connection& connection = *session.connection;
  const std::int32_t ownId = session.login.userId;

  connection.Send(client::Join(options.profile));
  // The login line is printed here and not through Emit, so it does not count: --count 1 gives
  // this line and one event.
  client::JsonValue line = client::JsonValue::Object();
  line.Set("event", client::JsonValue::String("login"));
  line.Set("id", client::JsonValue::Number(ownId));
  line.Set("stage", client::JsonValue::String(session.login.stage));
  Line(line.Serialize());
  Watch watch(connection, ownId, *session.udp, count);
  // Set before Run, so that the observer is in place from the start of the loop.
  if (options.verbose) watch.SetDatagramObserver(ShowDatagram);
  watch.Run(session.login.pending, false);
  connection.Close(milliseconds(1000));
  return kExitOk;
}

}  // namespace vlm::cli
