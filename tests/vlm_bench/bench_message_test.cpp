#include "tools/vlm_bench/bench_message.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "protocol/commands.hpp"

namespace vlm::bench {
namespace {

// The send time is above 4294967295, so a text path that kept only 32 bits of it would fail the
// comparisons.
BenchMessage Sample(bool measured) {
  BenchMessage message;
  message.sender = 17;
  message.sequence = 123456;
  message.measured = measured;
  message.sentUs = 9876543210;
  return message;
}

class MessageTextSize : public testing::TestWithParam<std::size_t> {};

TEST_P(MessageTextSize, IsExactAndReadsBack) {
  const std::string text = FormatMessageText(Sample(true), GetParam());
  EXPECT_EQ(text.size(), GetParam());
  // The closing brace must be the last byte, so whatever fills the text up to the requested size
  // has to sit inside the object.
  EXPECT_EQ(text.back(), '}');
  const auto back = ParseMessageText(text.data(), text.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sender, 17);
  EXPECT_EQ(back->sequence, 123456);
  EXPECT_TRUE(back->measured);
  EXPECT_EQ(back->sentUs, 9876543210);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MessageTextSize, testing::Values(52u, 64u, 200u, 4096u));

TEST(MessageText, TooSmallForTheFieldsIsRefused) {
  EXPECT_THROW(FormatMessageText(Sample(false), 20), std::invalid_argument);
}

TEST(MessageText, ForeignTextsAreNotTakenForBenchMessages) {
  for (const std::string text : {"{\"text\":\"hello\"}", "{\"i\":1,\"s\":2}", "", "{\"i\":x"}) {
    EXPECT_FALSE(ParseMessageText(text.data(), text.size())) << text;
  }
}

TEST(DeliveryPayload, ReadsTheTextTheServerRelays) {
  const std::string text = FormatMessageText(Sample(false), 64);
  const protocol::JsonMessageDelivery delivery("{\"id\":\"3\",\"time\":\"2026-12-24T07:00:00\"}",
                                               text);
  const auto back = ParseDeliveryPayload(delivery.body());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sequence, 123456);
  EXPECT_FALSE(back->measured);
}

TEST(DeliveryPayload, TruncatedPayloadsAreRejected) {
  const protocol::JsonMessageDelivery delivery("{\"id\":\"3\"}",
                                               FormatMessageText(Sample(true), 64));
  const std::string& body = delivery.body();
  for (const std::size_t cut : {0u, 3u, 8u, 20u, 40u}) {
    EXPECT_FALSE(ParseDeliveryPayload(body.substr(0, cut))) << cut;
  }
}

struct StateCase {
  std::int64_t sequence;
  bool measured;
  std::int64_t sentUs;
};

class StateRecord : public testing::TestWithParam<StateCase> {};

TEST_P(StateRecord, SurvivesTheRelayBitForBit) {
  BenchMessage message;
  message.sequence = GetParam().sequence;
  message.measured = GetParam().measured;
  message.sentUs = GetParam().sentUs;
  const BenchMessage back = UnpackState(PackState(message));
  // The record keeps 31 bits of the sequence and 32 of the time. The last case shows both:
  // 0x80000001 comes back as 1 without turning measured on, and 0x1FFFFFFFF as 0xFFFFFFFF.
  EXPECT_EQ(back.sequence, GetParam().sequence & 0x7FFFFFFF);
  EXPECT_EQ(back.measured, GetParam().measured);
  EXPECT_EQ(back.sentUs, GetParam().sentUs & 0xFFFFFFFF);
}

INSTANTIATE_TEST_SUITE_P(Values, StateRecord,
                         testing::Values(StateCase{0, false, 0}, StateCase{1, true, 255},
                                         StateCase{0x7FFFFFFF, true, 0xFFFFFFFF},
                                         StateCase{65535, false, 0x12345678},
                                         StateCase{0x80000001, false, 0x1FFFFFFFF}));

TEST(ElapsedSince32, TakesTheDifferenceAcrossTheWrap) {
  // The low 32 bits of the first value are 0x10, and 0x10 - 0xFFFFFFF0 modulo 2^32 is 0x20.
  EXPECT_EQ(ElapsedSince32(0x100000010, 0xFFFFFFF0), 0x20);
  EXPECT_EQ(ElapsedSince32(5000, 4000), 1000);
}

}  // namespace
}  // namespace vlm::bench
