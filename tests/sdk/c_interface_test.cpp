// The C interface end to end against the real vlm-server: login in clear and encrypted, the
// state relay, chat to everyone and in private, fields and the roster, closing, the send limit,
// the status query, and the calls' errors.
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/sdk/sdk_support.hpp"
#include "vlm/client.h"

namespace vlm::client::sdk {
namespace {

bool IsJson(const Seen& event) { return event.type == VLM_EVENT_JSON; }

class LoginTest : public ::testing::TestWithParam<bool> {};

TEST_P(LoginTest, ConnectedThenLoggedInWithTheStageOnlyWhenEncrypted) {
  const bool encrypt = GetParam();
  Server server;
  Client client;
  ASSERT_EQ(vlm_client_state(client.get()), VLM_STATE_IDLE);
  ASSERT_EQ(vlm_client_connect(client.get(), "127.0.0.1", server.Port(),
                               encrypt ? VLM_CONNECT_ENCRYPT : 0),
            VLM_OK);
  EXPECT_EQ(vlm_client_state(client.get()), VLM_STATE_CONNECTING);
  // Asked for before the server admitted us: it waits for the admission.
  ASSERT_EQ(vlm_client_login(client.get(), SharedKey(), "alice", "secret", "hello"), VLM_OK);

  const auto connected = client.WaitFor([](const Seen& e) { return e.type != 0; });
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->type, VLM_EVENT_CONNECTED);
  const auto loggedIn = client.WaitFor(VLM_EVENT_LOGGED_IN);
  ASSERT_TRUE(loggedIn) << client.Error();
  EXPECT_GT(loggedIn->userId, 0);
  EXPECT_EQ(loggedIn->userId, vlm_client_user_id(client.get()));
  EXPECT_EQ(vlm_client_state(client.get()), VLM_STATE_LOGGED_IN);
  EXPECT_EQ(loggedIn->text, encrypt ? "stage:sdk" : "");

  // Our own record arrives as the server holds it, the Join's fields included.
  const auto self = client.WaitFor(VLM_EVENT_USER_JOINED);
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->self);
  EXPECT_EQ(self->user, loggedIn->userId);
  EXPECT_EQ(self->name, "alice");
  EXPECT_EQ(self->trip.size(), 20u);
  EXPECT_EQ(self->userText, "hello");
  EXPECT_EQ(self->address, "127.0.0.1");
  EXPECT_TRUE(self->online);

