// The delivery header's writer and reader against the bytes on the wire and against each
// other.
#include "protocol/delivery_header.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace vlm::protocol {

namespace {

// One header in both forms: the sender id and time as values, and the exact text that stands for
// them.
struct HeaderCase {
  const char* name;
  std::int32_t senderId;
  const char* time;
  const char* bytes;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class DeliveryHeaderBytes : public ::testing::TestWithParam<HeaderCase> {};

// One row drives both directions, so writer and reader cannot drift apart together: each is held
// to the literal text, not merely to the other's output.
TEST_P(DeliveryHeaderBytes, WrittenAsTheWireHasItAndReadBack) {
  const HeaderCase& c = GetParam();
  EXPECT_EQ(WriteDeliveryHeader(c.senderId, c.time), c.bytes);
  const std::optional<DeliveryHeader> read = ReadDeliveryHeader(c.bytes);
  // ASSERT ends the test here, because the lines below dereference the optional.
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->senderId, c.senderId);
  EXPECT_EQ(read->time, c.time);
}

// The rows cover both ends of the 32-bit range. The smallest id has a magnitude one above the
// largest positive value, so a reader that parsed the digits as a positive 32-bit number and then
// negated it would fail on that row.
INSTANTIATE_TEST_SUITE_P(
    Headers, DeliveryHeaderBytes,
    ::testing::Values(
        HeaderCase{"User12", 12, "2013-05-01T09:30:00",
                   "{\"id\":\"12\",\"time\":\"2013-05-01T09:30:00\"}"},
        HeaderCase{"Epoch", 1, "1970-01-01T00:00:00",
                   "{\"id\":\"1\",\"time\":\"1970-01-01T00:00:00\"}"},
        HeaderCase{"Zero", 0, "2000-02-29T23:59:59",
                   "{\"id\":\"0\",\"time\":\"2000-02-29T23:59:59\"}"},
        HeaderCase{"Largest", std::numeric_limits<std::int32_t>::max(), "2038-01-19T03:14:07",
                   "{\"id\":\"2147483647\",\"time\":\"2038-01-19T03:14:07\"}"},
        // User ids past 2^31 are held as negative 32-bit values.
        HeaderCase{"Smallest", std::numeric_limits<std::int32_t>::min(), "2024-01-01T00:00:00",
                   "{\"id\":\"-2147483648\",\"time\":\"2024-01-01T00:00:00\"}"},
        HeaderCase{"MinusOne", -1, "2024-01-01T00:00:00",
                   "{\"id\":\"-1\",\"time\":\"2024-01-01T00:00:00\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

// A header text that the reader must turn down, with a name for the listing.
struct ForeignCase {
  const char* name;
  std::string header;
};

void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }

class DeliveryHeaderForeign : public ::testing::TestWithParam<ForeignCase> {};

// The reader takes only what the writer makes, so none of these.
TEST_P(DeliveryHeaderForeign, IsRefused) {
  // A refusal is an empty optional, not an exception or a header with default values.
  EXPECT_EQ(ReadDeliveryHeader(GetParam().header), std::nullopt);
}

// Several rows would parse as numbers but are not how the writer spells them: "012" would be 12
// and "-0" would be 0, so accepting them would give one id two spellings. The range rows lie one
// step outside: 2147483648 is the maximum plus one and -2147483649 the minimum minus one.
// TrailingByte is a valid header followed by one blank, so the match must reach the end of the
// text. In the last row a search for the final time member would leave the first one inside the
// id.
INSTANTIATE_TEST_SUITE_P(
    Headers, DeliveryHeaderForeign,
    ::testing::Values(
        ForeignCase{"Empty", ""}, ForeignCase{"EmptyObject", "{}"},
        ForeignCase{"Letters", R"({"id":"x","time":"2013-05-01T09:30:00"})"},
        ForeignCase{"MembersSwapped", R"({"time":"2013-05-01T09:30:00","id":"1"})"},
        ForeignCase{"WhiteSpace", R"({"id": "1", "time": "2013-05-01T09:30:00"})"},
        ForeignCase{"NumberNotString", R"({"id":1,"time":"2013-05-01T09:30:00"})"},
        ForeignCase{"EmptyId", R"({"id":"","time":"2013-05-01T09:30:00"})"},
        ForeignCase{"LeadingZero", R"({"id":"012","time":"2013-05-01T09:30:00"})"},
        ForeignCase{"MinusZero", R"({"id":"-0","time":"2013-05-01T09:30:00"})"},
        ForeignCase{"MinusAlone", R"({"id":"-","time":"2013-05-01T09:30:00"})"},
        ForeignCase{"Plus", R"({"id":"+1","time":"2013-05-01T09:30:00"})"},
        ForeignCase{"BlankBeforeId", R"({"id":" 1","time":"2013-05-01T09:30:00"})"},
        ForeignCase{"AboveRange", R"({"id":"2147483648","time":"2013-05-01T09:30:00"})"},
        ForeignCase{"BelowRange", R"({"id":"-2147483649","time":"2013-05-01T09:30:00"})"},
        ForeignCase{"TimeWithoutSeconds", R"({"id":"1","time":"2013-05-01T09:30"})"},
        ForeignCase{"TimeWithBlank", R"({"id":"1","time":"2013-05-01 09:30:00"})"},
        ForeignCase{"TimeWithLetters", R"({"id":"1","time":"2013-May-01T09:30:00"})"},
        ForeignCase{"TimeWithZone", R"({"id":"1","time":"2013-05-01T09:30:00Z"})"},
        ForeignCase{"EmptyTime", R"({"id":"1","time":""})"},
        ForeignCase{"ThirdMember", R"({"id":"1","time":"2013-05-01T09:30:00","x":"y"})"},
        ForeignCase{"TrailingByte", "{\"id\":\"1\",\"time\":\"2013-05-01T09:30:00\"} "},
        ForeignCase{"Unclosed", R"({"id":"1","time":"2013-05-01T09:30:00")"},
        ForeignCase{"IdHoldsTheTimePrefix",
                    R"({"id":"1","time":"2013-05-01T09:30:00","time":"2013-05-01T09:30:00"})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace vlm::protocol
