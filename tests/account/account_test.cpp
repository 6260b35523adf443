#include "account/account.hpp"
#include "protocol/fields.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "logging/logger.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/flushed_log.hpp"
#include "tests/support/log_lines.hpp"

namespace vlm::account {

namespace {

using test_support::FromHex;
using test_support::SpacedHex;

// Reads the whole file anew at each call, so the difference between two calls is what was logged
// in between.
std::vector<std::string> LogLines() {
  return test_support::ReadLines(test_support::FlushedLogPath());
}

// A string in its payload encoding, written out independently of the encoder under test.
std::string Str(const std::string& text) {
  // The length goes first as four bytes, highest first: "bob" becomes 00 00 00 03 62 6F 62.
  const auto n = static_cast<std::uint32_t>(text.size());
  std::string out;
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  return out + text;
}

// The eight header bytes of a change record for a user id below 256.
std::string Header(unsigned userId, std::uint32_t revision) {
  // Only the last id byte varies, so Header(1, 4) is 00 00 00 01 00 00 00 04.
  std::string out = FromHex("00 00 00") + static_cast<char>(userId);
  out += static_cast<char>(revision >> 24);
  out += static_cast<char>(revision >> 16);
  out += static_cast<char>(revision >> 8);
  out += static_cast<char>(revision);
  return out;
}

// The full record of a user just registered: id 1, revision 1, then field 00 A3, the name, with
// its default of three question marks. That is 4 + 4 + 2 + 4 + 3 = 17 bytes.
const std::string kRegistered17 = FromHex("00 00 00 01 00 00 00 01 00 A3 00 00 00 03 3F 3F 3F");
// python3: sha512(b"secret").digest()[:20], each byte mod 78 into the trip alphabet.
const std::string kSecretTrip = "HRAtWkg//lS!_$)z/Zob";

using Op = std::function<void(Account&, std::uint32_t)>;

// This and the builders below return a call that still lacks its account and user id, so the same
// operation can run on a registered user in one table and on id 0 in another. Arguments are
// captured by value because the tables outlive the expressions that built them.
Op Online() {
  return [](Account& a, std::uint32_t u) { a.SetOnline(u); };
}
Op Offline() {
  return [](Account& a, std::uint32_t u) { a.SetOffline(u); };
}
Op Name(std::string s) {
  return [s](Account& a, std::uint32_t u) { a.SetName(u, s); };
}
Op Trip(std::string s) {
  return [s](Account& a, std::uint32_t u) { a.SetTrip(u, s); };
}
Op Text(std::string s) {
  return [s](Account& a, std::uint32_t u) { a.SetUserText(u, s); };
}
Op Address(std::string s) {
  return [s](Account& a, std::uint32_t u) { a.SetGlobalAddress(u, s); };
}
Op Port(std::uint16_t p) {
  return [p](Account& a, std::uint32_t u) { a.SetUdpPort(u, p); };
}
// Unlike the single setters, one such operation can raise the revision several times, once for
// each entry that changes something.
Op List(std::string bytes) {
  return [bytes](Account& a, std::uint32_t u) { a.ApplyFieldList(u, bytes); };
}
// The type of value decides how the field is encoded, which is why the cases spell it out: char{7}
// takes one byte in a record, std::uint16_t two, std::uint32_t four, and a string its length and
// text.
template <typename Value>
Op Field(std::int32_t fieldId, Value value, bool bump) {
  return [=](Account& a, std::uint32_t u) { a.SetField(u, fieldId, value, bump); };
}

// ---------------------------------------------------------------------------------------------
// Revision arithmetic: operations on a freshly registered user (id 1, revision 1), then the
// expected revision and the change record for some known revisions.

struct RevisionCase {
  // Also the last part of the test's name, so it must be unique in its table and made of letters,
  // digits and underscores.
  const char* name;
  // Run in this order on the one user; an empty list checks the state right after Register.
  std::vector<Op> ops;
  // Registration counts as 1, and each operation that really changes a field with a bump adds 1.
  std::uint32_t revision;
  std::vector<std::pair<std::uint32_t, std::string>> changes;  // known revision -> record
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RevisionCase& c, std::ostream* os) { *os << c.name; }

class RevisionTest : public ::testing::TestWithParam<RevisionCase> {};

TEST_P(RevisionTest, RevisionAndChangeRecord) {
  const RevisionCase& c = GetParam();
  Account account;
  const std::uint32_t id = account.Register("key");
  // Stops the test at once on another id, since the expected records have id 1 written into them.
  ASSERT_EQ(id, 1u);
  for (const Op& op : c.ops) {
    op(account, id);
  }
  EXPECT_EQ(account.GetRevision(id), c.revision);
  for (const auto& [known, expected] : c.changes) {
    // Compared as spaced hex so that a mismatch prints readable bytes; the known revision tells
    // which pair of the case failed.
    EXPECT_EQ(SpacedHex(account.ChangesSince(id, known)), SpacedHex(expected)) << "known revision " << known;
  }
}

const std::string kAddress = "127.0.0.1";
// Register gives revision 1, and going online, the address and the port raise it to 4. Entries
// follow ascending field ids, not the order of the changes: the name, set at revision 1, stands
// behind the online flag, set at revision 2.
const std::string kDispatcherAll = Header(1, 4) + FromHex("00 02 01") + FromHex("00 A3") + Str("???") +
                                   FromHex("00 F0") + Str(kAddress) + FromHex("00 F1 12 34");

INSTANTIATE_TEST_SUITE_P(
    Sequences, RevisionTest,
    ::testing::Values(
        RevisionCase{"RegisterOnly", {}, 1, {{0, kRegistered17}, {1, ""}, {7, ""}}},
        RevisionCase{
            "DispatcherRegister",
            {Online(), Address(kAddress), Port(0x1234)},
            4,
            {{0, kDispatcherAll},
             {1, Header(1, 4) + FromHex("00 02 01 00 F0") + Str(kAddress) + FromHex("00 F1 12 34")},
             {3, Header(1, 4) + FromHex("00 F1 12 34")},
             {4, ""},
             {0x80000000u, ""},
             {0xFFFFFFFFu, ""}}},
        RevisionCase{"OnlineTwiceBumpsOnce",
                     {Online(), Online()},
                     2,
                     {{1, Header(1, 2) + FromHex("00 02 01")}}},
        RevisionCase{"OnlineThenOffline",
                     {Online(), Offline()},
                     3,
                     {{2, Header(1, 3) + FromHex("00 02 00")},
                      {0, Header(1, 3) + FromHex("00 02 00 00 A3") + Str("???")}}},
        RevisionCase{"SameNameIsNoChange", {Name("???")}, 1, {{0, kRegistered17}}},
        RevisionCase{"NameOf33BytesIgnored", {Name(std::string(33, 'n'))}, 1, {{0, kRegistered17}}},
        RevisionCase{"EmptyNameIgnored", {Name("")}, 1, {{0, kRegistered17}}},
        RevisionCase{"NameOf32Bytes",
                     {Name(std::string(32, 'n'))},
                     2,
                     {{1, Header(1, 2) + FromHex("00 A3") + Str(std::string(32, 'n'))}}},
        RevisionCase{"RenamedTwiceListedOnce",
                     {Name("a"), Name("b")},
                     3,
                     {{0, Header(1, 3) + FromHex("00 A3") + Str("b")},
                      {2, Header(1, 3) + FromHex("00 A3") + Str("b")}}},
        RevisionCase{"TripSameSourceTwice",
                     {Trip("secret"), Trip("secret")},
                     2,
                     {{1, Header(1, 2) + FromHex("00 A4") + Str(kSecretTrip)}}},
        RevisionCase{"TripSourceOf65BytesIgnored", {Trip(std::string(65, 't'))}, 1, {{1, ""}}},
        RevisionCase{"EmptyTripSourceIgnored", {Trip("")}, 1, {{1, ""}}},
        RevisionCase{"TripSourceOf64Bytes",
                     {Trip(std::string(64, 't'))},
                     2,
                     {{1, Header(1, 2) + FromHex("00 A4") + Str(MakeTrip(std::string(64, 't')))}}},
        RevisionCase{"UserTextOf64Bytes",
                     {Text(std::string(64, 'u'))},
                     2,
                     {{1, Header(1, 2) + FromHex("00 A5") + Str(std::string(64, 'u'))}}},
        RevisionCase{"UserTextOf65BytesIgnored", {Text(std::string(65, 'u'))}, 1, {{1, ""}}},
        RevisionCase{"EmptyUserTextIgnored", {Text("")}, 1, {{1, ""}}},
        RevisionCase{"EmptyGlobalAddressIsAChange",
                     {Address("")},
                     2,
                     {{1, Header(1, 2) + FromHex("00 F0 00 00 00 00")}}},
        RevisionCase{"LongGlobalAddressKept",
                     {Address(std::string(300, 'h'))},
                     2,
                     {{1, Header(1, 2) + FromHex("00 F0") + Str(std::string(300, 'h'))}}},
        RevisionCase{"PortZeroOnAbsentFieldThenAgain",
                     {Port(0), Port(0)},
                     2,
                     {{1, Header(1, 2) + FromHex("00 F1 00 00")}}},
        RevisionCase{
            "FieldListChangingTwoFields",
            {List(FromHex("00 A3") + Str("bob") + FromHex("00 A5") + Str("hi"))},
            3,
            {{1, Header(1, 3) + FromHex("00 A3") + Str("bob") + FromHex("00 A5") + Str("hi")},
             {2, Header(1, 3) + FromHex("00 A5") + Str("hi")}}},
        RevisionCase{"UnbumpedFieldNeverListed",
                     {Field(50, std::string("x"), false), Field(50, std::string("x"), true)},
                     1,
                     {{0, kRegistered17}}},
        RevisionCase{"UnbumpedChangeKeepsFieldRevision",
                     {Name("bob"), Field(protocol::kFieldName, std::string("eve"), false)},
                     2,
                     {{1, Header(1, 2) + FromHex("00 A3") + Str("eve")}, {2, ""}}},
        RevisionCase{"CharForm",
                     {Field(50, char{7}, true), Field(50, char{7}, true), Field(50, char{8}, true)},
                     3,
                     {{2, Header(1, 3) + FromHex("00 32 08")}}},
        RevisionCase{
            "U16Form",
            {Field(50, std::uint16_t{0xFFFE}, true), Field(50, std::uint16_t{0xFFFE}, true),
             Field(50, std::uint16_t{0x0102}, true)},
            3,
            {{2, Header(1, 3) + FromHex("00 32 01 02")}}},
        RevisionCase{"U32FormComparesFullWidth",
                     {Field(50, std::uint32_t{0xFFFFFFFFu}, true),
                      Field(50, std::uint32_t{0xFFFFFFFFu}, true),
                      Field(50, std::uint32_t{0x0000FFFFu}, true)},
                     3,
                     {{1, Header(1, 3) + FromHex("00 32 00 00 FF FF")}}},
        RevisionCase{"StringFormComparesLength",
                     {Field(50, std::string("abc"), true), Field(50, std::string("abc"), true),
                      Field(50, std::string("ab"), true)},
                     3,
                     {{2, Header(1, 3) + FromHex("00 32") + Str("ab")}}},
        // Past the last revision a change would read as no revision at all (0: no record), and
        // every client's known revision would be above it; the user takes no more changes.
        RevisionCase{"LastRevisionTakesNoMoreChanges",
                     {Field(protocol::kFieldRevision, std::uint32_t{0xFFFFFFFEu}, false), Name("a"),
                      Name("b"), Offline()},
                     0xFFFFFFFFu,
                     {{0xFFFFFFFEu, Header(1, 0xFFFFFFFFu) + FromHex("00 A3") + Str("a")}}},
        RevisionCase{"FieldIdListedByLow16Bits",
                     {Field(0x10032, char{1}, true)},
                     2,
                     {{1, Header(1, 2) + FromHex("00 32 01")}}}),
    [](const ::testing::TestParamInfo<RevisionCase>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------------------------
// Field lists (the Join payload): bytes -> revision and change record since registration.

struct FieldListCase {
  const char* name;
  // The raw payload, including forms that are cut short or carry a wrong length.
  std::string list;
  // One more than the number of entries that changed a field, so 1 means the list had no effect.
  std::uint32_t revision;
  // Asked for with known revision 1, so the default name from registration is not in it; empty
  // when the list changed nothing.
  std::string changesSince1;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FieldListCase& c, std::ostream* os) { *os << c.name; }

class FieldListTest : public ::testing::TestWithParam<FieldListCase> {};

// The list is applied in a single call, so the cases also show where reading goes on after an
// entry that is skipped or refused.
TEST_P(FieldListTest, AppliesEntriesInOrder) {
  const FieldListCase& c = GetParam();
  Account account;
  const std::uint32_t id = account.Register("key");
  account.ApplyFieldList(id, c.list);
  EXPECT_EQ(account.GetRevision(id), c.revision);
  EXPECT_EQ(SpacedHex(account.ChangesSince(id, 1)), SpacedHex(c.changesSince1));
}

// Only 00 A3, 00 A4 and 00 A5 take a string; another id is skipped by its two bytes alone, and
// what follows is read as ids again. In ValueAfterOtherIdReadAsIds the bytes after 00 02 are
// therefore read as 00 00, 00 03 and 62 6F, and the single byte left over ends the list. A length
// beyond the end is cut to what remains: 16 announced with three bytes left still gives "bob". A
// refused name is passed over in full, so the entry behind it is applied. An id or a length that
// is itself cut short changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Lists, FieldListTest,
    ::testing::Values(
        FieldListCase{"OtherIdSkipped", FromHex("00 05 00 A3") + Str("bob"), 2,
                      Header(1, 2) + FromHex("00 A3") + Str("bob")},
        FieldListCase{"LaterEntryWins", FromHex("00 A3") + Str("a") + FromHex("00 A3") + Str("b"), 3,
                      Header(1, 3) + FromHex("00 A3") + Str("b")},
        FieldListCase{"IgnoredNameStillConsumed",
                      FromHex("00 A3") + Str(std::string(33, 'n')) + FromHex("00 A5") + Str("hi"), 2,
                      Header(1, 2) + FromHex("00 A5") + Str("hi")},
        FieldListCase{"TripFromSource", FromHex("00 A4") + Str("secret"), 2,
                      Header(1, 2) + FromHex("00 A4") + Str(kSecretTrip)},
        FieldListCase{"TripSourceOf65BytesIgnored", FromHex("00 A4") + Str(std::string(65, 't')), 1,
                      ""},
        FieldListCase{"ValueAfterOtherIdReadAsIds", FromHex("00 02") + Str("bob"), 1, ""},
        FieldListCase{"ServerFieldsNotSettable", FromHex("00 02 00 F0 00 F1"), 1, ""},
        FieldListCase{"StringLongerThanListTakesWhatRemains", FromHex("00 A3 00 00 00 10") + "bob", 2,
                      Header(1, 2) + FromHex("00 A3") + Str("bob")},
        FieldListCase{"NegativeLengthTakesWhatRemains", FromHex("00 A3 FF FF FF FF") + "x", 2,
                      Header(1, 2) + FromHex("00 A3") + Str("x")},
        FieldListCase{"EndsInsideLength", FromHex("00 A3 00 00"), 1, ""},
        FieldListCase{"EndsInsideId", FromHex("00 A3") + Str("bob") + FromHex("00"), 2,
                      Header(1, 2) + FromHex("00 A3") + Str("bob")},
        FieldListCase{"OneByte", FromHex("A3"), 1, ""}, FieldListCase{"Empty", "", 1, ""}),
    [](const ::testing::TestParamInfo<FieldListCase>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------------------------
// User id 0: one error line from every setter that gets as far as storing, and no record.

struct InvalidIdCase {
  const char* name;
  Op op;
  // Exact, not a minimum: 0 where the value is refused before the id is looked at, 2 for a list
  // whose two entries each reach a setter.
  std::size_t errorLines;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const InvalidIdCase& c, std::ostream* os) { *os << c.name; }

class InvalidIdTest : public ::testing::TestWithParam<InvalidIdCase> {};

TEST_P(InvalidIdTest, LogsAndChangesNothing) {
  const InvalidIdCase& c = GetParam();
  Account account;
  // The log already holds lines from earlier tests, so only those past this count belong to the
  // operation.
  const std::size_t before = LogLines().size();
  c.op(account, 0);
  const std::vector<std::string> lines = LogLines();
  // Ends the test when the count is wrong, before the loop looks at lines that may have nothing to
  // do with the operation.
  ASSERT_EQ(lines.size() - before, c.errorLines);
  // Only the end of each line is compared; what the logger puts in front of it is left open.
  const std::string expected = ">  ERROR: Invalid session id";
  for (std::size_t i = before; i < lines.size(); ++i) {
    // Must come before the subtraction below: on a shorter line the unsigned difference would wrap
    // round and substr would raise an exception.
    ASSERT_GE(lines[i].size(), expected.size()) << lines[i];
    EXPECT_EQ(lines[i].substr(lines[i].size() - expected.size()), expected) << lines[i];
  }
  // The failed setter must not have left a record under id 0. The reads after it give the same 0
  // and empty string as for any user that does not exist, without raising.
  EXPECT_TRUE(account.UserIds().empty());
  EXPECT_EQ(account.GetRevision(0), 0u);
  EXPECT_EQ(account.ChangesSince(0, 0), "");
}

// Covers the named setters as well as SetField in its four value forms, where the raw field ids 2
// and 241 are the 00 02 and 00 F1 of the records. The name of 33 bytes logs nothing because its
// length is checked before the id, while the list logs twice because its second entry is still
// tried after the first has failed.
INSTANTIATE_TEST_SUITE_P(
    Setters, InvalidIdTest,
    ::testing::Values(
        InvalidIdCase{"SetOnline", Online(), 1}, InvalidIdCase{"SetOffline", Offline(), 1},
        InvalidIdCase{"SetGlobalAddress", Address("10.0.0.1"), 1},
        InvalidIdCase{"SetUdpPort", Port(1), 1}, InvalidIdCase{"SetName", Name("bob"), 1},
        InvalidIdCase{"SetNameTooLongChecksLengthFirst", Name(std::string(33, 'n')), 0},
        InvalidIdCase{"SetTrip", Trip("secret"), 1}, InvalidIdCase{"SetUserText", Text("hi"), 1},
        InvalidIdCase{"SetFieldChar", Field(2, char{1}, true), 1},
        InvalidIdCase{"SetFieldU16", Field(241, std::uint16_t{1}, true), 1},
        InvalidIdCase{"SetFieldU32", Field(0, std::uint32_t{1}, false), 1},
        InvalidIdCase{"SetFieldString", Field(1, std::string("k"), false), 1},
        InvalidIdCase{"FieldListTwoEntries",
                      List(FromHex("00 A3") + Str("bob") + FromHex("00 A5") + Str("hi")), 2}),
    [](const ::testing::TestParamInfo<InvalidIdCase>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------------------------
// Records and ids.

TEST(AccountRecords, IdsAreNeverReused) {
  Account account;
  EXPECT_EQ(account.Register("k1"), 1u);
  EXPECT_EQ(account.Register("k2"), 2u);
  // Removes the older of two users: an id derived from the number of records left would now be 2
  // and collide with the user still there.
  account.Remove(1);
  EXPECT_EQ(account.Register("k3"), 3u);
  EXPECT_EQ(account.UserIds(), (std::vector<std::uint32_t>{2, 3}));
}

TEST(AccountRecords, RemovedUserHasNothing) {
  Account account;
  const std::uint32_t id = account.Register("key");
  // Takes the user to revision 2, so the 0 expected after the removal cannot be a value that was
  // never raised.
  account.SetOnline(id);
  account.Remove(id);
  EXPECT_TRUE(account.UserIds().empty());
  EXPECT_EQ(account.GetRevision(id), 0u);
  EXPECT_EQ(account.GetPublicKey(id), "");
  EXPECT_EQ(account.ChangesSince(id, 0), "");
  // Removing a user twice, or removing id 0, does nothing and raises nothing.
  account.Remove(id);
  account.Remove(0);
  EXPECT_TRUE(account.UserIds().empty());
}

TEST(AccountRecords, SameKeyRegistersNewUser) {
  Account account;
  // Contains zero bytes and bytes above 7F, so a key handled as a zero-terminated string would
  // come back shortened.
  const std::string key = FromHex("30 82 00 00 FF 7E");
  const std::uint32_t first = account.Register(key);
  const std::uint32_t second = account.Register(key);
  EXPECT_NE(first, second);
  EXPECT_EQ(account.GetPublicKey(first), key);
  EXPECT_EQ(account.GetPublicKey(second), key);
  // An id that was never given out reads as an empty key, not as an error.
  EXPECT_EQ(account.GetPublicKey(99), "");
}

// An empty key looks the same as the answer for an unknown user, so the change record is what
// proves that the user exists. It equals that of a user with a key, since the key is not listed in
// it.
TEST(AccountRecords, EmptyKeyStillRegisters) {
  Account account;
  const std::uint32_t id = account.Register("");
  EXPECT_EQ(account.GetPublicKey(id), "");
  EXPECT_EQ(SpacedHex(account.ChangesSince(id, 0)), SpacedHex(kRegistered17));
}

// A setter given a nonzero id without a record makes one that starts from revision 0, so its first
// change gives 1 and not 2. The default name comes from Register alone and is therefore missing
// from the record, which holds just the port.
TEST(AccountRecords, SetterOnUnknownIdCreatesRecord) {
  Account account;
  account.SetUdpPort(7, 0xBEEF);
  EXPECT_EQ(account.UserIds(), (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(account.GetRevision(7), 1u);
  // Lower case, unlike the other expected bytes, because this text is compared directly with what
  // SpacedHex writes.
  EXPECT_EQ(SpacedHex(account.ChangesSince(7, 0)), "00 00 00 07 00 00 00 01 00 f1 be ef");
  EXPECT_EQ(account.GetPublicKey(7), "");
}

// The ids are added out of order and chosen so that sorting them as text would give 10, 2, 300.
TEST(AccountRecords, UserIdsAscendNumerically) {
  Account account;
  account.SetOnline(10);
  account.SetOnline(2);
  account.SetOnline(300);
  EXPECT_EQ(account.UserIds(), (std::vector<std::uint32_t>{2, 10, 300}));
}

TEST(AccountRecords, UsersHaveSeparateRevisions) {
  Account account;
  const std::uint32_t a = account.Register("a");
  const std::uint32_t b = account.Register("b");
  account.SetOnline(a);
  account.SetName(a, "alice");
  // 1 from Register, then one each for going online and for the new name; the other user stays at
  // 1.
  EXPECT_EQ(account.GetRevision(a), 3u);
  EXPECT_EQ(account.GetRevision(b), 1u);
  // The second user's record carries id 2 and still the default name, so neither the revision nor
  // the fields of the first user reached it.
  EXPECT_EQ(SpacedHex(account.ChangesSince(b, 0)), SpacedHex(Header(2, 1) + FromHex("00 A3") + Str("???")));
}

}  // namespace

}  // namespace vlm::account
