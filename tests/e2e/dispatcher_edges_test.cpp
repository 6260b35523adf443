// The dispatcher's edge cases that can break, each against the running server.
#include <gtest/gtest.h>

#include <ostream>

#include "tests/e2e/e2e_support.hpp"

namespace vlm::e2e {
namespace {

// Asking with known revision 0 makes the server send the record rather than stay silent, as it
// does when the known revision is current. The strict Expect inside UserData throws on any other
// command, so announcements still waiting for the asker must be read before this is called.
std::uint32_t CurrentRevision(TestClient& asker, std::int32_t user) {
  return client::ParseChangeRecord(asker.UserData(user, 0)).revision;
}

TEST(Login, UnsupportedVersionGetsErrorNoticeOnlyAndKeepsThePort) {
  ServerHarness harness;
  UdpProbe first;
  UdpProbe second;
  TestClient carol(harness.Port());
  const std::string der = Key(0).PublicKeyDer();

  // Version 2 is the supported login, and LoginRejected is its normal answer: a client is expected
  // to follow it with Register, as TestClient::LogIn does.
  carol.Send(client::Login(der, 2, first.Port()));
  carol.Expect(protocol::kLoginRejected);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(first.Receive(kAnswerTimeout));

  // Opened after the version 2 login, because the log is compared as a whole list below and that
  // login's own lines would break the match.
  LogTail log;
  carol.Send(client::Login(der, 3, second.Port()));
  EXPECT_EQ(client::ParseErrorNotice(carol.Expect(protocol::kErrorNotice)), 1);
  // Absence can only be shown by waiting, so each passing run spends the full 200ms here. The
  // ErrorNotice has already arrived by then, which means the login was handled.
  EXPECT_FALSE(second.Receive(200ms)) << "no test packets for an unsupported version";
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"INFO: Unsupported Client Version : v3"});

  // The Register uses the port stored by the last accepted login. Had version 3 overwritten it,
  // the record would carry the port of the second probe.
  carol.Send(client::Register(der));
  const std::int32_t id = client::ParseLoginAccepted(carol.Expect(protocol::kLoginAccepted)).userId;
  // StartEncryption was never sent on this connection, so the record comes back readable without a
  // session key being set.
  EXPECT_EQ(client::ParseChangeRecord(carol.UserData(id, 0)).udpPort, first.Port());
}

TEST(Register, WithoutLoginRecordsPortZero) {
  ServerHarness harness;
  TestClient carol(harness.Port());
  carol.Send(client::Register(Key(0).PublicKeyDer()));
  const client::LoginAcceptedPayload accepted =
      client::ParseLoginAccepted(carol.Expect(protocol::kLoginAccepted));
  EXPECT_EQ(accepted.userId, 1);
  const client::ChangeRecord record = client::ParseChangeRecord(carol.UserData(1, 0));
  // A newly registered user stands at revision 4. Other tests here build on that number, for
  // example the logout that is announced with revision 5.
  EXPECT_EQ(record.revision, 4u);
  EXPECT_EQ(record.udpPort, 0);
}

// The server does not refuse an empty public key; it seals the key material under a key the client
// does not hold. The session still works unencrypted, as the last request shows.
TEST(Register, EmptyPayloadStillRegistersUnderTheFallbackKey) {
  ServerHarness harness;
  TestClient carol(harness.Port());
  carol.Send(client::Register(""));
  const client::LoginAcceptedPayload accepted =
      client::ParseLoginAccepted(carol.Expect(protocol::kLoginAccepted));
  EXPECT_EQ(accepted.userId, 1);
  // 3072 bits are 384 bytes. Sealing under the 1024-bit Key(0) would have given 128, so the length
  // alone tells which key was used.
  EXPECT_EQ(accepted.sealed.size(), 384u) << "sealed under the 3072-bit fallback key";
  EXPECT_THROW(Key(0).OpenKeyMaterial(accepted.sealed), std::runtime_error);
  EXPECT_EQ(CurrentRevision(carol, 1), 4u);
}

