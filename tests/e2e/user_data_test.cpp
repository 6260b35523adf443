// UserData as bytes on the wire: the change record for a known revision.
#include <gtest/gtest.h>

#include <ostream>

#include "tests/e2e/e2e_support.hpp"

namespace vlm::e2e {
namespace {

TEST(UserData, RecordOfAStoreRegistrationAlone) {
  ServerHarness harness([](account::Account& account) { account.Register(""); });
  TestClient carol(harness.Port());
  EXPECT_EQ(SpacedHex(carol.UserData(1, 0)), "00 00 00 01 00 00 00 01 00 a3 00 00 00 03 3f 3f 3f");
  carol.Send(client::UserDataRequest(1, 1));
  carol.Sync();
}

struct KnownCase {
  std::uint32_t known;
  const char* record;  // empty: no answer at all
};

void PrintTo(const KnownCase& c, std::ostream* os) { *os << c.known; }

class UserDataAfterRegisterTest : public ::testing::TestWithParam<KnownCase> {};

// Register gives name (revision 1), online (2), global_address (3) and udp_port (4).
TEST_P(UserDataAfterRegisterTest, HoldsTheFieldsChangedSinceTheKnownRevision) {
  ServerHarness harness;
  TestClient alice(harness.Port());
  alice.Send(client::Register(Key(0).PublicKeyDer()));
  ASSERT_EQ(client::ParseLoginAccepted(alice.Expect(protocol::kLoginAccepted)).userId, 1);
  TestClient bob(harness.Port());

  bob.Send(client::UserDataRequest(1, GetParam().known));
  if (*GetParam().record != '\0') {
    EXPECT_EQ(SpacedHex(bob.Expect(protocol::kUserData).body()), GetParam().record);
  }
  bob.Sync();
}

INSTANTIATE_TEST_SUITE_P(
    KnownRevisions, UserDataAfterRegisterTest,
    ::testing::Values(
        KnownCase{0,
                  "00 00 00 01 00 00 00 04 00 02 01 00 a3 00 00 00 03 3f 3f 3f "
                  "00 f0 00 00 00 09 31 32 37 2e 30 2e 30 2e 31 00 f1 00 00"},
        KnownCase{1,
                  "00 00 00 01 00 00 00 04 00 02 01 "
                  "00 f0 00 00 00 09 31 32 37 2e 30 2e 30 2e 31 00 f1 00 00"},
        KnownCase{3, "00 00 00 01 00 00 00 04 00 f1 00 00"},
        KnownCase{4, ""},
        KnownCase{5, ""},
        // Known revisions compare unsigned: the largest value is above every revision.
        KnownCase{0xFFFFFFFFu, ""}));

TEST(UserData, UnknownUserGetsNoAnswer) {
  ServerHarness harness;
  TestClient carol(harness.Port());
  carol.Send(client::UserDataRequest(3, 0));
  carol.Sync();
}

}  // namespace
}  // namespace vlm::e2e
