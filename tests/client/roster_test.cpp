// The roster's bookkeeping: which requests it asks for, and how it tells a departure from an
// answer still on its way (the server does not answer for a user it has removed).
#include "client/roster.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <ostream>
#include <string>

#include "account/account.hpp"
#include "client/errors.hpp"
#include "protocol/commands.hpp"
#include "protocol/encoding.hpp"

namespace vlm::client {

namespace {

struct Request {
  std::int32_t id;
  std::uint32_t known;
};

std::vector<Request> Decode(const std::vector<protocol::Command>& commands) {
  std::vector<Request> out;
  for (const protocol::Command& command : commands) {
    EXPECT_EQ(command.header(), protocol::kUserDataRequest);
    Request request{};
    protocol::Deserialize(command.body(), request.id, request.known);
    out.push_back(request);
  }
  return out;
}

// The server's side: answers a request from the real store, or nothing, as the dispatcher does.
std::optional<client::ChangeRecord> Answer(const account::Account& account,
                                           const Request& request) {
  const auto id = static_cast<std::uint32_t>(request.id);
  if (request.known >= account.GetRevision(id)) return std::nullopt;
  return client::ParseChangeRecord(account.ChangesSince(id, request.known));
}

class RosterTest : public ::testing::Test {
 protected:
  RosterTest() {
    own_ = account_.Register("me");
    account_.SetName(own_, "me");
    alice_ = account_.Register("a");
    account_.SetName(alice_, "alice");
  }

  void Announce(std::uint32_t id) {
    roster_.OnUserRevision({static_cast<std::int32_t>(id), account_.GetRevision(id)});
  }
  // Sends the roster's requests to the store and feeds back the answers there are.
  std::vector<client::RosterEvent> Exchange() {
    std::vector<client::RosterEvent> events;
    for (const Request& request : Decode(roster_.TakeRequests())) {
      if (auto record = Answer(account_, request)) {
        for (auto& event : roster_.OnUserData(*record)) events.push_back(event);
      }
    }
    return events;
  }

  account::Account account_;
  std::uint32_t own_ = 0;
  std::uint32_t alice_ = 0;
  client::Roster roster_{1};
};

TEST_F(RosterTest, FetchesWhatChangedSinceTheRevisionItHolds) {
  Announce(own_);
  Announce(alice_);
  const std::vector<Request> first = Decode(roster_.TakeRequests());
  // Both users from revision 0, then the probe for our own record.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].id, 1);
  EXPECT_EQ(first[0].known, 0u);
  EXPECT_EQ(first[1].id, 2);
  EXPECT_EQ(first[2].id, 1);
  EXPECT_EQ(first[2].known, 0u);
  for (const Request& request : first) roster_.OnUserData(*Answer(account_, request));
  ASSERT_NE(roster_.Find(2), nullptr);
  EXPECT_EQ(roster_.Find(2)->name, "alice");
  EXPECT_EQ(roster_.Outstanding(), 0u);

  const std::uint32_t held = roster_.Find(2)->revision;
  account_.SetUserText(alice_, "hello");
  Announce(alice_);
  const std::vector<Request> second = Decode(roster_.TakeRequests());
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].id, 2);
  EXPECT_EQ(second[0].known, held);
  const auto events = roster_.OnUserData(*Answer(account_, second[0]));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, client::RosterEvent::Kind::kChanged);
  EXPECT_EQ(events[0].record.fieldIds, std::vector<std::uint16_t>{165});
  ASSERT_TRUE(events[0].before);
  EXPECT_EQ(events[0].before->userText, "");
  EXPECT_EQ(events[0].user.userText, "hello");
  EXPECT_EQ(events[0].user.name, "alice");
}

TEST_F(RosterTest, ADepartureShowsAsAnAnswerThatNeverCame) {
  Announce(own_);
  Announce(alice_);
  Exchange();
  ASSERT_NE(roster_.Find(2), nullptr);

  // The server's Logout: offline with a revision everybody hears of, then the record is gone.
  account_.SetOffline(alice_);
  Announce(alice_);
  account_.Remove(alice_);
  const auto events = Exchange();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, client::RosterEvent::Kind::kLeft);
  EXPECT_EQ(events[0].user.name, "alice");
  EXPECT_EQ(roster_.Find(2), nullptr);
  EXPECT_EQ(roster_.Outstanding(), 0u);
}