// LogIn already sent one StartEncryption, so the last four received frames are two pairs of
// StageInfo and EncryptionStarted. The first pair goes out before encryption takes effect and is
// clear, the second is encrypted.
TEST(StartEncryption, SentTwiceTheSecondAnswersLeaveEncrypted) {
  ServerHarness harness;
  TestClient alice(harness.Port());
  alice.LogIn(Key(0));
  alice.Send(client::StartEncryption());
  alice.Expect(protocol::kStageInfo);
  alice.Expect(protocol::kEncryptionStarted);
  const std::vector<WireFrame>& frames = alice.Received();
  // Stops the test before the subtractions below: the size is unsigned, so with fewer than four
  // frames the index would wrap to a huge number.
  ASSERT_GE(frames.size(), 4u);
  EXPECT_FALSE(frames[frames.size() - 4].encrypted);
  EXPECT_FALSE(frames[frames.size() - 3].encrypted);
  EXPECT_TRUE(frames[frames.size() - 2].encrypted);
  EXPECT_TRUE(frames[frames.size() - 1].encrypted);
}

TEST(StartEncryption, ClearFramesFromTheClientAreStillRead) {
  ServerHarness harness;
  TestClient alice(harness.Port());
  alice.LogIn(Key(0));
  // Switches only the sending side. The session key stays set, so the server's encrypted answers
  // can still be opened.
  alice.Connection().SetEncryptOutgoing(false);
  EXPECT_EQ(client::ParseChangeRecord(alice.UserData(1, 0)).revision, 4u);
  // The request and its answer are the last exchange on the connection, so back() of each list is
  // exactly that pair.
  EXPECT_FALSE(alice.Sent().back().encrypted);
  EXPECT_TRUE(alice.Received().back().encrypted);
}

// One field update sent by alice. The value is the raw bytes to send, and changes says whether the
// server must raise her revision and announce it.
struct FieldCase {
  // Also becomes the test's name suffix, so it must be unique within the table and made of letters
  // and digits.
  const char* name;
  std::int32_t field;
  std::string value;
  bool changes;
};

// GoogleTest finds this through the type's namespace and uses it in failure messages; without it
// the parameter would be printed as a byte dump.
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

using UpdateUserFieldTest = TwoUsersWith<FieldCase>;

TEST_P(UpdateUserFieldTest, BumpsAndAnnouncesOnlyRealChanges) {
  const FieldCase& c = GetParam();
  // Gives the fields known values first, so that the cases sending "alice" or "secret" again
  // really are repeats of what is stored.
  alice.Send(client::Join(client::FieldList().Name("alice").Trip("secret").UserText("text")));
  // The joining client gets one revision for each user present, here two, and bob gets alice's.
  // All three must be read now, or the strict Expect calls further down would meet them instead.
  alice.ExpectRevision();
  alice.ExpectRevision();
  bob.ExpectRevision();
  const std::uint32_t before = CurrentRevision(alice, 1);

  alice.Send(client::UpdateUserField(c.field, c.value));
  if (c.changes) {
    for (TestClient* watcher : {&alice, &bob}) {
      const client::UserRevisionPayload revision = watcher->ExpectRevision();
      EXPECT_EQ(revision.userId, 1);
      EXPECT_EQ(revision.revision, before + 1);
    }
  }
  // Alice goes first because her round trip proves the update was handled before bob looks. Both
  // calls also fail on a surplus announcement: a second one after a real change, or any at all
  // when nothing changed.
  alice.Sync();
  bob.Sync();
  EXPECT_EQ(CurrentRevision(bob, 1), c.changes ? before + 1 : before);
}

// The first five fields cannot be set by a client whatever the value. The rest probe the limits
// from both sides: a name of 32 bytes is taken and one of 33 is not, an empty name is ignored, a
// user text may have 64 bytes but not 65. A trip source of 65 bytes is ignored too, and sending
// the same source again is no change. Values holding a zero byte are built with an explicit
// length, since a plain literal would end at it.
INSTANTIATE_TEST_SUITE_P(
    Fields, UpdateUserFieldTest,
    ::testing::Values(FieldCase{"Online", 2, std::string(1, '\0'), false},
                      FieldCase{"GlobalAddress", 240, "10.0.0.1", false},
                      FieldCase{"UdpPort", 241, std::string("\x00\x01", 2), false},
                      FieldCase{"Revision", 0, "x", false},
                      FieldCase{"PublicKey", 1, "key", false},
                      FieldCase{"Name33Bytes", 163, std::string(33, 'n'), false},
                      FieldCase{"NameEmpty", 163, "", false},
                      FieldCase{"NameUnchanged", 163, "alice", false},
                      FieldCase{"Name32Bytes", 163, std::string(32, 'n'), true},
                      FieldCase{"TripNew", 164, "other secret", true},
                      FieldCase{"TripSameSource", 164, "secret", false},
                      FieldCase{"TripSource65Bytes", 164, std::string(65, 's'), false},
                      FieldCase{"UserText64Bytes", 165, std::string(64, 't'), true},
                      FieldCase{"UserText65Bytes", 165, std::string(65, 't'), false}),
    [](const ::testing::TestParamInfo<FieldCase>& info) { return info.param.name; });

