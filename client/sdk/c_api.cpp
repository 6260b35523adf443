// The C interface: argument checks, the translation of ApiError and every other exception into
// return codes and messages, and the copying of events and users into the caller's structs.
// No exception leaves a function of this file.
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "client/client_key.hpp"
#include "client/sdk/api_error.hpp"
#include "client/sdk/polled_client.hpp"
#include "client/sdk/socket_address.hpp"
#include "client/sdk/status_probe.hpp"
#include "vlm/client.h"

// Owned by the caller from vlm_key_generate or vlm_key_from_pem until vlm_key_free.
struct vlm_key {
  vlm::client::ClientKey key;
};

// Nothing here locks, so calls on one handle must not overlap. error keeps the text of the last
// failure; a call that succeeds does not clear it.
struct vlm_client {
  vlm::client::sdk::PolledClient client;
  std::string error;
};

struct vlm_status {
  vlm::client::sdk::StatusProbe probe;
  std::string error;
};

namespace vlm::client::sdk {
namespace {

constexpr unsigned kMinKeyBits = 1024;
constexpr unsigned kMaxKeyBits = 4096;

// Two levels are needed: # takes its argument unexpanded, so a single macro would give the text
// VLM_CLIENT_VERSION_MAJOR and not its number.
#define VLM_STRINGIFY2(x) #x
#define VLM_STRINGIFY(x) VLM_STRINGIFY2(x)
constexpr char kVersionString[] = VLM_STRINGIFY(VLM_CLIENT_VERSION_MAJOR) "." VLM_STRINGIFY(
    VLM_CLIENT_VERSION_MINOR) "." VLM_STRINGIFY(VLM_CLIENT_VERSION_PATCH);

// One per thread, so a failure on one thread does not replace the text another is about to read.
// It also serves the calls that have no handle to keep a message in.
thread_local std::string lastError;

// Records the message for the thread and, if there is one, the handle; returns the code.
int Fail(std::string* handleError, int code, const char* message) noexcept {
  // Assigning to a std::string may allocate and throw, which a noexcept function would turn into
  // std::terminate.
  try {
    lastError = message;
    if (handleError) *handleError = message;
  } catch (...) {
    // Out of memory for the message itself: the code still tells.
  }
  return code;
}

// Runs body, which returns a result for the caller, turning whatever it raises into a code.
template <typename Body>
int Guard(std::string* handleError, Body&& body) noexcept {
  // The order of the handlers matters: ApiError and bad_alloc both derive from std::exception, so
  // behind its handler they would come out as VLM_E_INTERNAL.
  try {
    return body();
  } catch (const ApiError& error) {
    return Fail(handleError, error.Code(), error.what());
  } catch (const std::bad_alloc&) {
    return Fail(handleError, VLM_E_MEMORY, "out of memory");
  } catch (const std::exception& error) {
    std::string message = "internal error: ";
    try {
      message += error.what();
    } catch (...) {
    }
    return Fail(handleError, VLM_E_INTERNAL, message.c_str());
  } catch (...) {
    return Fail(handleError, VLM_E_INTERNAL, "internal error");
  }
}

// Throws, so it belongs inside a body run by Guard, which turns the exception into the
// VLM_E_ARGUMENT return.
void Require(bool condition, const char* message) {
  if (!condition) throw ApiError(VLM_E_ARGUMENT, message);
}

// Without the cap, a size above INT_MAX would come out of the cast as some unrelated int.
int Count(std::size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// The texts are lent, not copied: the pointers go into user's strings and hold only while that
// User exists unchanged. The lengths are given besides, since a reader relying on the NUL would
// miss anything behind an embedded one.
void FillUser(vlm_user& out, const client::User& user, bool self) {
  std::memset(&out, 0, sizeof out);
  out.id = user.id;
  out.revision = user.revision;
  out.online = user.online;
  out.is_self = self ? 1 : 0;
  out.name = user.name.c_str();
  out.name_length = user.name.size();
  out.trip = user.trip.c_str();
  out.trip_length = user.trip.size();
  out.user_text = user.userText.c_str();
  out.user_text_length = user.userText.size();
  out.address = user.globalAddress.c_str();
  out.address_length = user.globalAddress.size();
  out.udp_port = user.udpPort;
}

// Points into event in the same way, so the texts in out live as long as the client's vector of
// delivered events, which the next Poll clears.
void FillEvent(vlm_event& out, const Event& event) {
  std::memset(&out, 0, sizeof out);
  out.type = event.type;
  out.user_id = event.userId;
  out.reason = event.reason;
  out.changed = event.changed;
  out.state.a = event.state.a;
  out.state.b = event.state.b;
  out.state.c = event.state.c;
  // char may be signed; the cast carries the byte over, so a char of -1 becomes 255.
  // vlm_client_send_state does the reverse.
  out.state.d = static_cast<std::uint8_t>(event.state.d);
  out.state.e = static_cast<std::uint8_t>(event.state.e);
  out.text = event.text.c_str();
  out.text_length = event.text.size();
  out.time = event.time.c_str();
  out.time_length = event.time.size();
  // Without a user, empty texts rather than null pointers, so that no reader need test them.
  static const client::User none;
  // none has to be static, because out keeps pointers into it after this function returns.
  FillUser(out.user, event.hasUser ? event.user : none, event.self);
}

// NULL means the caller leaves the field out, which Login must be able to tell from a value that
// was given.
std::optional<std::string> OptionalText(const char* text) {
  if (!text) return std::nullopt;
  return std::string(text);
}

}  // namespace
}  // namespace vlm::client::sdk

using vlm::client::sdk::ApiError;
using vlm::client::sdk::Guard;
using vlm::client::sdk::Require;

extern "C" {

int vlm_version(void) { return VLM_CLIENT_VERSION; }

const char* vlm_version_string(void) { return vlm::client::sdk::kVersionString; }

const char* vlm_error_name(int code) {
  switch (code) {
    case VLM_OK: return "VLM_OK";
    case VLM_E_ARGUMENT: return "VLM_E_ARGUMENT";
    case VLM_E_STATE: return "VLM_E_STATE";
    case VLM_E_SYSTEM: return "VLM_E_SYSTEM";
    case VLM_E_TIMEOUT: return "VLM_E_TIMEOUT";
    case VLM_E_CLOSED: return "VLM_E_CLOSED";
    case VLM_E_FULL: return "VLM_E_FULL";
    case VLM_E_VERSION: return "VLM_E_VERSION";
    case VLM_E_PROTOCOL: return "VLM_E_PROTOCOL";
    case VLM_E_KEY: return "VLM_E_KEY";
    case VLM_E_BUFFER: return "VLM_E_BUFFER";
    case VLM_E_NOT_FOUND: return "VLM_E_NOT_FOUND";
    case VLM_E_BUSY: return "VLM_E_BUSY";
    case VLM_E_RESOLVE: return "VLM_E_RESOLVE";
    case VLM_E_MEMORY: return "VLM_E_MEMORY";
    case VLM_E_INTERNAL: return "VLM_E_INTERNAL";
    default: return "VLM_E_UNKNOWN";
  }
}

// The pointer goes into this thread's lastError, whose text changes with the next failure on the
// thread. A success leaves the old text, so read it only after a call that failed.
const char* vlm_last_error(void) { return vlm::client::sdk::lastError.c_str(); }

// Once key itself is checked, *key is set to null first, so each later failure leaves a null
// pointer, which vlm_key_free accepts.
int vlm_key_generate(unsigned bits, vlm_key** key) {
  return Guard(nullptr, [&] {
    Require(key != nullptr, "vlm_key_generate: key is NULL");
    *key = nullptr;
    if (bits < vlm::client::sdk::kMinKeyBits || bits > vlm::client::sdk::kMaxKeyBits) {
      throw ApiError(VLM_E_ARGUMENT, "a key has 1024 to 4096 bits, not " + std::to_string(bits));
    }
    std::optional<vlm::client::ClientKey> made;
    try {
      made.emplace(vlm::client::ClientKey::Generate(bits));
    } catch (const std::bad_alloc&) {
      // Passed on so that Guard answers VLM_E_MEMORY; the handler below would report it as
      // VLM_E_KEY.
      throw;
    } catch (const std::exception& error) {
      throw ApiError(VLM_E_KEY, std::string("cannot make a key: ") + error.what());
    }
    *key = new vlm_key{std::move(*made)};
    return VLM_OK;
  });
}

int vlm_key_from_pem(const char* pem, size_t length, vlm_key** key) {
  return Guard(nullptr, [&] {
    Require(key != nullptr, "vlm_key_from_pem: key is NULL");
    *key = nullptr;
    Require(pem != nullptr, "vlm_key_from_pem: pem is NULL");
    std::optional<vlm::client::ClientKey> read;
    try {
      // Exactly length bytes are taken, so pem needs no NUL at its end.
      read.emplace(vlm::client::ClientKey::FromPem(std::string(pem, length)));
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& error) {
      throw ApiError(VLM_E_KEY, error.what());
    }
    *key = new vlm_key{std::move(*read)};
    return VLM_OK;
  });
}

// Can be called twice: *length is set before the room is checked, so a first call with a NULL
// buffer fails with VLM_E_BUFFER but tells the size. That size leaves out the NUL: for a *length
// of 1700, capacity must be at least 1701.
int vlm_key_to_pem(const vlm_key* key, char* buffer, size_t capacity, size_t* length) {
  return Guard(nullptr, [&] {
    Require(key != nullptr && length != nullptr, "vlm_key_to_pem: key or length is NULL");
    const std::string pem = key->key.PrivateKeyPem();
    *length = pem.size();
    if (capacity < pem.size() + 1 || buffer == nullptr) {
      throw ApiError(VLM_E_BUFFER, "the PEM text needs " + std::to_string(pem.size() + 1) +
                                       " bytes with its NUL");
    }
    std::memcpy(buffer, pem.c_str(), pem.size() + 1);
    return VLM_OK;
  });
}

// delete does nothing for NULL, so a handle that was never made may be passed.
void vlm_key_free(vlm_key* key) { delete key; }

// address is written only when it has room for the whole text and its NUL; after an error it is as
// the caller left it.
int vlm_resolve(const char* host, char* address, size_t capacity) {
  return Guard(nullptr, [&] {
    Require(host != nullptr && address != nullptr, "vlm_resolve: host or address is NULL");
    const std::string found = vlm::client::sdk::ResolveHost(host);
    if (capacity < found.size() + 1) {
      throw ApiError(VLM_E_BUFFER, "the address needs " + std::to_string(found.size() + 1) +
                                       " bytes with its NUL");
    }
    std::memcpy(address, found.c_str(), found.size() + 1);
    return VLM_OK;
  });
}

int vlm_client_create(vlm_client** client) {
  return Guard(nullptr, [&] {
    Require(client != nullptr, "vlm_client_create: client is NULL");
    *client = nullptr;
    *client = new vlm_client();
    return VLM_OK;
  });
}

// Ends the life of the texts lent by this client as well: its error, events and users.
void vlm_client_free(vlm_client* client) { delete client; }

// The text is lent: a later failure, or a poll that delivers a disconnect with an error, replaces
// it.
const char* vlm_client_error(const vlm_client* client) {
  return client ? client->error.c_str() : "no client (NULL)";
}

int vlm_client_set_option(vlm_client* client, int option, int64_t value) {
  // Checked outside Guard, because the call to Guard already takes the address of client->error.
  if (!client) return vlm::client::sdk::Fail(nullptr, VLM_E_ARGUMENT, "no client (NULL)");
  return Guard(&client->error, [&] {
    switch (option) {
      case VLM_OPTION_TIMEOUT_MS:
        Require(value > 0 && value <= INT_MAX, "the timeout is 1 ms or more");
        client->client.SetTimeout(std::chrono::milliseconds(value));
        break;
      case VLM_OPTION_SEND_LIMIT:
        Require(value >= 0 && value <= INT_MAX, "the send limit is 0 or more bytes per second");
        client->client.SetSendLimit(static_cast<double>(value));
        break;
      case VLM_OPTION_UDP_PORT:
        // value is 64 bits wide, so the range is checked before it is narrowed: 65536 would
        // otherwise wrap to port 0.
        Require(value >= 0 && value <= 65535, "a UDP port is 0 to 65535");
        client->client.SetUdpPort(static_cast<std::uint16_t>(value));
        break;
      default:
        throw ApiError(VLM_E_ARGUMENT, "no option " + std::to_string(option));
    }
    return VLM_OK;
  });
}

// Only starts the connection; whether it succeeded comes later, from vlm_client_poll, as a
// connected or disconnected event.
int vlm_client_connect(vlm_client* client, const char* address, uint16_t port, int flags) {
  if (!client) return vlm::client::sdk::Fail(nullptr, VLM_E_ARGUMENT, "no client (NULL)");
  return Guard(&client->error, [&] {
    Require(address != nullptr, "vlm_client_connect: address is NULL");
    // Unknown bits are refused rather than ignored, so a program asking for something this library
    // does not know hears of it.
    Require((flags & ~VLM_CONNECT_ENCRYPT) == 0, "vlm_client_connect: unknown flags");
    Require(port != 0, "vlm_client_connect: port 0");
    client->client.Connect(address, port, (flags & VLM_CONNECT_ENCRYPT) != 0);
    return VLM_OK;
  });
}

// May be called as soon as vlm_client_connect has succeeded: PolledClient keeps the request until
// the server admits us. The outcome arrives as an event.
int vlm_client_login(vlm_client* client, const vlm_key* key, const char* name, const char* trip,
                     const char* user_text) {
  if (!client) return vlm::client::sdk::Fail(nullptr, VLM_E_ARGUMENT, "no client (NULL)");
  return Guard(&client->error, [&] {
    Require(key != nullptr,
            "vlm_client_login: no key; vlm_key_generate or vlm_key_from_pem makes one");
    Require(name != nullptr, "vlm_client_login: name is NULL");
    client->client.Login(key->key, name, vlm::client::sdk::OptionalText(trip),
                         vlm::client::sdk::OptionalText(user_text));
    return VLM_OK;
  });
}

int vlm_client_send_state(vlm_client* client, const vlm_state* state) {
  if (!client) return vlm::client::sdk::Fail(nullptr, VLM_E_ARGUMENT, "no client (NULL)");
  return Guard(&client->error, [&] {
    Require(state != nullptr, "vlm_client_send_state: state is NULL");
    vlm::protocol::UserState values;
    values.a = state->a;
    values.b = state->b;
    values.c = state->c;
    values.d = static_cast<char>(state->d);
    values.e = static_cast<char>(state->e);
    client->client.SendState(values);
    return VLM_OK;
  });
}

// Without recipients, to may be NULL. The text must be one JSON object, and a "private" member of
// its own does not survive, as the recipients come from to alone.
int vlm_client_send_json(vlm_client* client, const char* json, size_t length, const int32_t* to,
                         size_t count) {
  if (!client) return vlm::client::sdk::Fail(nullptr, VLM_E_ARGUMENT, "no client (NULL)");
  return Guard(&client->error, [&] {
    Require(json != nullptr, "vlm_client_send_json: json is NULL");
    Require(to != nullptr || count == 0, "vlm_client_send_json: to is NULL but count is not 0");
    client->client.SendJson(std::string(json, length),
                            std::vector<std::int32_t>(to, to + (to ? count : 0)));
    return VLM_OK;
  });
}

int vlm_client_set_field(vlm_client* client, int field, const char* value) {
  if (!client) return vlm::client::sdk::Fail(nullptr, VLM_E_ARGUMENT, "no client (NULL)");
  return Guard(&client->error, [&] {
    Require(value != nullptr, "vlm_client_set_field: value is NULL");
    client->client.SetField(field, value);
    return VLM_OK;
  });
}

// Does not wait for the connection to end. Keep calling vlm_client_poll until the disconnected
// event, since frames still held by the send limit leave during those calls.
int vlm_client_close(vlm_client* client) {
  if (!client) return vlm::client::sdk::Fail(nullptr, VLM_E_ARGUMENT, "no client (NULL)");
  return Guard(&client->error, [&] {
    client->client.Close();
    return VLM_OK;
  });
}

// Returns the number of events written, or an error code. The event texts are lent until the next
// poll of this client, and events beyond max stay queued for that poll.
int vlm_client_poll(vlm_client* client, int timeout_ms, vlm_event* events, size_t max) {
  if (!client) return vlm::client::sdk::Fail(nullptr, VLM_E_ARGUMENT, "no client (NULL)");
  return Guard(&client->error, [&] {
    Require(events != nullptr || max == 0, "vlm_client_poll: events is NULL but max is not 0");
    // Capped so that the count still fits the int that is returned.
    const std::size_t limit = max > INT_MAX ? INT_MAX : max;
    const std::vector<vlm::client::sdk::Event>& delivered = client->client.Poll(timeout_ms, limit);
    for (std::size_t i = 0; i < delivered.size(); ++i) {
      vlm::client::sdk::FillEvent(events[i], delivered[i]);
      // A broken connection is an event and not a failing return, so its text is stored here for
      // vlm_client_error to find. A disconnect with VLM_OK leaves the old text.
      if (delivered[i].type == VLM_EVENT_DISCONNECTED && delivered[i].reason != VLM_OK) {
        client->error = delivered[i].text;
      }
    }
    return vlm::client::sdk::Count(delivered.size());
  });
}

int vlm_client_state(const vlm_client* client) {
  if (!client) return vlm::client::sdk::Fail(nullptr, VLM_E_ARGUMENT, "no client (NULL)");
  return client->client.State();
}

int32_t vlm_client_user_id(const vlm_client* client) {
  return client ? client->client.UserId() : 0;
}

int vlm_client_fd(const vlm_client* client) { return client ? client->client.Fd() : -1; }

// *count is set first, and a roster larger than max still fills the array: with 5 users and max 3,
// the three lowest ids are written, *count is 5 and the return is VLM_E_BUFFER. The texts are lent
// from the roster, which a poll may change.
int vlm_client_users(vlm_client* client, vlm_user* users, size_t max, size_t* count) {
  if (!client) return vlm::client::sdk::Fail(nullptr, VLM_E_ARGUMENT, "no client (NULL)");
  return Guard(&client->error, [&] {
    Require(count != nullptr, "vlm_client_users: count is NULL");
    Require(users != nullptr || max == 0, "vlm_client_users: users is NULL but max is not 0");
    const auto& roster = client->client.Users();
    *count = roster.size();
    std::size_t i = 0;
    for (const auto& [id, user] : roster) {
      if (i == max) break;
      vlm::client::sdk::FillUser(users[i++], user, id == client->client.UserId());
    }
    if (max < roster.size()) {
      throw ApiError(VLM_E_BUFFER, "the roster holds " + std::to_string(roster.size()) +
                                       " users, room was given for " + std::to_string(max));
    }
    return VLM_OK;
  });
}

// The texts point into the roster's entry, so copy what must outlast the next call that polls,
// sends or closes.
int vlm_client_find_user(vlm_client* client, int32_t id, vlm_user* user) {
  if (!client) return vlm::client::sdk::Fail(nullptr, VLM_E_ARGUMENT, "no client (NULL)");
  return Guard(&client->error, [&] {
    Require(user != nullptr, "vlm_client_find_user: user is NULL");
    const auto& roster = client->client.Users();
    const auto found = roster.find(id);
    if (found == roster.end()) {
      throw ApiError(VLM_E_NOT_FOUND, "the roster has no user " + std::to_string(id));
    }
    vlm::client::sdk::FillUser(*user, found->second, id == client->client.UserId());
    return VLM_OK;
  });
}

int vlm_status_create(vlm_status** status) {
  return Guard(nullptr, [&] {
    Require(status != nullptr, "vlm_status_create: status is NULL");
    *status = nullptr;
    *status = new vlm_status();
    return VLM_OK;
  });
}

void vlm_status_free(vlm_status* status) { delete status; }

const char* vlm_status_error(const vlm_status* status) {
  return status ? status->error.c_str() : "no status handle (NULL)";
}

int vlm_status_query(vlm_status* status, const char* address, uint16_t port) {
  if (!status) return vlm::client::sdk::Fail(nullptr, VLM_E_ARGUMENT, "no status handle (NULL)");
  return Guard(&status->error, [&] {
    Require(address != nullptr, "vlm_status_query: address is NULL");
    Require(port != 0, "vlm_status_query: port 0");
    status->probe.Query(address, port);
    return VLM_OK;
  });
}

int vlm_status_poll(vlm_status* status, int timeout_ms, vlm_status_reply* replies, size_t max) {
  if (!status) return vlm::client::sdk::Fail(nullptr, VLM_E_ARGUMENT, "no status handle (NULL)");
  return Guard(&status->error, [&] {
    Require(replies != nullptr || max == 0, "vlm_status_poll: replies is NULL but max is not 0");
    const auto& answers = status->probe.Poll(timeout_ms, max > INT_MAX ? INT_MAX : max);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const vlm::client::sdk::StatusAnswer& answer = answers[i];
      vlm_status_reply& out = replies[i];
      std::memset(&out, 0, sizeof out);
      out.address = answer.address.c_str();
      out.address_length = answer.address.size();
      out.port = answer.port;
      out.round_trip_us = answer.roundTrip.count();
      out.raw = answer.raw.c_str();
      out.raw_length = answer.raw.size();
      // Static, since the pointers taken from it are used after this call.
      static const std::string empty;
      const auto& record = answer.record;
      // An answer without a readable record is still delivered: raw holds what came, the other
      // texts are empty and the record's numbers are 0.
      out.well_formed = record ? 1 : 0;
      out.name = record ? record->name.c_str() : empty.c_str();
      out.name_length = record ? record->name.size() : 0;
      out.version = record ? record->version.c_str() : empty.c_str();
      out.version_length = record ? record->version.size() : 0;
      out.stage = record ? record->stage.c_str() : empty.c_str();
      out.stage_length = record ? record->stage.size() : 0;
      out.count = record ? record->count : 0;
      out.capacity = record ? record->capacity : 0;
    }
    return vlm::client::sdk::Count(answers.size());
  });
}

int vlm_status_pending(const vlm_status* status) {
  if (!status) return vlm::client::sdk::Fail(nullptr, VLM_E_ARGUMENT, "no status handle (NULL)");
  return vlm::client::sdk::Count(status->probe.Pending());
}

}  // extern "C"
