// The header-only C++ wrapper over the C interface, against the real server: its owners, its
// copies of the poll's events and users, and its exceptions.
#include <vlm/client.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/sdk/sdk_support.hpp"

namespace vlm::client::sdk {
namespace {

std::optional<vlm::Event> Await(vlm::Client& client, int type) {
  for (const Clock::time_point deadline = Clock::now() + kEventTimeout;
       Clock::now() < deadline;) {
    for (vlm::Event& event : client.Poll(std::chrono::milliseconds(20))) {
      if (event.type == type) return event;
    }
  }
  return std::nullopt;
}

TEST(CppWrapperTest, LogsInChatsAndReadsTheRoster) {
  Server server;
  vlm::Key key = vlm::Key::FromPem(vlm::Key::Generate(1024).ToPem());
  vlm::Client alice;
  vlm::Client bob;
  alice.Connect("127.0.0.1", server.Port());
  alice.Login(key, "alice");
  ASSERT_TRUE(Await(alice, VLM_EVENT_LOGGED_IN)) << alice.LastError();
  bob.Connect(vlm::Resolve("localhost"), server.Port(), false);
  bob.Login(key, "bob", std::nullopt, std::string("about bob"));
  ASSERT_TRUE(Await(bob, VLM_EVENT_LOGGED_IN)) << bob.LastError();

  std::optional<vlm::Event> joined;
  while ((joined = Await(alice, VLM_EVENT_USER_JOINED)) && joined->user.self) {
  }
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->user.name, "bob");
  EXPECT_EQ(joined->user.userText, "about bob");

  alice.SendJson("{\"text\":\"to bob\"}", {bob.UserId()});
  const auto message = Await(bob, VLM_EVENT_JSON);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->userId, alice.UserId());
  EXPECT_NE(message->text.find("to bob"), std::string::npos);

  const std::vector<vlm::User> users = alice.Users();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_TRUE(users[0].self);
  EXPECT_EQ(users[1].name, "bob");
  EXPECT_FALSE(alice.FindUser(bob.UserId() + 100));

  vlm::Client moved = std::move(bob);
  moved.Close();
  const auto ended = Await(moved, VLM_EVENT_DISCONNECTED);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, VLM_OK);
}

TEST(CppWrapperTest, RefusedCallsThrowTheirCodeAndMessage) {
  vlm::Client client;
  try {
    client.Connect("game.example", 39390);
    FAIL() << "a host name was taken";
  } catch (const vlm::Error& error) {
    EXPECT_EQ(error.code(), VLM_E_ARGUMENT);
    EXPECT_NE(std::string(error.what()).find("vlm_resolve"), std::string::npos);
  }
  EXPECT_THROW(client.SendState(vlm_state{}), vlm::Error);
  EXPECT_THROW(vlm::Key::FromPem("not a key"), vlm::Error);
  EXPECT_EQ(vlm::Version(), VLM_CLIENT_VERSION);
}

TEST(CppWrapperTest, StatusQueryOfTheServer) {
  Server server;
  vlm::StatusQuery query;
  query.Query("127.0.0.1", server.Port());
  std::vector<vlm::StatusReply> replies;
  for (const Clock::time_point deadline = Clock::now() + kEventTimeout;
       replies.empty() && Clock::now() < deadline;) {
    replies = query.Poll(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].wellFormed);
  EXPECT_EQ(replies[0].name, "sdk test");
  EXPECT_EQ(query.Pending(), 0);
}

}  // namespace
}  // namespace vlm::client::sdk