  // Sending works in both modes: the server relays what this session sends.
  const char json[] = "{\"say\":\"hi\"}";
  ASSERT_EQ(vlm_client_send_json(client.get(), json, sizeof json - 1, nullptr, 0), VLM_OK);
  const auto echo = client.WaitFor(IsJson);
  ASSERT_TRUE(echo) << client.Error();
  EXPECT_EQ(echo->text, json);
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, LoginTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

TEST(StateRelayTest, OthersReceiveTheFiveValuesBitForBitAndTheSenderNothing) {
  Server server;
  Client a, b;
  a.LogIn(server.Port(), "a");
  b.LogIn(server.Port(), "b", false);
  // Once a knows b, b's session is in the room and gets a's updates.
  ASSERT_TRUE(a.WaitFor([&](const Seen& e) {
    return e.type == VLM_EVENT_USER_JOINED && e.user == vlm_client_user_id(b.get());
  }));
  const vlm_state sent{-32768, 1234, 32767, 0, 255};
  ASSERT_EQ(vlm_client_send_state(a.get(), &sent), VLM_OK);
  const auto notice = b.WaitFor(VLM_EVENT_STATE);
  ASSERT_TRUE(notice) << b.Error();
  EXPECT_EQ(notice->userId, vlm_client_user_id(a.get()));
  EXPECT_EQ(notice->state.a, sent.a);
  EXPECT_EQ(notice->state.b, sent.b);
  EXPECT_EQ(notice->state.c, sent.c);
  EXPECT_EQ(notice->state.d, sent.d);
  EXPECT_EQ(notice->state.e, sent.e);
  // The server sends no notice back to its sender: a JSON marker arrives first.
  const char marker[] = "{\"marker\":1}";
  ASSERT_EQ(vlm_client_send_json(a.get(), marker, sizeof marker - 1, nullptr, 0), VLM_OK);
  const auto next = a.WaitFor([](const Seen& e) {
    return e.type == VLM_EVENT_STATE || e.type == VLM_EVENT_JSON;
  });
  ASSERT_TRUE(next);
  EXPECT_EQ(next->type, VLM_EVENT_JSON);
}

TEST(ChatTest, ToEveryoneReachesAllAndPrivateOnlyTheListed) {
  Server server;
  Client a, b, c;
  a.LogIn(server.Port(), "a");
  b.LogIn(server.Port(), "b");
  c.LogIn(server.Port(), "c", false);
  const std::int32_t bId = vlm_client_user_id(b.get());

  const std::string hello = "{\"text\":\"hello \\u00e9\", \"n\": 1.50}";
  ASSERT_EQ(vlm_client_send_json(a.get(), hello.data(), hello.size(), nullptr, 0), VLM_OK);
  for (Client* receiver : {&a, &b, &c}) {
    const auto got = receiver->WaitFor(IsJson);
    ASSERT_TRUE(got) << receiver->Error();
    EXPECT_EQ(got->text, hello) << "the text arrives as the sender wrote it";
    EXPECT_EQ(got->userId, vlm_client_user_id(a.get()));
    EXPECT_TRUE(std::regex_match(got->time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")))
        << got->time;
  }

  // The recipients given replace any "private" the object named itself.
  const std::string whisper = "{\"text\":\"psst\",\"private\":[999]}";
  ASSERT_EQ(vlm_client_send_json(a.get(), whisper.data(), whisper.size(), &bId, 1), VLM_OK);
  const std::string after = "{\"text\":\"after\"}";
  ASSERT_EQ(vlm_client_send_json(a.get(), after.data(), after.size(), nullptr, 0), VLM_OK);

  const auto secret = b.WaitFor(IsJson);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->text, "{\"text\":\"psst\",\"private\":[" + std::to_string(bId) + "]}");
  for (Client* other : {&a, &c}) {
    const auto next = other->WaitFor(IsJson);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->text, after) << "a private message reached someone not listed";
  }
}

TEST(RosterTest, FieldsAddressesChangesAndDepartures) {
  Server server;
  Client a, b;
  a.LogIn(server.Port(), "a");
  ASSERT_EQ(vlm_client_set_option(b.get(), VLM_OPTION_UDP_PORT, 4242), VLM_OK);
  b.LogIn(server.Port(), "bob", true, "trip source", "text of b");
  const std::int32_t aId = vlm_client_user_id(a.get());
  const std::int32_t bId = vlm_client_user_id(b.get());

  const auto joined = a.WaitFor([&](const Seen& e) {
    return e.type == VLM_EVENT_USER_JOINED && e.user == bId;
  });
  ASSERT_TRUE(joined) << a.Error();
  EXPECT_FALSE(joined->self);
  EXPECT_EQ(joined->name, "bob");
  EXPECT_EQ(joined->trip.size(), 20u);
  EXPECT_EQ(joined->userText, "text of b");
  EXPECT_EQ(joined->address, "127.0.0.1");
  EXPECT_EQ(joined->udpPort, 4242);

  // The roster as a table: ascending ids, our own flagged, and the count when room is short.
  size_t count = 0;
  vlm_user users[4];
  EXPECT_EQ(vlm_client_users(a.get(), users, 1, &count), VLM_E_BUFFER);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(vlm_client_users(a.get(), users, 4, &count), VLM_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(users[0].id, aId);
  EXPECT_EQ(users[0].is_self, 1);
  EXPECT_EQ(users[1].id, bId);
  EXPECT_EQ(std::string(users[1].name, users[1].name_length), "bob");
  EXPECT_EQ(users[1].name[users[1].name_length], '\0');
  vlm_user found;
  ASSERT_EQ(vlm_client_find_user(a.get(), bId, &found), VLM_OK);
  EXPECT_EQ(found.udp_port, 4242);
  EXPECT_EQ(vlm_client_find_user(a.get(), bId + 100, &found), VLM_E_NOT_FOUND);

  ASSERT_EQ(vlm_client_set_field(b.get(), VLM_FIELD_NAME, "robert"), VLM_OK);
  const auto changed = a.WaitFor([&](const Seen& e) {
    return e.type == VLM_EVENT_USER_CHANGED && e.user == bId;
  });
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->changed, static_cast<std::uint32_t>(VLM_CHANGED_NAME));
  EXPECT_EQ(changed->name, "robert");
  EXPECT_EQ(changed->userText, "text of b");

  // Closing by the client: its own poll reports the end, the others see it leave.
  ASSERT_EQ(vlm_client_close(b.get()), VLM_OK);
  const auto closed = b.WaitFor(VLM_EVENT_DISCONNECTED);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, VLM_OK);
  EXPECT_EQ(vlm_client_state(b.get()), VLM_STATE_IDLE);
  const auto left = a.WaitFor([&](const Seen& e) {
    return e.type == VLM_EVENT_USER_LEFT && e.user == bId;
  });
  ASSERT_TRUE(left);
  EXPECT_EQ(left->name, "robert");
  ASSERT_EQ(vlm_client_users(a.get(), users, 4, &count), VLM_OK);
  EXPECT_EQ(count, 1u);
}

