// vlm/client.hpp: a header-only C++17 wrapper over the C interface of <vlm/client.h>.
//
// Nothing here is compiled into the library: the wrapper turns error codes into vlm::Error
// exceptions, handles into move-only owners and the poll's borrowed texts into std::string
// copies. Everything <vlm/client.h> says about blocking, threads and states holds as it is.
//
//   vlm::Key key = vlm::Key::Generate();          // blocks: make it before the game loop
//   vlm::Client client;
//   client.Connect("127.0.0.1", 39390);
//   client.Login(key, "alice");
//   for (;;) {                                     // once per frame
//     for (const vlm::Event& event : client.Poll(std::chrono::milliseconds(0))) ...
//   }
#ifndef VLM_CLIENT_HPP
#define VLM_CLIENT_HPP

#include <vlm/client.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlm {

// A failed call: code() is the VLM_E_* code, what() the library's message.
class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

namespace detail {

// Results of zero or more pass through unchanged, so a caller can use a count straight from the
// call: 3 returns 3, while any negative code throws. A null message becomes an empty one, because
// building a std::string from a null pointer is undefined.
inline int Check(int result, const char* message) {
  if (result < 0) throw Error(result, message ? message : "");
  return result;
}

// The explicit length keeps zero bytes inside the text. The null test is needed even when the
// length is zero, and an absent text becomes indistinguishable from an empty one.
inline std::string Text(const char* data, std::size_t length) {
  return data ? std::string(data, length) : std::string();
}

}  // namespace detail

struct User {
  std::int32_t id = 0;
  std::uint32_t revision = 0;
  bool online = false;
  bool self = false;
  std::string name;
  std::string trip;
  std::string userText;
  std::string address;
  std::uint16_t udpPort = 0;

  // Copies the borrowed texts into strings of its own, so the result stays usable after the
  // library reuses or releases what the vlm_user pointed at.
  static User From(const vlm_user& user) {
    User out;
    out.id = user.id;
    out.revision = user.revision;
    out.online = user.online != 0;
    out.self = user.is_self != 0;
    out.name = detail::Text(user.name, user.name_length);
    out.trip = detail::Text(user.trip, user.trip_length);
    out.userText = detail::Text(user.user_text, user.user_text_length);
    out.address = detail::Text(user.address, user.address_length);
    out.udpPort = user.udp_port;
    return out;
  }
};

struct Event {
  int type = 0;  // VLM_EVENT_*
  std::int32_t userId = 0;
  int reason = VLM_OK;
  std::uint32_t changed = 0;
  // The braces zero the C struct; without them a default-made Event would hold indeterminate
  // values here.
  vlm_state state{};
  std::string text;
  std::string time;
  User user;

  static Event From(const vlm_event& event) {
    Event out;
    out.type = event.type;
    out.userId = event.user_id;
    out.reason = event.reason;
    out.changed = event.changed;
    out.state = event.state;
    out.text = detail::Text(event.text, event.text_length);
    out.time = detail::Text(event.time, event.time_length);
    // Filled in whatever the event's type, so read type before relying on the user; null texts
    // simply come out empty.
    out.user = User::From(event.user);
    return out;
  }
};

// The library's version at run time, as VLM_CLIENT_VERSION.
inline int Version() { return vlm_version(); }

// Blocks while the system resolves the name (see vlm_resolve).
inline std::string Resolve(const std::string& host) {
  char address[64];
  // A failure throws before the buffer is read, which matters because it starts out uninitialised.
  // The return then copies up to the terminating zero.
  detail::Check(vlm_resolve(host.c_str(), address, sizeof address), vlm_last_error());
  return address;
}

// Sole owner of one vlm_key. Both factories hand a raw handle to the private constructor once the
// call has succeeded, and the destructor frees it. A moved-from Key holds null or, after
// assignment, the target's former handle.
class Key {
 public:
  // Blocks while the key is made (see vlm_key_generate).
  static Key Generate(unsigned bits = 2048) {
    vlm_key* key = nullptr;
    detail::Check(vlm_key_generate(bits, &key), vlm_last_error());
    return Key(key);
  }
  static Key FromPem(std::string_view pem) {
    vlm_key* key = nullptr;
    // Pointer and size travel together, so the view needs no terminating zero.
    detail::Check(vlm_key_from_pem(pem.data(), pem.size(), &key), vlm_last_error());
    return Key(key);
  }

