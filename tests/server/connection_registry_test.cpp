// Which connection each user id finds, as registrations, logouts and closures come, and the
// stages one connection goes through.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "network/session.hpp"
#include "server/connection_registry.hpp"
#include "server/connection_state.hpp"

namespace vlm::server {

namespace {

// kDrop: the session goes without its closure reaching the registry.
enum class Step { kRegister, kRegisterRefused, kLogOut, kForget, kDrop };

// connection is an index into the test's three sessions, 0 to 2. What user means depends on the
// step: the id to register or, for kForget, the id that Forget must return, 0 if the connection
// held none. kLogOut and kDrop do not read it.
struct Action {
  Step step;
  std::size_t connection;
  std::int32_t user;
};

// The name also becomes part of the test's name, so it has to be unique and made of letters,
// digits or underscores. userOf needs three entries, one per session, with 0 for a connection
// without a user.
struct RoutingCase {
  const char* name;
  std::vector<Action> actions;
  // User id -> index of the connection it finds; users not listed find none.
  std::map<std::int32_t, std::size_t> found;
  // UserOf of each connection that is still there.
  std::vector<std::optional<std::int32_t>> userOf;
};
void PrintTo(const RoutingCase& c, std::ostream* os) { *os << c.name; }

class ConnectionRoutingTest : public ::testing::TestWithParam<RoutingCase> {};

TEST_P(ConnectionRoutingTest, EachUserFindsTheConnectionThatHoldsIt) {
  const RoutingCase& c = GetParam();
  boost::asio::io_context io;
  std::vector<std::shared_ptr<network::Session>> sessions;
  // The io_context is never run; the sessions serve only as distinct objects for the registry to
  // tell apart.
  for (int i = 0; i < 3; ++i) sessions.push_back(std::make_shared<network::Session>(io));
  ConnectionRegistry registry;
  for (const Action& a : c.actions) {
    switch (a.step) {
      case Step::kRegister:
        registry.Register(sessions[a.connection], a.user);
        break;
      case Step::kRegisterRefused:
        // The lookups after the loop also show that a refused call changed nothing: after
        // registering user 1 and being refused user 2, connection 0 still belongs to 1 and user 2
        // finds nobody.
        EXPECT_THROW(registry.Register(sessions[a.connection], a.user), std::logic_error);
        break;
      case Step::kLogOut:
        registry.LogOut(sessions[a.connection]);
        break;
      case Step::kForget:
        EXPECT_EQ(registry.Forget(*sessions[a.connection]), a.user);
        break;
      case Step::kDrop:
        // This gives up the test's own reference. ConnectionOf must then return null, which it
        // could not do if the registry kept the session alive itself. Later steps of a case must
        // not use this index again, as kForget dereferences the pointer.
        sessions[a.connection].reset();
        break;
    }
  }
  // The cases register ids 1 to 3, so 0 and 4 probe ids that no connection holds.
  for (std::int32_t user = 0; user <= 4; ++user) {
    const auto expected = c.found.find(user);
    const std::shared_ptr<network::Session> found = registry.ConnectionOf(user);
    if (expected == c.found.end()) {
      EXPECT_EQ(found, nullptr) << "user " << user;
    } else {
      EXPECT_EQ(found, sessions[expected->second]) << "user " << user;
    }
  }
  // The size catches what the lookups by id cannot: an entry left behind for a connection that
  // logged out, was forgotten or was dropped.
  EXPECT_EQ(registry.WithUser().size(), c.found.size());
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    // A dropped session is null here and must not be dereferenced; its entry in userOf is nullopt.
    if (sessions[i] && c.userOf[i]) {
      EXPECT_EQ(registry.UserOf(*sessions[i]), *c.userOf[i]) << "connection " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionRoutingTest,
    ::testing::Values(
        RoutingCase{"NobodyRegistered", {}, {}, {0, 0, 0}},
        RoutingCase{"RegisteredUsersFindTheirConnections",
                    {{Step::kRegister, 0, 1}, {Step::kRegister, 2, 2}},
                    {{1, 0}, {2, 2}},
                    {1, 0, 2}},
        RoutingCase{"SecondRegisterOfAConnectionRefused",
                    {{Step::kRegister, 0, 1}, {Step::kRegisterRefused, 0, 2}},
                    {{1, 0}},
                    {1, 0, 0}},
        RoutingCase{"ZeroNamesNoUser", {{Step::kRegisterRefused, 1, 0}}, {}, {0, 0, 0}},
        RoutingCase{"LogOutFreesTheUser", {{Step::kRegister, 0, 1}, {Step::kLogOut, 0, 0}}, {},
                    {0, 0, 0}},
        RoutingCase{"RegisterAgainAfterLogOut",
                    {{Step::kRegister, 0, 1}, {Step::kLogOut, 0, 0}, {Step::kRegister, 0, 3}},
                    {{3, 0}},
                    {3, 0, 0}},
        RoutingCase{"ClosureForgetsTheConnectionAndTellsItsUser",
                    {{Step::kRegister, 0, 1},
                     {Step::kRegister, 1, 2},
                     {Step::kForget, 0, 1},
                     {Step::kForget, 2, 0}},
                    {{2, 1}},
                    {0, 2, 0}},
        RoutingCase{"GoneWithoutClosureFindsNobody",
                    {{Step::kRegister, 2, 3}, {Step::kDrop, 2, 0}},
                    {},
                    {0, 0, std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectionStateTest, GoesFromAdmittedThroughJoinedToLoggedOutAndMayRegisterAgain) {
  using Stage = ConnectionState::Stage;
  ConnectionState state;
  EXPECT_EQ(state.CurrentStage(), Stage::kAdmitted);
  state.Join();
  EXPECT_EQ(state.CurrentStage(), Stage::kAdmitted) << "a Join without a user";
  // Both are set before any user is registered, and the checks below require that Register keeps
  // them.
  state.SetUdpPort(40000);
  state.StartEncryption();
  state.Register(5);
  EXPECT_EQ(state.CurrentStage(), Stage::kRegistered);
  EXPECT_EQ(state.UserId(), 5);
  EXPECT_EQ(state.UdpPort(), 40000);
  EXPECT_TRUE(state.Encrypted());
  state.Join();
  EXPECT_EQ(state.CurrentStage(), Stage::kJoined);
  state.LogOut();
  EXPECT_EQ(state.CurrentStage(), Stage::kLoggedOut);
  EXPECT_FALSE(state.HasUser());
  // Logging out took the user away, so Join has no effect here, just as before the first Register;
  // only Register leads out of kLoggedOut.
  state.Join();
  EXPECT_EQ(state.CurrentStage(), Stage::kLoggedOut);
  state.Register(6);
  EXPECT_EQ(state.CurrentStage(), Stage::kRegistered);
  EXPECT_EQ(state.UserId(), 6);
}

}  // namespace

}  // namespace vlm::server