TEST(ServerEndTest, AStoppedServerIsADisconnectionWithItsReason) {
  Server server;
  Client client;
  client.LogIn(server.Port(), "a");
  server.Process().Terminate();
  const auto ended = client.WaitFor(VLM_EVENT_DISCONNECTED);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, VLM_E_CLOSED);
  EXPECT_FALSE(ended->text.empty());
  EXPECT_EQ(client.Error(), ended->text);
  EXPECT_EQ(vlm_client_state(client.get()), VLM_STATE_IDLE);
  EXPECT_EQ(vlm_client_fd(client.get()), -1);
  size_t count = 1;
  EXPECT_EQ(vlm_client_users(client.get(), nullptr, 0, &count), VLM_OK);
  EXPECT_EQ(count, 0u);
}

// What waited for the send limit when the server went is lost, and the end says so instead of
// passing for a clean close, whether the server's end came as a close or as a reset (it resets
// when our frames are still unread in its buffer).
TEST(ServerEndTest, AServerGoneWhileClosingWithFramesWaitingIsNoCleanClose) {
  Server server(kDefaultLimits);
  Client client;
  client.LogIn(server.Port(), "a");
  // A second of the default limit's budget and more: the last ones wait.
  for (int i = 0; i < 200; ++i) {
    const vlm_state state{static_cast<int16_t>(i), 0, 0, 0, 0};
    ASSERT_EQ(vlm_client_send_state(client.get(), &state), VLM_OK);
  }
  const char message[] = "{\"late\":1}";
  ASSERT_EQ(vlm_client_send_json(client.get(), message, sizeof message - 1, nullptr, 0), VLM_OK);
  ASSERT_EQ(vlm_client_close(client.get()), VLM_OK);
  ASSERT_EQ(vlm_client_state(client.get()), VLM_STATE_CLOSING);
  server.Process().Terminate();
  const auto ended = client.WaitFor(VLM_EVENT_DISCONNECTED);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, VLM_E_CLOSED);
  EXPECT_NE(ended->text.find("waiting for the send limit"), std::string::npos) << ended->text;
}

TEST(ServerEndTest, AFullServerRefusesWithVlmEFull) {
  Server server(kHighLimits, 0);
  Client client;
  ASSERT_EQ(vlm_client_connect(client.get(), "127.0.0.1", server.Port(), 0), VLM_OK);
  const auto ended = client.WaitFor(VLM_EVENT_DISCONNECTED);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, VLM_E_FULL);
}

