// The dispatcher called directly with commands whose session is gone or that never had one,
// as the session layer delivers them: what happens then is decided by the dispatcher alone.
#include <gtest/gtest.h>

#include <ostream>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "account/account.hpp"
#include "config/config.hpp"
#include "crypto/signer.hpp"
#include "logging/logger.hpp"
#include "network/server.hpp"
#include "network/session.hpp"
#include "protocol/commands.hpp"
#include "protocol/encoding.hpp"
#include "protocol/fields.hpp"
#include "server/command_dispatcher.hpp"
#include "tests/support/log_tail.hpp"

namespace vlm::server {

namespace {

// Feeds commands straight into a CommandDispatcher and compares the exact log lines and the
// remaining user ids afterwards. The fixture builds a server, an account store and a dispatcher
// over both, and its helpers make the two kinds of input: a command whose session has been
// destroyed, and a closure report for a session that may hold a user. A closure removes the user
// registered for that connection, while a logout that merely names a user in its payload removes
// nobody. The signer is made once, on first use, and every dispatcher borrows the same one.
const crypto::Signer& SharedSigner() {
  static const crypto::Signer signer;
  return signer;
}

// Port 0 leaves the choice of a free port to the system, so the tests cannot collide over a fixed
// one.
config::Config FreePortConfig() {
  std::istringstream json("{\"port\": 0}");
  return config::Config::Parse(json);
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, not the order written here, so config_,
  // account_ and server_ must stay declared above dispatch_, which is constructed from the last
  // two.
  DispatcherTest()
      : config_(FreePortConfig()),
        server_(config_, logging::SystemSeconds, boost::asio::ip::address_v4::loopback()),
        dispatch_(server_, account_, SharedSigner()) {}

  // The session of a command that arrived from a client who has gone since.
  protocol::Command FromGoneSession(std::int32_t code, const std::string& payload) {
    auto session = std::make_shared<network::Session>(io_);
    protocol::Command command(code, payload, session);
    // Drops the test's own reference before the command is returned. The command must not own the
    // session, or it would still be alive when dispatched and the case would test nothing.
    session.reset();
    return command;
  }

  std::vector<std::string> NewLogLines() const { return log_.Lines(); }

  // The session layer's closure report of a connection that holds userId (0: no user).
  protocol::Command ClosureOfConnectionWith(std::int32_t userId) {
    closing_ = std::make_shared<network::Session>(io_);
    // The user must be tied to the connection before the closure is dispatched, because the report
    // itself is made from the session alone and carries no id from the test.
    if (userId != 0) dispatch_.Connections().Register(closing_, userId);
    return protocol::Command::Closure(closing_);
  }

  config::Config config_;
  account::Account account_;
  network::Server server_;
  // Declared before closing_, so the session made from it is destroyed first.
  boost::asio::io_context io_;
  CommandDispatcher dispatch_;
  // Keeps the closing session alive while its report is dispatched, in contrast to
  // FromGoneSession.
  std::shared_ptr<network::Session> closing_;
  test_support::LogTail log_;
};

struct GoneCase {
  const char* name;
  std::int32_t code;
  std::string payload;
  // The complete expected log, in order; an empty list means that the command must log nothing.
  std::vector<std::string> lines;
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class GoneSessionTest : public DispatcherTest,
                        public ::testing::WithParamInterface<GoneCase> {};

TEST_P(GoneSessionTest, DoesNothingButRegistersReceiveLine) {
  // Makes sure that the empty list checked at the end says something about the command.
  ASSERT_TRUE(account_.UserIds().empty());
  dispatch_(FromGoneSession(GetParam().code, GetParam().payload));
  EXPECT_EQ(NewLogLines(), GetParam().lines);
  EXPECT_TRUE(account_.UserIds().empty());
}

// Only Register is logged, as its code in eight hex digits and the payload size: "key bytes" has 9
// characters, hence 9byte, and an empty payload still gives a line with 0byte. No account comes of
// it, since there is no session left to give it to. Code 100 stands for one without a handler and
// is dropped silently.
INSTANTIATE_TEST_SUITE_P(
    Commands, GoneSessionTest,
    ::testing::Values(
        GoneCase{"StartEncryption", protocol::kStartEncryption, "", {}},
        GoneCase{"Register", protocol::kRegister, "key bytes", {"INFO: Receive: 0x00000004 9byte"}},
        GoneCase{"RegisterEmpty", protocol::kRegister, "", {"INFO: Receive: 0x00000004 0byte"}},
        GoneCase{"UserStateUpdate", protocol::kUserStateUpdate, std::string(8, '\1'), {}},
        GoneCase{"Login",
                 protocol::kLogin,
                 protocol::Serialize(std::string("k"), std::uint16_t{2}, std::uint16_t{5000}),
                 {}},
        GoneCase{"UserDataRequest",
                 protocol::kUserDataRequest,
                 protocol::Serialize(std::int32_t{1}, std::int32_t{0}),
                 {}},
        GoneCase{"Join",
                 protocol::kJoin,
                 protocol::Serialize(std::uint16_t{163}, std::string("name")),
                 {}},
        GoneCase{"UpdateUserField",
                 protocol::kUpdateUserField,
                 protocol::Serialize(std::int32_t{163}, std::string("name")),
                 {}},
        GoneCase{"JsonMessage", protocol::kJsonMessage, "{}", {}},
        GoneCase{"Unhandled", 100, "", {}}),
    [](const ::testing::TestParamInfo<GoneCase>& info) { return info.param.name; });

// kClientWithoutSession is a Logout with no session reference that is not the session layer's
// closure report: it must not pass for one.
enum class Origin { kSessionLayer, kGoneClient, kClientWithoutSession };

struct LogoutCase {
  const char* name;
  Origin origin;
  // Has two roles. For kSessionLayer it is decoded into the user id to register for the
  // connection; for the other origins it is sent unchanged as the payload of the logout.
  std::string payload;
  std::vector<std::string> lines;
  bool userRemains;
};

void PrintTo(const LogoutCase& c, std::ostream* os) { *os << c.name; }

class LogoutTest : public DispatcherTest, public ::testing::WithParamInterface<LogoutCase> {};

// User 1 exists and is online; user 2 never did.
TEST_P(LogoutTest, TakesTheUserOutOnlyWhenTheSessionLayerOrItsOwnerSaysSo) {
  const LogoutCase& c = GetParam();
  // The first id given out must be 1, because the payloads in the table name that user.
  ASSERT_EQ(account_.Register("k"), 1u);
  account_.SetOnline(1);
  // Starts the log afresh so that the comparison covers the dispatched command and not the setup
  // above.
  log_.Restart();

  switch (c.origin) {
    case Origin::kSessionLayer: {
      // Stays 0 for an empty payload, which the helper takes as a connection without a user.
      std::int32_t user = 0;
      if (!c.payload.empty()) protocol::Deserialize(c.payload, user);
      dispatch_(ClosureOfConnectionWith(user));
      break;
    }
    case Origin::kGoneClient:
      dispatch_(FromGoneSession(protocol::kLogout, c.payload));
      break;
    case Origin::kClientWithoutSession:
      dispatch_(protocol::Command(protocol::kLogout, c.payload));
      break;
  }
  EXPECT_EQ(NewLogLines(), c.lines);
  EXPECT_EQ(account_.UserIds(),
            c.userRemains ? std::vector<std::uint32_t>{1} : std::vector<std::uint32_t>{});
}

// Ownership decides, not the number sent. Id 1 held by the closing connection gives the logout
// line, then the receive line, and the user is gone. The same four bytes from a vanished client or
// without a session give only the receive line. Id 2 is reported with 4 bytes but matches no
// account, so user 1 stays.
INSTANTIATE_TEST_SUITE_P(
    Logouts, LogoutTest,
    ::testing::Values(
        LogoutCase{"ClosureWithoutUser",
                   Origin::kSessionLayer,
                   "",
                   {"INFO: Receive: 0x00000001 0byte"},
                   true},
        LogoutCase{"ClosureOfUser",
                   Origin::kSessionLayer,
                   protocol::Serialize(std::int32_t{1}),
                   {"INFO: Logout User: 1", "INFO: Receive: 0x00000001 4byte"},
                   false},
        // Such ids are past the int32 range of the wire; the report names no user for them.
        LogoutCase{"ClosureOfNegativeUserId",
                   Origin::kSessionLayer,
                   protocol::Serialize(std::int32_t{-3}),
                   {"INFO: Receive: 0x00000001 0byte"},
                   true},
        LogoutCase{"ClosureOfUnknownUser",
                   Origin::kSessionLayer,
                   protocol::Serialize(std::int32_t{2}),
                   {"INFO: Receive: 0x00000001 4byte"},
                   true},
        LogoutCase{"ClientGoneNamingUser",
                   Origin::kGoneClient,
                   protocol::Serialize(std::int32_t{1}),
                   {"INFO: Receive: 0x00000001 4byte"},
                   true},
        LogoutCase{"WithoutSessionNamingUser",
                   Origin::kClientWithoutSession,
                   protocol::Serialize(std::int32_t{1}),
                   {"INFO: Receive: 0x00000001 4byte"},
                   true}),
    [](const ::testing::TestParamInfo<LogoutCase>& info) { return info.param.name; });

TEST_F(DispatcherTest, LogoutOfAUserLeavesNoRecordBehind) {
  ASSERT_EQ(account_.Register("k"), 1u);
  account_.SetOnline(1);
  dispatch_(ClosureOfConnectionWith(1));
  // An absent user has revision 0 and an empty change list, so both show that the record itself is
  // gone and not just marked offline.
  EXPECT_EQ(account_.GetRevision(1), 0u);
  EXPECT_EQ(account_.ChangesSince(1, 0), "");
}

// However many changes a user made, its connection's closure takes its record out.
TEST_F(DispatcherTest, ClosureAfterTheLastRevisionLeavesNoRecordBehind) {
  ASSERT_EQ(account_.Register("k"), 1u);
  account_.SetOnline(1);
  // Puts the revision at the largest uint32 value, where adding one would wrap to 0. The name
  // change that follows is therefore the edge case, and the closure must still remove the user.
  account_.SetField(1, protocol::kFieldRevision, std::uint32_t{0xFFFFFFFFu}, false);
  account_.SetName(1, "one change more");
  dispatch_(ClosureOfConnectionWith(1));
  EXPECT_EQ(account_.UserIds(), std::vector<std::uint32_t>{});
}

}  // namespace

}  // namespace vlm::server