using UnhandledCodeTest = TwoUsersWith<std::int32_t>;

// The two expected log lines come from the two Sync calls, one for each client. The code under
// test must add nothing to them, neither a receive line nor an error, and must send nothing to
// either client.
TEST_P(UnhandledCodeTest, GetsNoAnswerAndNoLogLine) {
  LogTail log;
  alice.SendRaw(GetParam(), protocol::Serialize(std::int32_t{1}));
  alice.Sync();
  bob.Sync();
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"INFO: Unsupported Client Version : v3",
                                                    "INFO: Unsupported Client Version : v3"}));
}

// Codes no case handles, server-to-client codes a client sent, and StatusQuery over TCP (it is
// answered as a datagram only).
INSTANTIATE_TEST_SUITE_P(Codes, UnhandledCodeTest,
                         ::testing::Values(0, 3, 5, 6, 9, 10, 11, 13, 14, 15, 16, 18, 21, 22, 100,
                                           223, 224, 225, 239, 242, 255));

using LogoutOfTwo = TwoUsers;

// The id in the payload does not choose who is logged out. Bob naming user 1 leaves alice's record
// at revision 4 and announces nothing, and bob stays connected.
TEST_F(LogoutOfTwo, ClientNamingAnotherUserChangesNothing) {
  LogTail log;
  bob.Send(client::Logout(1));
  bob.Sync();
  alice.Sync();
  EXPECT_EQ(CurrentRevision(bob, 1), 4u);
  EXPECT_FALSE(log.Mentions("Logout User"));
  // The command is still logged as received although it had no effect: code 1 with the four bytes
  // of one user id.
  EXPECT_TRUE(log.Has("INFO: Receive: 0x00000001 4byte from 127.0.0.1"));
}

TEST_F(LogoutOfTwo, ClientNamingItselfIsAnnouncedOnceAndNotAgainAtClose) {
  LogTail log;
  bob.Send(client::Logout(2));
  // The sender is told of its own logout as well. The revision goes from 4 to 5.
  for (TestClient* watcher : {&alice, &bob}) {
    const client::UserRevisionPayload revision = watcher->ExpectRevision();
    EXPECT_EQ(revision.userId, 2);
    EXPECT_EQ(revision.revision, 5u);
  }
  bob.Close();
  // User 2 has no record any more, so this gets no answer. The Sync that follows would fail on a
  // UserData command, and equally on a second logout announcement.
  alice.Send(client::UserDataRequest(2, 0));
  alice.Sync();
  EXPECT_EQ(log.Count("INFO: Logout User: 2"), 1u);
}

// A closing connection goes through the logout command with an empty payload, hence code 1 with 0
// bytes and no sender address in the line. As carol never registered, alice gets no announcement.
TEST(Logout, ClosingWithoutAUserWritesOnlyTheReceiveLine) {
  ServerHarness harness;
  TestClient alice(harness.Port());
  alice.LogIn(Key(0));
  TestClient carol(harness.Port());
  LogTail log;
  carol.Close();
  alice.Sync();
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"INFO: Receive: 0x00000001 0byte",
                                                    "INFO: Unsupported Client Version : v3"}));
}

// Only a session with a user receives the notice, but the sender need not have one: it then
// appears as user 0. Carol and dave have no user, and their Sync calls prove that nothing reached
// them.
TEST(UserStateUpdate, FromASessionWithoutUserReachesEverySessionWithOne) {
  ServerHarness harness;
  TestClient alice(harness.Port());
  alice.LogIn(Key(0));
  TestClient carol(harness.Port());
  TestClient dave(harness.Port());
  client::UserState state;
  state.a = 1;
  state.e = 5;
  carol.Send(client::UserStateUpdate(state));
  const client::UserStateNoticePayload notice =
      client::ParseUserStateNotice(alice.Expect(protocol::kUserStateNotice));
  EXPECT_EQ(notice.userId, 0);
  EXPECT_EQ(notice.state.a, 1);
  EXPECT_EQ(notice.state.e, 5);
  carol.Sync();
  dave.Sync();
}