TEST(ServerEndTest, NobodyListeningIsASystemError) {
  const std::uint16_t port = test_support::FreePort();
  Client client;
  ASSERT_EQ(vlm_client_connect(client.get(), "127.0.0.1", port, 0), VLM_OK);
  const auto ended = client.WaitFor(VLM_EVENT_DISCONNECTED);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, VLM_E_SYSTEM);
  EXPECT_NE(ended->text.find("Connection refused"), std::string::npos) << ended->text;
  // The handle connects again after a failure.
  Server server;
  client.LogIn(server.Port(), "again");
}

// With the server's default limits (60 and 100 bytes per second), a client that sends state
// updates as fast as it can is neither throttled nor banished: updates that wait for the limit
// are replaced by newer ones, and the latest one arrives. Closing still sends what waits.
TEST(SendLimitTest, StateUpdatesCoalesceUnderTheServersDefaultLimits) {
  Server server(kDefaultLimits);
  Client a, b;
  a.LogIn(server.Port(), "a");
  b.LogIn(server.Port(), "b");
  ASSERT_TRUE(b.WaitFor([&](const Seen& e) {
    return e.type == VLM_EVENT_USER_JOINED && e.user == vlm_client_user_id(a.get());
  }, 30s));
  ASSERT_TRUE(a.WaitFor([&](const Seen& e) {
    return e.type == VLM_EVENT_USER_JOINED && e.user == vlm_client_user_id(b.get());
  }, 30s));
  constexpr int kUpdates = 1000;
  for (int i = 1; i <= kUpdates; ++i) {
    const vlm_state state{static_cast<int16_t>(i), 0, 0, 0, 0};
    ASSERT_EQ(vlm_client_send_state(a.get(), &state), VLM_OK) << a.Error();
  }
  const char bye[] = "{\"bye\":true}";
  ASSERT_EQ(vlm_client_send_json(a.get(), bye, sizeof bye - 1, nullptr, 0), VLM_OK);
  ASSERT_EQ(vlm_client_close(a.get()), VLM_OK);
  EXPECT_EQ(vlm_client_state(a.get()), VLM_STATE_CLOSING);
  EXPECT_EQ(vlm_client_send_json(a.get(), bye, sizeof bye - 1, nullptr, 0), VLM_E_STATE);

  // The frames waiting for the limit leave during a's polls: both clients poll, as games do.
  bool latest = false;
  bool farewell = false;
  bool closed = false;
  int received = 0;
  for (const Clock::time_point deadline = Clock::now() + 60s;
       !(latest && farewell && closed) && Clock::now() < deadline;) {
    a.PollOnce(10);
    b.PollOnce(10);
    if (const auto ended = a.WaitFor(VLM_EVENT_DISCONNECTED, 0ms)) {
      EXPECT_EQ(ended->reason, VLM_OK);
      closed = true;
    }
    while (const auto event = b.WaitFor(
               [](const Seen& e) { return e.type == VLM_EVENT_STATE || e.type == VLM_EVENT_JSON; },
               0ms)) {
      if (event->type == VLM_EVENT_STATE) {
        ++received;
        latest = event->state.a == kUpdates;
      } else {
        EXPECT_TRUE(latest) << "the message queued after the last state came before it";
        EXPECT_EQ(event->text, bye);
        farewell = true;
      }
    }
  }
  EXPECT_TRUE(latest) << "the latest state never arrived";
  EXPECT_TRUE(farewell) << "the message queued before closing was lost";
  EXPECT_TRUE(closed);
  EXPECT_LT(received, kUpdates / 4);
  EXPECT_EQ(server.Process().CountLogged("INFO: Receive limit exceeded"), 0u);
  EXPECT_EQ(server.Process().CountLogged("INFO: Banished session"), 0u);
}

