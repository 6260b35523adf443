#include "protocol/payloads.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/field_list.hpp"
#include "tests/support/bytes.hpp"

namespace vlm::protocol {
namespace {

using test_support::Bytes;
using test_support::SpacedHex;

// One layout: its bytes as written, and a check that reading them gives the values back.
struct LayoutCase {
  const char* name;
  // Holds the real output of WritePayload, while the next member is the hand-written byte list it
  // must equal.
  std::string written;
  std::string expected;
  // Returns false when a value differs, but lets a PayloadError from the reader pass through; the
  // test of shortened payloads depends on that.
  std::function<bool(const std::string&)> readsBack;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failure shows the case name
// instead of a raw dump of the object.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

template <typename Payload, typename Equal>
LayoutCase Layout(const char* name, const Payload& payload, std::string expected, Equal equal) {
  // The lambda captures the payload by value because the argument is a temporary that is gone long
  // before the test runs. Payload is named explicitly for ReadPayload, which has only bytes to
  // work from.
  return {name, WritePayload(payload), std::move(expected),
          [payload, equal](const std::string& bytes) {
            return equal(ReadPayload<Payload>(bytes), payload);
          }};
}

// Login shows the rules together: "k" becomes 0 0 0 1 'k', version 2 becomes 0 2, and port 0x1234
// becomes 0x12 0x34, nine bytes in all.
const std::vector<LayoutCase> kLayouts = {
    Layout("Login", LoginPayload{"k", 2, 0x1234},
           Bytes({0, 0, 0, 1, 'k', 0, 2, 0x12, 0x34}),
           [](const LoginPayload& a, const LoginPayload& b) {
             return a.publicKey == b.publicKey && a.version == b.version && a.udpPort == b.udpPort;
           }),
    Layout("UserState", UserState{-1, 2, 3, 'd', static_cast<char>(0xFE)},
           Bytes({0xFF, 0xFF, 0, 2, 0, 3, 'd', 0xFE}),
           [](const UserState& a, const UserState& b) {
             // The -1 takes two bytes, FF FF, so reading it back equal also shows that the sign
             // survives.
             return a.a == b.a && a.b == b.b && a.c == b.c && a.d == b.d && a.e == b.e;
           }),
    Layout("UserStateNotice", UserStateNoticePayload{7, UserState{1, 2, 3, 4, 5}},
           Bytes({0, 0, 0, 7, 0, 1, 0, 2, 0, 3, 4, 5}),
           [](const UserStateNoticePayload& a, const UserStateNoticePayload& b) {
             // Only part of the nested state is compared here; the comparison with the expected
             // bytes covers all twelve.
             return a.userId == b.userId && a.state.c == b.state.c && a.state.e == b.state.e;
           }),
    Layout("UserDataRequest", UserDataRequestPayload{3, 0xFFFFFFFFu},
           Bytes({0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF}),
           [](const UserDataRequestPayload& a, const UserDataRequestPayload& b) {
             return a.userId == b.userId && a.knownRevision == b.knownRevision;
           }),
    Layout("UpdateUserField", UpdateUserFieldPayload{163, "ab"},
           Bytes({0, 0, 0, 0xA3, 0, 0, 0, 2, 'a', 'b'}),
           [](const UpdateUserFieldPayload& a, const UpdateUserFieldPayload& b) {
             // The id 163 (0xA3) takes four bytes in this payload, but an id inside a field list
             // takes two.
             return a.fieldId == b.fieldId && a.value == b.value;
           }),
    Layout("LoginAccepted", LoginAcceptedPayload{"s", "", 9},
           Bytes({0, 0, 0, 1, 's', 0, 0, 0, 0, 0, 0, 0, 9}),
           [](const LoginAcceptedPayload& a, const LoginAcceptedPayload& b) {
             return a.sealed == b.sealed && a.signature == b.signature && a.userId == b.userId;
           }),
    Layout("JsonMessageDelivery", JsonMessageDeliveryPayload{"h", "{}"},
           Bytes({0, 0, 0, 1, 'h', 0, 0, 0, 2, '{', '}'}),
           [](const JsonMessageDeliveryPayload& a, const JsonMessageDeliveryPayload& b) {
             return a.header == b.header && a.text == b.text;
           }),
};

class PayloadLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PayloadLayoutTest, WritesTheWireBytesAndReadsThemBack) {
  EXPECT_EQ(SpacedHex(GetParam().written), SpacedHex(GetParam().expected));
  EXPECT_TRUE(GetParam().readsBack(GetParam().written));
  // Bytes after the layout are not part of it.
  EXPECT_TRUE(GetParam().readsBack(GetParam().written + "extra"));
}

TEST_P(PayloadLayoutTest, EveryShorterPayloadIsRefused) {
  const std::string& written = GetParam().written;
  // The full length is left out because it must be readable. Login's nine bytes are tried at
  // lengths 0 to 8; at 4 the string length is complete but its one character is missing.
  for (std::size_t length = 0; length < written.size(); ++length) {
    EXPECT_THROW(GetParam().readsBack(written.substr(0, length)), PayloadError)
        << length << " of " << written.size() << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PayloadLayoutTest, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(PayloadReader, StringLengthWithTheTopBitSetIsRefused) {
  // The length 0x80000000 would be negative as a signed 32-bit number and is far larger than the
  // single byte that follows, so either reading has to end in a refusal.
  PayloadReader reader(Bytes({0x80, 0, 0, 0, 'x'}), "StageInfo");
  EXPECT_THROW(reader.Take<std::string>(), PayloadError);
}

struct FieldListCase {
  const char* name;
  std::string list;
  bool strictAccepts;
  std::vector<std::string> lenientValues;  // as read by the shared decoders' rules
};

void PrintTo(const FieldListCase& c, std::ostream* os) { *os << c.name; }

class FieldListTest : public ::testing::TestWithParam<FieldListCase> {};

TEST_P(FieldListTest, StrictRefusesWhatLenientReadsAnyway) {
  const FieldListCase& c = GetParam();
  if (c.strictAccepts) {
    // Without a mode argument ReadFieldList is strict.
    EXPECT_NO_THROW(ReadFieldList(c.list));
  } else {
    EXPECT_THROW(ReadFieldList(c.list), PayloadError);
  }
  std::vector<std::string> values;
  for (const FieldEntry& entry : ReadFieldList(c.list, PayloadReader::Mode::kLenient)) {
    values.push_back(entry.value);
  }
  // Only values are compared, so an entry with a wrong id would not be noticed here.
  EXPECT_EQ(values, c.lenientValues);
}

// Each entry is a two-byte id, a four-byte length and the string. A bare id at the very end is
// accepted and adds no value. In lenient mode a lone byte of an id is dropped, a string declared
// as 9 bytes with one present yields that one, and a length cut after two bytes still yields an
// entry.
INSTANTIATE_TEST_SUITE_P(
    Lists, FieldListTest,
    ::testing::Values(
        FieldListCase{"Empty", "", true, {}},
        FieldListCase{"NameAndBareId", Bytes({0, 0xA3, 0, 0, 0, 1, 'n', 0, 2}), true, {"n"}},
        FieldListCase{"EndsInsideId", Bytes({0, 0xA5, 0, 0, 0, 1, 't', 0}), false, {"t"}},
        FieldListCase{"StringLongerThanList", Bytes({0, 0xA4, 0, 0, 0, 9, 's'}), false, {"s"}},
        FieldListCase{"EndsInsideLength", Bytes({0, 0xA3, 0, 0}), false, {""}}),
    [](const ::testing::TestParamInfo<FieldListCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace vlm::protocol
