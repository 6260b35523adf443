/*
 * Checks that each catalogue entry named here builds a Command with the right numeric code and the
 * exact body bytes. The table pairs a ready command with literal expected values, and two
 * parameterised tests run over every row. Two plain tests then cover the size of a stage body and
 * the use of entries as ordinary Command values.
 */
#include "protocol/commands.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "protocol/encoding.hpp"
#include "tests/support/bytes.hpp"

namespace vlm::protocol {
namespace {

using test_support::Bytes;

// Sixteen bytes, so its length prefix must read 00 00 00 10.
const std::string kStage16 = "0123456789abcdef";
// Eleven bytes that UserData must pass on unchanged, with no length prefix of its own.
const std::string kChangeRecord = Bytes({0, 0, 0, 3, 0, 0, 0, 4, 0, 2, 1});

struct CatalogueCase {
  const char* name;
  Command command;
  std::int32_t code;
  std::string body;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CatalogueCase& c, std::ostream* os) { *os << c.name; }

class CatalogueTest : public ::testing::TestWithParam<CatalogueCase> {};

TEST_P(CatalogueTest, SetsCodeAndPayload) {
  const Command& command = GetParam().command;
  EXPECT_EQ(command.header(), GetParam().code);
  EXPECT_EQ(command.body(), GetParam().body);
}

TEST_P(CatalogueTest, HasNoSession) {
  const Command& command = GetParam().command;
  EXPECT_TRUE(command.session().expired());
}

// Expected codes are literals, so renumbering a constant fails here. LoginAccepted shows the
// layout: length 2, "ab", length 1, one NUL byte, then 7 in four bytes, 15 bytes in all.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, CatalogueTest,
    ::testing::Values(
        CatalogueCase{"LogoutEmpty", Logout(), 1, ""},
        CatalogueCase{"LogoutUser", Logout(5), 1, Bytes({0, 0, 0, 5})},
        CatalogueCase{"EncryptionStarted", EncryptionStarted(), 3, ""},
        CatalogueCase{"LoginAccepted", LoginAccepted("ab", std::string("\0", 1), 7), 5,
                      Bytes({0, 0, 0, 2, 'a', 'b', 0, 0, 0, 1, 0, 0, 0, 0, 7})},
        CatalogueCase{"UserStateNotice", UserStateNotice(7, -1, 2, 3, 4, 5), 6,
                      Bytes({0, 0, 0, 7, 0xFF, 0xFF, 0, 2, 0, 3, 4, 5})},
        CatalogueCase{"UserStateNoticeExtremes",
                      UserStateNotice(-1, -32768, 32767, 0, static_cast<char>(0xFF), 0), 6,
                      Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0x7F, 0xFF, 0, 0, 0xFF, 0})},
        CatalogueCase{"LoginRejected", LoginRejected(), 9, ""},
        CatalogueCase{"ConnectionAccepted", ConnectionAccepted(), 10, ""},
        CatalogueCase{"UserDataIsRaw", UserData(kChangeRecord), 11, kChangeRecord},
        CatalogueCase{"UserRevision", UserRevision(3, 7), 13, Bytes({0, 0, 0, 3, 0, 0, 0, 7})},
        CatalogueCase{"UserRevisionHigh", UserRevision(1, static_cast<std::int32_t>(0x80000001u)),
                      13, Bytes({0, 0, 0, 1, 0x80, 0, 0, 1})},
        CatalogueCase{"ConnectionRefused", ConnectionRefused(), 15, ""},
        CatalogueCase{"ErrorNoticeVersion", ErrorNotice(kErrorUnsupportedVersion), 16,
                      Bytes({0, 0, 0, 1})},
        CatalogueCase{"StageInfo16", StageInfo(kStage16), 18, Bytes({0, 0, 0, 0x10}) + kStage16},
        CatalogueCase{"StageInfoEmpty", StageInfo(""), 18, Bytes({0, 0, 0, 0})},
        CatalogueCase{"JsonMessageDelivery",
                      JsonMessageDelivery(R"({"id":"2"})", R"({"a":1})"), 21,
                      Bytes({0, 0, 0, 10}) + R"({"id":"2"})" + Bytes({0, 0, 0, 7}) +
                          R"({"a":1})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Four bytes of length plus sixteen of text.
TEST(Catalogue, StageInfoOfSixteenBytesIsTwentyBytesLong) {
  EXPECT_EQ(StageInfo(kStage16).body().size(), 20u);
}

// The second assignment must replace both code and body, since the eight bytes of UserRevision
// would otherwise still be there after Logout.
TEST(Catalogue, ConstructorTypesAreUsedAsPlainCommands) {
  Command command = UserRevision(3, 7);
  std::int32_t id = 0;
  std::int32_t revision = 0;
  EXPECT_EQ(Deserialize(command.body(), id, revision), 8u);
  EXPECT_EQ(id, 3);
  EXPECT_EQ(revision, 7);
  command = Logout();
  EXPECT_EQ(command.header(), kLogout);
  EXPECT_TRUE(command.body().empty());
}

}  // namespace
}  // namespace vlm::protocol