TEST_F(RosterTest, AsksAgainForARevisionAnnouncedWhileItsRequestWasOut) {
  Announce(alice_);
  const std::vector<Request> first = Decode(roster_.TakeRequests());
  ASSERT_EQ(first.size(), 2u);
  // The answer reflects the store when the server read the request: before the change.
  const auto answer = Answer(account_, first[0]);
  account_.SetName(alice_, "alicia");
  Announce(alice_);
  EXPECT_TRUE(roster_.TakeRequests().empty());  // one request per user at a time
  roster_.OnUserData(*answer);
  roster_.OnUserData(*Answer(account_, first[1]));
  const auto events = Exchange();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].user.name, "alicia");
  EXPECT_EQ(events[0].before->name, "alice");
}

TEST_F(RosterTest, IgnoresARevisionItAlreadyHolds) {
  Announce(alice_);
  Exchange();
  Announce(alice_);
  EXPECT_TRUE(roster_.TakeRequests().empty());
  roster_.OnUserRevision({0, 5});  // no user
  EXPECT_TRUE(roster_.TakeRequests().empty());
}

// A hostile server can name a new user in a ten-byte frame, far faster than we can ask about
// them; each way it can hand us one is refused once kMaxUsers are held.
struct FloodCase {
  const char* name;
  bool asRecords;  // UserData nobody asked for, instead of UserRevision
};

void PrintTo(const FloodCase& flood, std::ostream* out) { *out << flood.name; }

class RosterFloodTest : public ::testing::TestWithParam<FloodCase> {};

TEST_P(RosterFloodTest, EverNewUsersPastTheBoundAreAProtocolError) {
  client::Roster roster(1);
  const auto offer = [&](std::int32_t id) {
    if (GetParam().asRecords) {
      client::ChangeRecord record;
      record.userId = id;
      record.revision = 1;
      roster.OnUserData(record);
    } else {
      roster.OnUserRevision({id, 1});
    }
  };
  // The server answers nothing; the loop takes requests now and then, as the tools do.
  const auto bound = static_cast<std::int32_t>(client::Roster::kMaxUsers);
  for (std::int32_t id = 1; id <= bound; ++id) {
    offer(id);
    if (id % 100 == 0) roster.TakeRequests();
  }
  offer(bound);  // one already held is no new user
  try {
    offer(bound + 1);
    FAIL() << "one user past the bound was taken";
  } catch (const client::ProtocolError& error) {
    EXPECT_STREQ(error.what(), "the server announced more than 65536 users");
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, RosterFloodTest,
                         ::testing::Values(FloodCase{"Revisions", false},
                                           FloodCase{"UnaskedRecords", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A busy real server: users come and go, a few at a time, many more in all than the bound.
// Each departure shows only as an answer that never came, and must free its user's place.
TEST_F(RosterTest, ChurnWellPastTheBoundInAllFitsWhileFewAreHereAtOnce) {
  Announce(own_);
  Announce(alice_);
  Exchange();
  std::deque<std::uint32_t> here;
  std::size_t joined = 0;
  std::size_t left = 0;
  const auto count = [&](const std::vector<client::RosterEvent>& events) {
    for (const auto& event : events) {
      joined += event.kind == client::RosterEvent::Kind::kJoined;
      left += event.kind == client::RosterEvent::Kind::kLeft;
    }
  };
  const std::size_t total = client::Roster::kMaxUsers + client::Roster::kMaxUsers / 2;
  for (std::size_t n = 0; n < total; ++n) {
    const std::uint32_t id = account_.Register("k");
    account_.SetName(id, "u");
    Announce(id);
    here.push_back(id);
    if (here.size() > 3) {
      // The server's Logout, as above: a last revision, then the record is gone.
      const std::uint32_t gone = here.front();
      here.pop_front();
      account_.SetOffline(gone);
      Announce(gone);
      account_.Remove(gone);
    }
    ASSERT_NO_THROW(count(Exchange())) << "after " << n << " users";
  }
  EXPECT_EQ(joined, total);
  EXPECT_EQ(left, total - here.size());
  EXPECT_EQ(roster_.Users().size(), 2 + here.size());
  EXPECT_EQ(roster_.Outstanding(), 0u);
}

}  // namespace

}  // namespace vlm::client