TEST(StatusQueryTest, TheServerAnswersWithItsRecordAndASilentPortStaysAsked) {
  Server server;
  const std::uint16_t silent = test_support::FreePort();
  vlm_status* status = nullptr;
  ASSERT_EQ(vlm_status_create(&status), VLM_OK);
  ASSERT_EQ(vlm_status_query(status, "127.0.0.1", server.Port()), VLM_OK);
  ASSERT_EQ(vlm_status_query(status, "127.0.0.1", silent), VLM_OK);
  EXPECT_EQ(vlm_status_pending(status), 2);
  vlm_status_reply replies[4];
  int n = 0;
  for (const Clock::time_point deadline = Clock::now() + kEventTimeout;
       n == 0 && Clock::now() < deadline;) {
    n = vlm_status_poll(status, 100, replies, 4);
  }
  ASSERT_EQ(n, 1) << vlm_status_error(status);
  EXPECT_EQ(std::string(replies[0].address, replies[0].address_length), "127.0.0.1");
  EXPECT_EQ(replies[0].port, server.Port());
  EXPECT_EQ(replies[0].well_formed, 1);
  EXPECT_EQ(std::string(replies[0].name, replies[0].name_length), "sdk test");
  EXPECT_EQ(std::string(replies[0].stage, replies[0].stage_length), "stage:sdk");
  EXPECT_EQ(replies[0].capacity, 50);
  EXPECT_EQ(replies[0].count, 0);
  EXPECT_GE(replies[0].round_trip_us, 0);
  EXPECT_EQ(vlm_status_pending(status), 1);
  EXPECT_EQ(vlm_status_poll(status, 0, replies, 4), 0);
  vlm_status_free(status);
}