  Key(Key&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
  Key& operator=(Key&& other) noexcept {
    // Swapping frees nothing here: the handle this object held passes to other and is freed when
    // other is destroyed. Moving an object onto itself leaves it unchanged.
    std::swap(key_, other.key_);
    return *this;
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { vlm_key_free(key_); }

  std::string ToPem() const {
    std::size_t length = 0;
    // First of two calls: with no room given it serves to learn the length. Its result goes
    // unchecked, since the second call's is checked; length starts at 0, so the buffer below has
    // at least one byte.
    vlm_key_to_pem(key_, nullptr, 0, &length);
    // One byte more than the text, for the terminating zero: a length of 1700 gives a buffer of
    // 1701, and the resize below cuts it back to 1700.
    std::string pem(length + 1, '\0');
    detail::Check(vlm_key_to_pem(key_, &pem[0], pem.size(), &length), vlm_last_error());
    pem.resize(length);
    return pem;
  }
  // Lent, not handed over: the pointer must not be freed by the caller or used after this Key is
  // gone.
  const vlm_key* get() const noexcept { return key_; }

 private:
  explicit Key(vlm_key* key) : key_(key) {}
  vlm_key* key_;
};

// Sole owner of one vlm_client, with the same move rules as Key. Failures of calls made through
// the private Check carry this client's own message.
class Client {
 public:
  Client() { detail::Check(vlm_client_create(&client_), vlm_last_error()); }
  Client(Client&& other) noexcept : client_(std::exchange(other.client_, nullptr)) {}
  Client& operator=(Client&& other) noexcept {
    std::swap(client_, other.client_);
    return *this;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { vlm_client_free(client_); }

  void SetOption(int option, std::int64_t value) {
    Check(vlm_client_set_option(client_, option, value));
  }
  // A numeric address; Resolve turns a name into one.
  void Connect(const std::string& address, std::uint16_t port, bool encrypt = true) {
    Check(vlm_client_connect(client_, address.c_str(), port, encrypt ? VLM_CONNECT_ENCRYPT : 0));
  }
  void Login(const Key& key, const std::string& name,
             const std::optional<std::string>& trip = std::nullopt,
             const std::optional<std::string>& userText = std::nullopt) {
    // An absent trip or userText is passed as null, an empty one as a pointer to an empty string,
    // so the library can tell them apart. A text holding a zero byte ends there for the C side.
    Check(vlm_client_login(client_, key.get(), name.c_str(), trip ? trip->c_str() : nullptr,
                           userText ? userText->c_str() : nullptr));
  }
  void SendState(const vlm_state& state) { Check(vlm_client_send_state(client_, &state)); }
  // To everyone without recipients, else privately to them.
  void SendJson(std::string_view json, const std::vector<std::int32_t>& to = {}) {
    // An empty list is passed as null with a count of 0, rather than whatever data() gives for an
    // empty vector.
    Check(vlm_client_send_json(client_, json.data(), json.size(), to.empty() ? nullptr : to.data(),
                               to.size()));
  }
  void SetField(int field, const std::string& value) {
    Check(vlm_client_set_field(client_, field, value.c_str()));
  }
  void Close() { Check(vlm_client_close(client_)); }

  // One poll (see vlm_client_poll); the events are copies the caller keeps.
  std::vector<Event> Poll(std::chrono::milliseconds timeout, std::size_t max = 64) {
    // Room for max events. The timeout's count must fit an int, as it is narrowed for the C call.
    std::vector<vlm_event> raw(max);
    // Check has thrown on a negative result, so n is a count and the casts to std::size_t below
    // cannot wrap.
    const int n = Check(vlm_client_poll(client_, static_cast<int>(timeout.count()), raw.data(),
                                        raw.size()));
    std::vector<Event> events;
    events.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) events.push_back(Event::From(raw[static_cast<std::size_t>(i)]));
    return events;
  }

  // Returned as the library gives it, without Check, so a negative value reaches the caller
  // instead of throwing.
  int State() const { return vlm_client_state(client_); }
  std::int32_t UserId() const { return vlm_client_user_id(client_); }
  int Fd() const { return vlm_client_fd(client_); }
  // The message of the last failed call or disconnection.
  std::string LastError() const { return vlm_client_error(client_); }

  std::vector<User> Users() {
    std::size_t count = 0;
    // Asked without room first, for the count; only a poll changes the roster meanwhile.
    const int sized = vlm_client_users(client_, nullptr, 0, &count);
    // VLM_E_BUFFER is the expected answer when there are users and no room: with three, count
    // becomes 3 and the second call fills three entries. Any other negative code throws.
    if (sized != VLM_E_BUFFER) Check(sized);
    std::vector<vlm_user> raw(count);
    Check(vlm_client_users(client_, raw.data(), raw.size(), &count));
    std::vector<User> users;
    users.reserve(count);
    for (const vlm_user& user : raw) users.push_back(User::From(user));
    return users;
  }
  std::optional<User> FindUser(std::int32_t id) {
    vlm_user user;
    const int result = vlm_client_find_user(client_, id, &user);
    // Tested ahead of Check, which would turn this ordinary outcome into an exception. The
    // uninitialised user is read once both tests have passed.
    if (result == VLM_E_NOT_FOUND) return std::nullopt;
    Check(result);
    return User::From(user);
  }

  vlm_client* get() noexcept { return client_; }

 private:
  // Takes the result as a parameter, so the library call has finished before vlm_client_error is
  // read and the message belongs to that call.
  int Check(int result) const { return detail::Check(result, vlm_client_error(client_)); }

  vlm_client* client_ = nullptr;
};

struct StatusReply {
  std::string address;
  std::uint16_t port = 0;
  bool wellFormed = false;
  std::chrono::microseconds roundTrip{0};
  std::string name;
  std::string version;
  std::int64_t count = 0;
  std::int64_t capacity = 0;
  std::string stage;
  std::string raw;
};

// Sole owner of one vlm_status, moved like Key and Client. Query starts a question and returns no
// answer; replies are collected by Poll, each with the address and port it concerns.
class StatusQuery {
 public:
  StatusQuery() { detail::Check(vlm_status_create(&status_), vlm_last_error()); }
  StatusQuery(StatusQuery&& other) noexcept : status_(std::exchange(other.status_, nullptr)) {}
  StatusQuery& operator=(StatusQuery&& other) noexcept {
    std::swap(status_, other.status_);
    return *this;
  }
  StatusQuery(const StatusQuery&) = delete;
  StatusQuery& operator=(const StatusQuery&) = delete;
  ~StatusQuery() { vlm_status_free(status_); }

  void Query(const std::string& address, std::uint16_t port) {
    detail::Check(vlm_status_query(status_, address.c_str(), port), vlm_status_error(status_));
  }
  std::vector<StatusReply> Poll(std::chrono::milliseconds timeout, std::size_t max = 64) {
    std::vector<vlm_status_reply> raw(max);
    const int n = detail::Check(
        vlm_status_poll(status_, static_cast<int>(timeout.count()), raw.data(), raw.size()),
        vlm_status_error(status_));
    std::vector<StatusReply> replies;
    for (int i = 0; i < n; ++i) {
      const vlm_status_reply& in = raw[static_cast<std::size_t>(i)];
      // Made afresh for each reply, so nothing carries over from the one before, and its strings
      // can be moved into the vector.
      StatusReply out;
      out.address = detail::Text(in.address, in.address_length);
      out.port = in.port;
      out.wellFormed = in.well_formed != 0;
      out.roundTrip = std::chrono::microseconds(in.round_trip_us);
      out.name = detail::Text(in.name, in.name_length);
      out.version = detail::Text(in.version, in.version_length);
      out.count = in.count;
      out.capacity = in.capacity;
      out.stage = detail::Text(in.stage, in.stage_length);
      out.raw = detail::Text(in.raw, in.raw_length);
      replies.push_back(std::move(out));
    }
    return replies;
  }
  int Pending() const { return vlm_status_pending(status_); }

 private:
  vlm_status* status_ = nullptr;
};

}  // namespace vlm

#endif  // VLM_CLIENT_HPP