TEST(JsonMessage, FromASessionWithoutUserIsRefused) {
  ServerHarness harness;
  TestClient alice(harness.Port());
  alice.LogIn(Key(0));
  TestClient carol(harness.Port());
  LogTail log;
  carol.Send(client::JsonMessage("{\"say\":\"hi\"}"));
  // Carol's round trip comes first, so the message has been handled by the time alice is checked
  // for a delivery.
  carol.Sync();
  alice.Sync();
  EXPECT_EQ(log.Count("ERROR: "), 1u);
  EXPECT_TRUE(log.Mentions("ERROR: Invalid session id"));
  EXPECT_FALSE(log.Mentions("Receive JSON"));
}

// The three counts are exact numbers of deliveries, not minimums. With 0 the client's next command
// must already be the answer to its Sync.
struct RoutingCase {
  const char* name;
  std::string json;
  int toAlice;  // user 5
  int toBob;    // user 6, the sender
  int toCarol;  // a connection without a user
};

void PrintTo(const RoutingCase& c, std::ostream* os) { *os << c.name; }

class JsonRoutingTest : public ::testing::TestWithParam<RoutingCase> {};

// Takes the number of copies each client should get, then syncs, so that both a missing and a
// surplus delivery fail. The text must come back byte for byte as it was sent.
TEST_P(JsonRoutingTest, ReachesExactlyTheListedUsers) {
  const RoutingCase& c = GetParam();
  // Users 1 to 4 exist without connections, so the clients become 5 and 6.
  ServerHarness harness([](account::Account& account) {
    // Runs before the event loop starts, so nothing else is using the account store. It takes the
    // ids 1 to 4.
    for (int i = 0; i < 4; ++i) account.Register("");
  });
  TestClient alice(harness.Port());
  TestClient bob(harness.Port());
  TestClient carol(harness.Port());
  // Ids follow the order of registration, so alice has to log in before bob for the ids in the
  // table to fit.
  ASSERT_EQ(alice.LogIn(Key(0)), 5);
  ASSERT_EQ(bob.LogIn(Key(1)), 6);
  LogTail log;

  bob.Send(client::JsonMessage(c.json));
  // The sender first: its round trip proves the message was handled before the others look.
  const std::vector<std::pair<TestClient*, int>> expected = {
      {&bob, c.toBob}, {&alice, c.toAlice}, {&carol, c.toCarol}};
  for (const auto& [watcher, count] : expected) {
    for (int i = 0; i < count; ++i) {
      const client::JsonDelivery delivery =
          client::ParseJsonMessageDelivery(watcher->Expect(protocol::kJsonMessageDelivery));
      EXPECT_EQ(delivery.senderId, 6);
      EXPECT_EQ(delivery.text, c.json);
    }
    watcher->Sync();
  }
  EXPECT_TRUE(log.Has("INFO: Receive JSON: " + c.json));
  // Holds for every row, so absent ids and text that is not UTF-8 must not be logged as errors
  // either.
  EXPECT_EQ(log.Count("ERROR: "), 0u);
}