// Each call refuses what does not fit, with its code and a message for the handle and thread.
TEST(CallErrorTest, EachRefusalHasItsCodeAndAMessage) {
  Client client;
  vlm_client* c = client.get();
  const vlm_state state{};
  vlm_event events[1];
  struct Case {
    const char* what;
    std::function<int()> call;
    int code;
    const char* words;
  };
  const std::vector<Case> cases = {
      {"a host name", [&] { return vlm_client_connect(c, "localhost", 1, 0); }, VLM_E_ARGUMENT,
       "vlm_resolve"},
      {"port 0", [&] { return vlm_client_connect(c, "127.0.0.1", 0, 0); }, VLM_E_ARGUMENT,
       "port"},
      {"unknown flags", [&] { return vlm_client_connect(c, "127.0.0.1", 1, 8); }, VLM_E_ARGUMENT,
       "flags"},
      {"state before login", [&] { return vlm_client_send_state(c, &state); }, VLM_E_STATE,
       "logged-in"},
      {"login while idle", [&] { return vlm_client_login(c, SharedKey(), "x", nullptr, nullptr); },
       VLM_E_STATE, "not connected"},
      {"no key", [&] { return vlm_client_login(c, nullptr, "x", nullptr, nullptr); },
       VLM_E_ARGUMENT, "key"},
      {"events NULL", [&] { return vlm_client_poll(c, 0, nullptr, 1); }, VLM_E_ARGUMENT,
       "events"},
      {"unknown option", [&] { return vlm_client_set_option(c, 99, 1); }, VLM_E_ARGUMENT,
       "option"},
      {"negative limit", [&] { return vlm_client_set_option(c, VLM_OPTION_SEND_LIMIT, -1); },
       VLM_E_ARGUMENT, "limit"},
      {"key bits", [&] { vlm_key* k; return vlm_key_generate(512, &k); }, VLM_E_ARGUMENT,
       "1024"},
      {"not a PEM key", [&] { vlm_key* k; return vlm_key_from_pem("junk", 4, &k); }, VLM_E_KEY,
       "PEM"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(test.call(), test.code);
    EXPECT_NE(std::string(vlm_last_error()).find(test.words), std::string::npos)
        << vlm_last_error();
  }
  // The handle keeps the message of its own last failure, the thread that of its last one.
  EXPECT_NE(client.Error().find("send limit"), std::string::npos) << client.Error();
  EXPECT_NE(std::string(vlm_last_error()).find("PEM"), std::string::npos);
  EXPECT_EQ(vlm_client_poll(nullptr, 0, events, 1), VLM_E_ARGUMENT);
  EXPECT_STREQ(vlm_error_name(VLM_E_TIMEOUT), "VLM_E_TIMEOUT");
  EXPECT_EQ(vlm_version(), VLM_CLIENT_VERSION);
  EXPECT_EQ(std::string(vlm_version_string()),
            std::to_string(VLM_CLIENT_VERSION_MAJOR) + "." +
                std::to_string(VLM_CLIENT_VERSION_MINOR) + "." +
                std::to_string(VLM_CLIENT_VERSION_PATCH));
  // An idle handle has nothing to wait for: a poll without a timeout returns at once.
  EXPECT_EQ(vlm_client_poll(c, -1, events, 1), 0);
}

TEST(CallErrorTest, LoggedInCallsCheckTheirValues) {
  Server server;
  Client client;
  client.LogIn(server.Port(), "a");
  vlm_client* c = client.get();
  const std::string longName(33, 'n');
  const std::int32_t nobody = -1;
  struct Case {
    const char* what;
    std::function<int()> call;
    int code;
  };
  const std::vector<Case> cases = {
      {"name of 33 bytes", [&] { return vlm_client_set_field(c, VLM_FIELD_NAME, longName.c_str()); },
       VLM_E_ARGUMENT},
      {"empty user text", [&] { return vlm_client_set_field(c, VLM_FIELD_USER_TEXT, ""); },
       VLM_E_ARGUMENT},
      {"field 240", [&] { return vlm_client_set_field(c, 240, "1.2.3.4"); }, VLM_E_ARGUMENT},
      {"JSON array", [&] { return vlm_client_send_json(c, "[1]", 3, nullptr, 0); },
       VLM_E_ARGUMENT},
      {"not JSON", [&] { return vlm_client_send_json(c, "{", 1, nullptr, 0); }, VLM_E_ARGUMENT},
      {"negative id", [&] { return vlm_client_send_json(c, "{}", 2, &nobody, 1); },
       VLM_E_ARGUMENT},
      {"second login", [&] { return vlm_client_login(c, SharedKey(), "b", nullptr, nullptr); },
       VLM_E_STATE},
      {"second connect", [&] { return vlm_client_connect(c, "127.0.0.1", server.Port(), 0); },
       VLM_E_STATE},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(test.call(), test.code) << client.Error();
  }
  EXPECT_EQ(vlm_client_state(c), VLM_STATE_LOGGED_IN) << "a refused call leaves the connection";
}

TEST(KeyTest, APemRoundTripGivesAKeyThatLogsIn) {
  size_t length = 0;
  EXPECT_EQ(vlm_key_to_pem(SharedKey(), nullptr, 0, &length), VLM_E_BUFFER);
  std::string pem(length + 1, '\0');
  ASSERT_EQ(vlm_key_to_pem(SharedKey(), &pem[0], pem.size(), &length), VLM_OK);
  pem.resize(length);
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  vlm_key* read = nullptr;
  ASSERT_EQ(vlm_key_from_pem(pem.data(), pem.size(), &read), VLM_OK) << vlm_last_error();

  Server server;
  Client client;
  ASSERT_EQ(vlm_client_connect(client.get(), "127.0.0.1", server.Port(), VLM_CONNECT_ENCRYPT),
            VLM_OK);
  ASSERT_EQ(vlm_client_login(client.get(), read, "from pem", nullptr, nullptr), VLM_OK);
  vlm_key_free(read);  // the client keeps its own copy
  ASSERT_TRUE(client.WaitFor(VLM_EVENT_LOGGED_IN)) << client.Error();
}

// Only names the hosts file answers, so that no query leaves the machine.
TEST(ResolveTest, NumericAddressesPassAndLocalhostIsItsIpv4Address) {
  char address[64];
  ASSERT_EQ(vlm_resolve("127.0.0.1", address, sizeof address), VLM_OK);
  EXPECT_STREQ(address, "127.0.0.1");
  ASSERT_EQ(vlm_resolve("[::1]", address, sizeof address), VLM_OK);
  EXPECT_STREQ(address, "::1");
  ASSERT_EQ(vlm_resolve("localhost", address, sizeof address), VLM_OK);
  EXPECT_STREQ(address, "127.0.0.1");
  EXPECT_EQ(vlm_resolve("127.0.0.1", address, 4), VLM_E_BUFFER);
  EXPECT_EQ(vlm_resolve("", address, sizeof address), VLM_E_ARGUMENT);
}

}  // namespace
}  // namespace vlm::client::sdk
