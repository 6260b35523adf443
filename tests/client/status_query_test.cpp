// The status record as the server builds it (unescaped texts), and the query over loopback UDP
// to one answering and one silent port at once.
#include "client/status_query.hpp"

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

namespace vlm::client {

namespace {

// Checks the parsing of status records and the UDP query that fetches them. The table pairs raw
// record texts with the fields expected from them, including names and stages whose unescaped
// quotes make the text invalid as JSON. The query test sends to a silent, an answering and an
// unresolvable target in one call, and its answering socket replies with the table's first record.
struct RecordCase {
  const char* name;
  std::string text;
  bool valid;
  std::string serverName;
  std::string stage;
  std::int64_t count;
  std::int64_t capacity;
};

// Some second bytes of these characters lie in the ASCII range, such as 0x5B, which is '['. The
// parser has to return the bytes unchanged.
const std::string kShiftJisStage = "stage:\x83\x6E\x83\x8B\x83\x4A\x83\x5B\x92\xAC";

// The first row doubles as the answer in the QueryStatus test, which expects its capacity of 20.
// In FakeMiddleInName the text holds "ver" twice: the split falls at the later one, so the name is
// x","ver":"y, and the stage runs to the final quote and brace, keeping its own quote as s".
const RecordCase kRecords[] = {
    {"Default", "{\"nam\":\"VLM Server\",\"ver\":\"0.1.8\",\"cnt\":3,\"cap\":20,\"stg\":\"" +
                    kShiftJisStage + "\"}",
     true, "VLM Server", kShiftJisStage, 3, 20},
    {"QuoteInName", "{\"nam\":\"a\",\"b\",\"ver\":\"0.1.8\",\"cnt\":0,\"cap\":-1,\"stg\":\"\"}", true,
     "a\",\"b", "", 0, -1},
    {"FakeMiddleInName",
     "{\"nam\":\"x\",\"ver\":\"y\",\"ver\":\"1.2.3\",\"cnt\":1,\"cap\":2,\"stg\":\"s\"\"}", true,
     "x\",\"ver\":\"y", "s\"", 1, 2},
    {"Truncated", "{\"nam\":\"VLM Server\",\"ver\":\"0.1.8\",\"cnt\":3", false, "", "", 0, 0},
    {"NotANumber", "{\"nam\":\"n\",\"ver\":\"0.1.8\",\"cnt\":x,\"cap\":20,\"stg\":\"s\"}", false, "",
     "", 0, 0},
    {"Empty", "", false, "", "", 0, 0},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class StatusRecordParse : public ::testing::TestWithParam<RecordCase> {};

TEST_P(StatusRecordParse, TakesTheTextsBetweenTheFixedParts) {
  const RecordCase& c = GetParam();
  const auto record = client::ParseStatusRecord(c.text);
  // Stops on a mismatch, so that past the early return below the record is known to hold a value.
  ASSERT_EQ(record.has_value(), c.valid);
  if (!c.valid) return;
  EXPECT_EQ(record->name, c.serverName);
  EXPECT_EQ(record->stage, c.stage);
  EXPECT_EQ(record->count, c.count);
  EXPECT_EQ(record->capacity, c.capacity);
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusRecordParse, ::testing::ValuesIn(kRecords),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QueryStatus, CollectsAnswersAndNamesTheSilentTargets) {
  boost::asio::io_context io;
  using boost::asio::ip::udp;
  udp::socket answering(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  // Bound but never read: the query reaches an open port and gets no reply, leaving the time limit
  // to end the wait.
  udp::socket silent(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const std::string record = kRecords[0].text;
  std::string query;
  // Answers a single datagram. It writes query from its own thread, so the test looks at query
  // only after join.
  std::thread server([&] {
    char buffer[64];
    udp::endpoint sender;
    const std::size_t n = answering.receive_from(boost::asio::buffer(buffer), sender);
    query.assign(buffer, n);
    answering.send_to(boost::asio::buffer(record), sender);
  });
  // Replies come back in the order of the targets, not of the answers: the silent one is first and
  // still gets index 0. The .invalid domain is reserved and never resolves, so the third target
  // fails at name lookup.
  const auto replies = client::QueryStatus(
      {{"127.0.0.1", silent.local_endpoint().port()}, {"localhost", answering.local_endpoint().port()},
       {"no-such-host.invalid", 1}},
      std::chrono::milliseconds(500));
  server.join();
  EXPECT_EQ(query, "\xE0");
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_FALSE(replies[0].answered);
  EXPECT_NE(replies[0].error.find("no answer"), std::string::npos);
  EXPECT_TRUE(replies[1].answered);
  EXPECT_EQ(replies[1].raw, record);
  ASSERT_TRUE(replies[1].record);
  EXPECT_EQ(replies[1].record->capacity, 20);
  // The target was given as localhost, but the reply carries the numeric address it resolved to.
  EXPECT_EQ(replies[1].address, "127.0.0.1:" + std::to_string(answering.local_endpoint().port()));
  EXPECT_FALSE(replies[2].answered);
  EXPECT_NE(replies[2].error.find("resolve"), std::string::npos);
}

}  // namespace

}  // namespace vlm::client