// A message goes to everybody, carol included, when the top-level "private" member is missing,
// empty or a plain value. Otherwise it goes to the listed users alone, and the sender gets a copy
// only if listed. A list that matches nobody, such as [7] or [0], reaches nobody and does not fall
// back to everybody; id 0 does not select carol's session without a user. In the trail backslash
// case the second byte of a Shift-JIS character is 0x5C, which a JSON parser reads as the start of
// an escape.
INSTANTIATE_TEST_SUITE_P(
    Recipients, JsonRoutingTest,
    ::testing::Values(RoutingCase{"NoPrivateMember", "{\"say\":\"hi\"}", 1, 1, 1},
                      RoutingCase{"EmptyArray", "{\"private\":[]}", 1, 1, 1},
                      RoutingCase{"EmptyObject", "{\"private\":{}}", 1, 1, 1},
                      RoutingCase{"PlainValue", "{\"private\":5}", 1, 1, 1},
                      RoutingCase{"NestedIsNotTopLevel", "{\"x\":{\"private\":[5]}}", 1, 1, 1},
                      // Each user once: a repeated id would multiply one message for one session.
                      RoutingCase{"SameIdTwice", "{\"private\":[5,5]}", 1, 0, 0},
                      RoutingCase{"SameIdManyTimesAndAsDigits",
                                  "{\"private\":[5,6,\"5\",5,6,5]}", 1, 1, 0},
                      RoutingCase{"DigitString", "{\"private\":[\"5\"]}", 1, 0, 0},
                      RoutingCase{"ObjectMembers", "{\"private\":{\"a\":5}}", 1, 0, 0},
                      RoutingCase{"SenderListed", "{\"private\":[6,5]}", 1, 1, 0},
                      RoutingCase{"AbsentUser", "{\"private\":[7]}", 0, 0, 0},
                      RoutingCase{"UserWithoutConnection", "{\"private\":[3]}", 0, 0, 0},
                      RoutingCase{"IdZeroIsNoUser", "{\"private\":[0]}", 0, 0, 0},
                      RoutingCase{"LargestId", "{\"private\":[4294967295]}", 0, 0, 0},
                      // Texts are bytes: whatever the encoding, the message arrives unchanged.
                      RoutingCase{"ShiftJisText", "{\"text\":\"\x83\x6e\x83\x8b\"}", 1, 1, 1},
                      RoutingCase{"ShiftJisTextPrivate",
                                  "{\"private\":[5],\"text\":\"\x83\x6e\x83\x8b\"}", 1, 0, 0},
                      RoutingCase{"ShiftJisKeyAndTrailBackslash",
                                  "{\"\x96\xbc\":\"\x95\\n\"}", 1, 1, 1},
                      RoutingCase{"Utf8Text", "{\"text\":\"\xe5\xa4\x9c\"}", 1, 1, 1},
                      RoutingCase{"Latin1Text", "{\"text\":\"caf\xe9\"}", 1, 1, 1}),
    [](const ::testing::TestParamInfo<RoutingCase>& info) { return info.param.name; });

struct TimeCase {
  // Seconds since 1970-01-01T00:00:00 UTC, handed to the dispatcher's clock.
  std::int64_t now;
  const char* header;
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.now; }

class JsonHeaderTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(JsonHeaderTest, NamesTheSenderAndTheUtcTime) {
  ServerHarness harness;
  harness.SetNow(GetParam().now);
  TestClient alice(harness.Port());
  alice.LogIn(Key(0));
  // No "private" member, so the message comes back to its sender, who is alone on the server.
  alice.Send(client::JsonMessage("{}"));
  const protocol::Command delivery = alice.Expect(protocol::kJsonMessageDelivery);
  // Compares the raw body, two serialized strings with the header first. The order of the header's
  // members, the quotes around the id and the missing time zone suffix are therefore all fixed by
  // this test.
  EXPECT_EQ(delivery.body(),
            protocol::Serialize(std::string(GetParam().header), std::string("{}")));
}

// The last two cases lie 86401 seconds apart, one day and one second, yet step from 28 February to
// 1 March: the day between them is 29 February 2000, a leap year.
INSTANTIATE_TEST_SUITE_P(
    Times, JsonHeaderTest,
    ::testing::Values(TimeCase{0, "{\"id\":\"1\",\"time\":\"1970-01-01T00:00:00\"}"},
                      TimeCase{kFixedNow, "{\"id\":\"1\",\"time\":\"2013-05-01T09:30:00\"}"},
                      TimeCase{951782399, "{\"id\":\"1\",\"time\":\"2000-02-28T23:59:59\"}"},
                      TimeCase{951868800, "{\"id\":\"1\",\"time\":\"2000-03-01T00:00:00\"}"}));


// Which commands write the receive line, and that it comes after every other line of its
// command. The sender is user 1 (or has no user), alone on the server.
struct ReceiveLineCase {
  const char* name;
  // Whether alice logs in first. If not, the command comes from a connection without a user and
  // travels unencrypted.
  bool registered;
  std::int32_t code;
  // Raw command body; its size is the byte count in the receive line.
  std::string payload;
  // Command codes alice must receive, in this order, before the answer to her Sync.
  std::vector<std::int32_t> answers;
  // The complete log of the command, in order, without the line that Sync adds.
  std::vector<std::string> lines;
};

