// Commands that cannot be handled are dropped whole, with one error line: the server goes on,
// the session stays usable, and nothing half-done is left in the store or on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <cryptopp/osrng.h>
#include <cryptopp/filters.h>
#include <cryptopp/rsa.h>

#include "tests/e2e/e2e_support.hpp"
#include "tests/support/bytes.hpp"

namespace vlm::e2e {
namespace {

std::uint32_t CurrentRevision(TestClient& asker, std::int32_t user) {
  return client::ParseChangeRecord(asker.UserData(user, 0)).revision;
}

using test_support::Bytes;

struct BadCommand {
  const char* name;
  std::int32_t code;
  std::string payload;
};

void PrintTo(const BadCommand& c, std::ostream* os) { *os << c.name; }

using BadCommandTest = TwoUsersWith<BadCommand>;

TEST_P(BadCommandTest, IsDroppedWithOneErrorLineAndTheSessionGoesOn) {
  const BadCommand& c = GetParam();
  alice.Send(client::Join(client::FieldList().Name("alice")));
  alice.ExpectRevision();
  alice.ExpectRevision();
  bob.ExpectRevision();
  const std::uint32_t before = CurrentRevision(alice, 1);

  LogTail log;
  alice.SendRaw(c.code, c.payload);
  alice.Sync();
  bob.Sync();
  EXPECT_EQ(log.Count("ERROR: "), 1u);
  EXPECT_FALSE(log.Mentions("Receive JSON"));
  EXPECT_FALSE(log.Mentions("Logout User"));
  EXPECT_EQ(CurrentRevision(bob, 1), before);

  // The same session's next command is served as usual.
  alice.Send(client::JsonMessage("{\"after\":1}"));
  for (TestClient* watcher : {&alice, &bob}) {
    EXPECT_EQ(
        client::ParseJsonMessageDelivery(watcher->Expect(protocol::kJsonMessageDelivery)).senderId,
        1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, BadCommandTest,
    ::testing::Values(
        BadCommand{"JsonUnterminated", protocol::kJsonMessage, "{\"say\":"},
        BadCommand{"JsonNotJson", protocol::kJsonMessage, "hello"},
        BadCommand{"JsonEmpty", protocol::kJsonMessage, ""},
        BadCommand{"JsonNestedOneTooDeep", protocol::kJsonMessage,
                   std::string(65, '[') + std::string(65, ']')},
        // Shift-JIS 0x95 0x5C: the trail byte is a backslash, which escapes the closing quote.
        BadCommand{"JsonShiftJisTrailEscapesTheQuote", protocol::kJsonMessage,
                   "{\"text\":\"\x95\x5c\"}"},
        BadCommand{"JsonNestedFarTooDeep", protocol::kJsonMessage, std::string(65534, '[')},
        BadCommand{"PrivateLetters", protocol::kJsonMessage, "{\"private\":[\"x\"]}"},
        BadCommand{"PrivateNegative", protocol::kJsonMessage, "{\"private\":[-1]}"},
        BadCommand{"PrivateFraction", protocol::kJsonMessage, "{\"private\":[1.5]}"},
        BadCommand{"PrivateBeyond32Bits", protocol::kJsonMessage, "{\"private\":[4294967296]}"},
        BadCommand{"PrivateTrue", protocol::kJsonMessage, "{\"private\":[true]}"},
        BadCommand{"PrivateNested", protocol::kJsonMessage, "{\"private\":[[2]]}"},
        // A valid recipient before the bad one must not have been served.
        BadCommand{"PrivateGoodThenBad", protocol::kJsonMessage, "{\"private\":[2,\"y\"]}"},
        BadCommand{"LoginKeyPastEnd", protocol::kLogin, Bytes({0, 0, 0, 100, 'a', 'b', 'c'})},
        BadCommand{"LoginNoPort", protocol::kLogin, Bytes({0, 0, 0, 0, 0, 2})},
        BadCommand{"LoginThreeBytes", protocol::kLogin, Bytes({0, 0, 0})},
        BadCommand{"StateSevenBytes", protocol::kUserStateUpdate, Bytes({0, 1, 0, 2, 0, 3, 4})},
        BadCommand{"UserDataRequestFourBytes", protocol::kUserDataRequest, Bytes({0, 0, 0, 1})},
        BadCommand{"UpdateFieldThreeBytes", protocol::kUpdateUserField, Bytes({0, 0, 0})},
        BadCommand{"UpdateNamePastEnd", protocol::kUpdateUserField,
                   Bytes({0, 0, 0, 163, 0, 0, 0, 10, 'a', 'b'})},
        BadCommand{"UpdateNameNegativeLength", protocol::kUpdateUserField,
                   Bytes({0, 0, 0, 163, 0xff, 0xff, 0xff, 0xff, 'a'})},
        BadCommand{"LogoutTwoBytes", protocol::kLogout, Bytes({0, 1})},
        BadCommand{"JoinNamePastEnd", protocol::kJoin, Bytes({0, 163, 0, 0, 0, 10, 'a', 'b'})},
        // The complete first entry must not have been applied either.
        BadCommand{"JoinNameThenLoneByte", protocol::kJoin,
                   Bytes({0, 163, 0, 0, 0, 3, 'n', 'e', 'w', 0})},
        BadCommand{"JoinTextLengthCut", protocol::kJoin, Bytes({0, 165, 0, 0})}),
    [](const ::testing::TestParamInfo<BadCommand>& info) { return info.param.name; });

// DER SubjectPublicKeyInfo of a fresh RSA key of the given size.
std::string RsaPublicKeyDer(unsigned bits) {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::InvertibleRSAFunction pair;
  pair.Initialize(rng, bits, 65537);
  CryptoPP::RSA::PublicKey key(pair);
  std::string der;
  CryptoPP::StringSink sink(der);
  key.DEREncode(sink);
  return der;
}

struct BadKey {
  const char* name;
  std::function<std::string()> der;
};

void PrintTo(const BadKey& c, std::ostream* os) { *os << c.name; }

class RegisterBadKeyTest : public ::testing::TestWithParam<BadKey> {};

TEST_P(RegisterBadKeyTest, CreatesNoUserAndSendsNothing) {
  ServerHarness harness;
  TestClient alice(harness.Port());
  ASSERT_EQ(alice.LogIn(Key(0)), 1);
  TestClient carol(harness.Port());

  LogTail log;
  carol.Send(client::Register(GetParam().der()));
  carol.Sync();
  alice.Sync();
  EXPECT_EQ(log.Count("ERROR: "), 1u);

  // No user was made: the next registration takes the next id, and the connection's peer key
  // was left alone, so a good key afterwards opens its key material.
  carol.Send(client::Register(Key(1).PublicKeyDer()));
  const client::LoginAcceptedPayload accepted =
      client::ParseLoginAccepted(carol.Expect(protocol::kLoginAccepted));
  EXPECT_EQ(accepted.userId, 2);
  EXPECT_NO_THROW(Key(1).OpenKeyMaterial(accepted.sealed));
  carol.Send(client::UserDataRequest(3, 0));
  carol.Sync();
}

INSTANTIATE_TEST_SUITE_P(
    Keys, RegisterBadKeyTest,
    ::testing::Values(
        BadKey{"NotDer", [] { return std::string("not a key"); }},
        BadKey{"CutShort", [] {
                 const std::string der = Key(1).PublicKeyDer();
                 return der.substr(0, der.size() / 2);
               }},
        // OAEP with SHA-1 needs a modulus of at least 74 bytes to seal 32.
        BadKey{"Rsa512TooShortToSeal", [] { return RsaPublicKeyDer(512); }}),
    [](const ::testing::TestParamInfo<BadKey>& info) { return info.param.name; });

using RegisterOfTwo = TwoUsers;

TEST_F(RegisterOfTwo, SecondOnAConnectionIsRefusedAndTheUserKept) {

  LogTail log;
  alice.Send(client::Register(Key(0).PublicKeyDer()));
  alice.Sync();
  bob.Sync();
  EXPECT_EQ(log.Count("ERROR: "), 1u);

  TestClient carol(harness.Port());
  carol.Send(client::Register(Key(2).PublicKeyDer()));
  EXPECT_EQ(client::ParseLoginAccepted(carol.Expect(protocol::kLoginAccepted)).userId, 3);

  // Still user 1, still on the same session key.
  alice.Send(client::JsonMessage("{}"));
  EXPECT_EQ(
      client::ParseJsonMessageDelivery(alice.Expect(protocol::kJsonMessageDelivery)).senderId, 1);
}

struct ClientText {
  const char* name;
  std::string message;
  bool delivered;
};

void PrintTo(const ClientText& c, std::ostream* os) { *os << c.name; }

using ClientTextInTheLogTest = TwoUsersWith<ClientText>;

// Whatever a client puts in a message, each log line the server writes for it stays one line
// that the server wrote, and no control byte reaches the file or the console.
TEST_P(ClientTextInTheLogTest, MakesOneLineWithoutControlBytes) {
  const ClientText& c = GetParam();
  LogTail log;
  alice.Send(client::JsonMessage(c.message));
  if (c.delivered) {
    for (TestClient* watcher : {&alice, &bob}) watcher->Expect(protocol::kJsonMessageDelivery);
  }
  alice.Sync();

  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u) << "the message's line and the Sync's";
  EXPECT_EQ(lines.back(), "INFO: Unsupported Client Version : v3");
  EXPECT_EQ(lines.front().rfind(c.delivered ? "INFO: Receive JSON: " : "ERROR: Dropped a frame", 0),
            0u)
      << lines.front();
  for (const std::string& line : lines) {
    EXPECT_EQ(std::count_if(line.begin(), line.end(),
                            [](char b) { return static_cast<unsigned char>(b) < 0x20 || b == 0x7F; }),
              0)
        << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ClientTextInTheLogTest,
    ::testing::Values(
        // The error names the recipient text, escapes decoded: a whole forged line after it.
        ClientText{"ForgedLineInARecipient",
                   "{\"private\":[\"\\n2013-05-01T09:30:00>  INFO: Logout User: 2\"]}", false},
        ClientText{"TerminalControlInARecipient", "{\"private\":[\"\\u001b]2;owned\\u0007\"]}",
                   false},
        // White space between members is the message's own, logged as it came.
        ClientText{"LineBreaksBetweenMembers", "{\"say\":\r\n\"hi\",\n\t\"to\":\"all\"}", true}),
    [](const ::testing::TestParamInfo<ClientText>& info) { return info.param.name; });

using LongJoinOfTwo = TwoUsers;

// A field list is read once over: a megabyte of entries must not hold the event loop, and so
// every other player, for the square of its length.
TEST_F(LongJoinOfTwo, LeavesTheOthersServed) {
  std::string entries;
  for (int i = 0; i < 500000; ++i) entries += Bytes({0, 5});
  alice.SendRaw(protocol::kJoin, entries);
  bob.ExpectRevision();
  bob.Sync();
  alice.ExpectRevision();
  alice.ExpectRevision();
}

}  // namespace
}  // namespace vlm::e2e