void PrintTo(const ReceiveLineCase& c, std::ostream* os) { *os << c.name; }

class ReceiveLineTest : public ::testing::TestWithParam<ReceiveLineCase> {};

TEST_P(ReceiveLineTest, IsWrittenLastAndOnlyWhereTheCommandWritesIt) {
  const ReceiveLineCase& c = GetParam();
  ServerHarness harness;
  TestClient alice(harness.Port());
  if (c.registered) alice.LogIn(Key(0));
  // Opened after LogIn, whose own commands write receive lines too.
  LogTail log;
  alice.SendRaw(c.code, c.payload);
  for (const std::int32_t answer : c.answers) alice.Expect(answer);
  alice.Sync();
  std::vector<std::string> expected = c.lines;
  // Sync is a version 3 login and logs exactly this. Since whole lists are compared, it also marks
  // the end: a line the command wrote too much or in another order fails the test.
  expected.push_back("INFO: Unsupported Client Version : v3");
  EXPECT_EQ(log.Lines(), expected);
}

// A std::string rather than a literal, so that the table can join it to literals with +.
const std::string kFrom = " from 127.0.0.1";

// The byte counts follow from the payloads. A serialized string takes four bytes more than its
// characters, so "bob" is 7: Join adds a two-byte field code and gives 9, UpdateUserField a
// four-byte one and gives 11. UserStateUpdate logs nothing, and JsonMessage writes its own line
// instead of the receive line. UserDataRequestUpToDate names revision 4, which the user already
// has, so it is logged but not answered.
INSTANTIATE_TEST_SUITE_P(
    Commands, ReceiveLineTest,
    ::testing::Values(
        ReceiveLineCase{"StartEncryption",
                        true,
                        protocol::kStartEncryption,
                        "",
                        {protocol::kStageInfo, protocol::kEncryptionStarted},
                        {"INFO: Receive: 0x00000002 0byte" + kFrom}},
        ReceiveLineCase{
            "UserStateUpdate", true, protocol::kUserStateUpdate, std::string(8, '\1'), {}, {}},
        ReceiveLineCase{
            "LoginVersion2",
            true,
            protocol::kLogin,
            protocol::Serialize(std::string("k"), std::uint16_t{2}, std::uint16_t{0}),
            {protocol::kLoginRejected},
            {"INFO: UDP destination is 127.0.0.1:0", "INFO: Receive: 0x00000008 9byte" + kFrom}},
        ReceiveLineCase{"UserDataRequestAnswered",
                        true,
                        protocol::kUserDataRequest,
                        protocol::Serialize(std::int32_t{1}, std::int32_t{0}),
                        {protocol::kUserData},
                        {"INFO: Receive: 0x0000000c 8byte" + kFrom}},
        ReceiveLineCase{"UserDataRequestUpToDate",
                        true,
                        protocol::kUserDataRequest,
                        protocol::Serialize(std::int32_t{1}, std::int32_t{4}),
                        {},
                        {"INFO: Receive: 0x0000000c 8byte" + kFrom}},
        ReceiveLineCase{"Join",
                        true,
                        protocol::kJoin,
                        protocol::Serialize(std::uint16_t{163}, std::string("bob")),
                        {protocol::kUserRevision},
                        {"INFO: Receive: 0x00000011 9byte" + kFrom}},
        ReceiveLineCase{"JoinWithoutUser",
                        false,
                        protocol::kJoin,
                        protocol::Serialize(std::uint16_t{163}, std::string("bob")),
                        {},
                        {"ERROR: Invalid session id", "INFO: Receive: 0x00000011 9byte" + kFrom}},
        ReceiveLineCase{"UpdateUserField",
                        true,
                        protocol::kUpdateUserField,
                        protocol::Serialize(std::int32_t{163}, std::string("bob")),
                        {protocol::kUserRevision},
                        {"INFO: Receive: 0x00000013 11byte" + kFrom}},
        ReceiveLineCase{"UpdateUserFieldNoChange",
                        true,
                        protocol::kUpdateUserField,
                        protocol::Serialize(std::int32_t{240}, std::string("bob")),
                        {},
                        {"INFO: Receive: 0x00000013 11byte" + kFrom}},
        ReceiveLineCase{"UpdateUserFieldWithoutUser",
                        false,
                        protocol::kUpdateUserField,
                        protocol::Serialize(std::int32_t{163}, std::string("bob")),
                        {},
                        {"ERROR: Invalid session id", "INFO: Receive: 0x00000013 11byte" + kFrom}},
        ReceiveLineCase{"JsonMessage",
                        true,
                        protocol::kJsonMessage,
                        "{}",
                        {protocol::kJsonMessageDelivery},
                        {"INFO: Receive JSON: {}"}}),
    [](const ::testing::TestParamInfo<ReceiveLineCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::e2e

namespace vlm::e2e {
namespace {

// What the connection that logged itself out does next; it must act as one without a user.
struct AfterLogoutCase {
  const char* name;
  protocol::Command command;
  std::vector<std::int32_t> toSender;  // command codes, in order
  std::vector<std::int32_t> toOther;
  // Expected number of "Invalid session id" lines, and also of error lines altogether, so no other
  // error may appear.
  std::size_t invalidSessionLines;
  // 0 means that nobody registered again, and closing the connection must then announce nothing.
  std::int32_t userAtClose = 0;  // the user a Register on the connection made
};

void PrintTo(const AfterLogoutCase& c, std::ostream* os) { *os << c.name; }

using AfterOwnLogoutTest = TwoUsersWith<AfterLogoutCase>;

TEST_P(AfterOwnLogoutTest, TheConnectionHasNoUser) {
  const AfterLogoutCase& c = GetParam();
  bob.Send(client::Logout(2));
  // Both clients are told of the logout, and both must read it here so that the strict checks
  // below start from an empty queue.
  alice.ExpectRevision();
  bob.ExpectRevision();

  // Opened once both clients have seen the logout, because the checks at the end allow no line
  // about user 2 leaving.
  LogTail log;
  bob.Send(c.command);
  for (const std::int32_t code : c.toSender) bob.Expect(code);
  // Bob's round trip comes before alice's checks, so the command has been handled when she looks
  // for what it sent her.
  bob.Sync();
  for (const std::int32_t code : c.toOther) alice.Expect(code);
  alice.Sync();
  EXPECT_EQ(log.Count("ERROR: Invalid session id"), c.invalidSessionLines);
  EXPECT_EQ(log.Count("ERROR: "), c.invalidSessionLines);
  EXPECT_FALSE(log.Mentions("Receive JSON"));

  // User 2 stays gone: no record to fetch, and closing the connection announces nobody but
  // a user registered on it anew.
  alice.Send(client::UserDataRequest(2, 0));
  // Fails if the request for user 2 was answered after all.
  alice.Sync();
  bob.Close();
  if (c.userAtClose != 0) {
    // Only RegisterAgain gets here: closing bob's connection logs out user 3, and alice is told.
    EXPECT_EQ(alice.ExpectRevision().userId, c.userAtClose);
  }
  alice.Sync();
  EXPECT_FALSE(log.Mentions("Logout User: 2"));
  EXPECT_EQ(log.Count("INFO: Logout User: "), c.userAtClose != 0 ? 1u : 0u);
}

// An action that needs a user logs one error, while asking for the old record or logging out again
// is ignored silently. RegisterAgain gets id 3, as the id 2 is not given out again, and alice
// hears nothing of it until the connection closes.
INSTANTIATE_TEST_SUITE_P(
    Commands, AfterOwnLogoutTest,
    ::testing::Values(
        AfterLogoutCase{"JsonMessage", client::JsonMessage("{\"say\":\"hi\"}"), {}, {}, 1},
        AfterLogoutCase{"UpdateUserField", client::UpdateUserField(163, "bob"), {}, {}, 1},
        // As before any Register: the revisions of everybody there are, and user 0's to the rest.
        AfterLogoutCase{"Join",
                        client::Join(client::FieldList().Name("bob")),
                        {protocol::kUserRevision},
                        {protocol::kUserRevision},
                        1},
        AfterLogoutCase{"UserDataRequestOfItself", client::UserDataRequest(2, 0), {}, {}, 0},
        AfterLogoutCase{"LogoutAgain", client::Logout(2), {}, {}, 0},
        // A new user, with the next id.
        AfterLogoutCase{
            "RegisterAgain", client::Register(""), {protocol::kLoginAccepted}, {}, 0, 3}),
    [](const ::testing::TestParamInfo<AfterLogoutCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::e2e
