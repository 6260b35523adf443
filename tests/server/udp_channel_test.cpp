// The server's UDP side on loopback: the status record and its answers, test packets, failed
// resolutions and receive errors.
#include <arpa/inet.h>
#include <netinet/ip.h>

#include <gtest/gtest.h>

#include <ostream>

#include "server/status_record.hpp"
#include "server/udp_test_packets.hpp"
#include "tests/network/transport_support.hpp"

namespace vlm::transport_test {
namespace {

// Exercises the server's UDP socket with real datagrams on loopback while the server runs inside
// the test process. The fixture registers the status answer, starts the server and keeps a log
// tail; a test then sends through UdpPeer or has the server send from within Run().
// ReceiveUpToStatusAnswer() serves as a fence that proves silence, or an exact list of packets,
// without waiting for a timeout. The StatusRecordTest cases check the text of the record directly,
// with no datagram involved.
const std::string kTestPacket = "VLM UDP Test Packet";
const std::string kStatusQuery("\xE0");

// A UDP socket of the test's own on a loopback address, 127.0.0.1 unless given.
class UdpPeer {
 public:
  explicit UdpPeer(const char* local = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address = Loopback(0);
    ::inet_pton(AF_INET, local, &address.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~UdpPeer() { ::close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  std::uint16_t Port() const { return port_; }

  void SendTo(std::uint16_t port, const std::string& bytes) {
    sockaddr_in address = Loopback(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address),
             sizeof address);
  }

  // The next datagram and its source port, or nothing within the timeout.
  std::optional<std::pair<std::string, std::uint16_t>> Receive(
      std::chrono::milliseconds timeout = kTimeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // Larger than the biggest UDP payload, so recvfrom() cannot cut a datagram short and
    // comparisons see it whole.
    char buffer[65536];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    // 0 is not an error but a valid empty datagram, which comes back as an empty string and not as
    // nullopt.
    if (n < 0) return std::nullopt;
    return std::make_pair(std::string(buffer, static_cast<std::size_t>(n)), ntohs(from.sin_port));
  }

 private:
  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  int fd_;
  std::uint16_t port_ = 0;
};

std::string StatusOf(RunningServer& server) {
  return server.Run([&] {
    return server::StatusRecord(server.Server().Configuration(), server.Server().CountActive());
  });
}

class UdpChannelTest : public ::testing::Test {
 protected:
  UdpChannelTest() : server_("{\"port\": 0, \"server_name\": \"udp test\"}") {
    server::AnswerStatusQueries(server_.Server());
    server_.Start();
  }

  std::string Status() { return StatusOf(server_); }

  // Datagrams are answered in arrival order, so the answer to a status query sent last marks
  // the end of everything the peer was sent before it.
  std::vector<std::string> ReceiveUpToStatusAnswer(UdpPeer& peer) {
    peer.SendTo(server_.Port(), kStatusQuery);
    // Equals the answer on its way as long as no TCP session comes or goes meanwhile; the tests
    // that call this open none.
    const std::string status = Status();
    std::vector<std::string> before;
    for (;;) {
      const auto datagram = peer.Receive();
      if (!datagram) {
        // An ASSERT returns without a value and would not compile in this function, hence the
        // failure is added by hand.
        ADD_FAILURE() << "no status answer";
        return before;
      }
      EXPECT_EQ(datagram->second, server_.Port());
      // The first matching datagram ends the list, so the answer to an earlier query has to be
      // received before this method is called.
      if (datagram->first == status) return before;
      before.push_back(datagram->first);
    }
  }

  // Must stay ahead of server_: members are built in this order, so the tail already watches when
  // the server starts, and a check for zero lines covers the start too.
  LogTail log_;
  RunningServer server_;
};

struct DatagramCase {
  const char* name;
  std::string datagram;
  bool answered;
};
void PrintTo(const DatagramCase& c, std::ostream* os) { *os << c.name; }

class StatusQueryTest : public UdpChannelTest, public ::testing::WithParamInterface<DatagramCase> {};

TEST_P(StatusQueryTest, AnswersOnlyDatagramsStartingWithTheQueryCode) {
  UdpPeer peer;
  peer.SendTo(server_.Port(), GetParam().datagram);
  if (GetParam().answered) {
    const auto answer = peer.Receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first, Status()) << "exactly the status record, no terminator";
    EXPECT_EQ(answer->second, server_.Port());
  }
  // An unanswered datagram must bring nothing ahead of the fence's answer, and an answered one
  // must not be answered twice.
  EXPECT_EQ(ReceiveUpToStatusAnswer(peer), std::vector<std::string>{});
  EXPECT_EQ(log_.Lines().size(), 0u);
}

// The first byte decides: 0xE0 with 4000 more bytes behind it is answered, 0xE0 in fifth place is
// not. That case passes its length, 5, because a string built from the bare literal would end at
// the leading zero byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusQueryTest,
    ::testing::Values(DatagramCase{"QueryByte", kStatusQuery, true},
                      DatagramCase{"QueryByteWithMore", "\xE0whatever", true},
                      DatagramCase{"LongerThanTheBuffer", "\xE0" + std::string(4000, 'x'), true},
                      DatagramCase{"QueryByteLater", std::string("\x00\x00\x00\x01\xE0", 5), false},
                      DatagramCase{"OtherFirstByte", "\xE1", false},
                      DatagramCase{"Empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UdpChannelTest, StatusRecordCountsActiveSessions) {
  Peer tcp(server_.Port());
  // The 0x0A frame shows that the session is admitted; asking sooner could still find cnt at 0.
  ASSERT_EQ(tcp.ReadFrame(), std::optional<std::string>("\x0A"));
  UdpPeer peer;
  peer.SendTo(server_.Port(), kStatusQuery);
  const auto answer = peer.Receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first,
            "{\"nam\":\"udp test\",\"ver\":\"0.1.8\",\"cnt\":1,\"cap\":20,\"stg\":\"stage:"
            "\x83\x6E\x83\x8B\x83\x4A\x83\x5B\x92\xAC\"}");
}

TEST_F(UdpChannelTest, SendsFiveTestPackets) {
  UdpPeer peer;
  server_.Run([&] {
    server::SendUdpTestPackets(server_.Server(), "127.0.0.1", peer.Port());
    return 0;
  });
  EXPECT_EQ(ReceiveUpToStatusAnswer(peer), std::vector<std::string>(5, kTestPacket));
}

class UnresolvableTest : public UdpChannelTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(UnresolvableTest, LogsAndSendsNothing) {
  UdpPeer peer;
  server_.Run([&] {
    server::SendUdpTestPackets(server_.Server(), GetParam(), peer.Port());
    return 0;
  });
  EXPECT_TRUE(log_.WaitFor("ERROR: resolve: "));
  EXPECT_EQ(log_.CountMentions("ERROR: "), 1);
  EXPECT_EQ(ReceiveUpToStatusAnswer(peer), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Addresses, UnresolvableTest,
                         ::testing::Values("not-an-address", "999.1.1.1", "::1", "127.0.0.1:80"));

TEST_F(UdpChannelTest, ReceiveErrorIsLoggedAndReceivingGoesOn) {
  // Have the kernel report the ICMP answer to a packet sent to a closed port as an error of
  // the pending receive, as other platforms do by default.
  const int on = 1;
  ASSERT_EQ(::setsockopt(server_.Server().UdpSocket().native_handle(), IPPROTO_IP, IP_RECVERR,
                         &on, sizeof on),
            0);
  std::uint16_t closedPort = 0;
  {
    UdpPeer gone;
    closedPort = gone.Port();
  }
  server_.Run([&] {
    server::SendUdpTestPackets(server_.Server(), "127.0.0.1", closedPort);
    return 0;
  });
  ASSERT_TRUE(log_.WaitFor("ERROR: Connection refused"));
  UdpPeer peer;
  EXPECT_EQ(ReceiveUpToStatusAnswer(peer), std::vector<std::string>{});
}

// A flood of queries from one source, forged or not, gets a bounded number of answers (the
// burst and what the rate refills meanwhile), while another source is answered as ever.
TEST_F(UdpChannelTest, FloodFromOneSourceIsBoundedWhileAnotherIsAnswered) {
  constexpr int kQueries = 1000;
  UdpPeer flood("127.0.0.2");
  for (int i = 0; i < kQueries; ++i) flood.SendTo(server_.Port(), kStatusQuery);
  UdpPeer other("127.0.0.3");
  // The flood may fill the server's receive buffer, and the system then drops what comes
  // next, this query too: asked again, it is answered.
  bool answeredOther = false;
  for (int attempt = 0; attempt < 5 && !answeredOther; ++attempt) {
    other.SendTo(server_.Port(), kStatusQuery);
    answeredOther = other.Receive(1s).has_value();
  }
  ASSERT_TRUE(answeredOther) << "the other source was not answered";
  // Datagrams are handled in arrival order, so every answer to the flood was sent before the
  // other source's, over loopback, where a datagram sent is a datagram queued.
  int answered = 0;
  while (flood.Receive(100ms)) ++answered;
  // The burst of 40 passes untouched; at 20 a second, a second's refill at most comes on top.
  EXPECT_GE(answered, 40);
  EXPECT_LE(answered, 100);
  const auto [answers, dropped] = server_.Run([&] {
    const network::ServerCounters& c = server_.Server().Counters();
    return std::make_pair(c.statusAnswers.Value(), c.statusAnswersDropped.Value());
  });
  EXPECT_EQ(answers, static_cast<std::uint64_t>(answered) + 1);
  // The system may drop some of the flood before the server reads it.
  EXPECT_GT(dropped, 0u);
  EXPECT_LE(answers + dropped, static_cast<std::uint64_t>(kQueries) + 5);
  EXPECT_EQ(log_.Lines().size(), 0u);
}

class UdpErrorLineTest : public UdpChannelTest {
 protected:
  void SetUp() override {
    // Have the kernel report the ICMP answers to packets sent to closed ports.
    const int on = 1;
    ASSERT_EQ(::setsockopt(server_.Server().UdpSocket().native_handle(), IPPROTO_IP, IP_RECVERR,
                           &on, sizeof on),
              0);
  }

  // Datagrams to a closed port of `address`, one at a time, each after the error of the one
  // before: while an error waits to be received, the socket fails its sends.
  void Bounce(const char* address, int times) {
    std::uint16_t closedPort = 0;
    {
      UdpPeer gone(address);
      closedPort = gone.Port();
    }
    const boost::asio::ip::udp::endpoint closed(boost::asio::ip::make_address_v4(address),
                                                closedPort);
    for (int i = 0; i < times; ++i) {
      const std::uint64_t before = Errors();
      server_.Server().SendDatagram("x", closed);
      ASSERT_TRUE(WaitOn(server_.Server().IoContext(), [&] {
        return server_.Server().Counters().udpReceiveErrors.Value() > before;
      }));
    }
  }

  std::uint64_t Errors() {
    return server_.Run([&] { return server_.Server().Counters().udpReceiveErrors.Value(); });
  }
};

// Answers to forged sources bounce as errors of those sources; a line for each would fill the
// log, so each destination gets a line a minute that says how many were not logged.
TEST_F(UdpErrorLineTest, OneLinePerDestinationAMinuteWithTheCount) {
  Bounce("127.0.0.1", 3);
  Bounce("127.0.0.2", 2);
  server_.Clock().Set(server_.Clock().Now() + 59);
  Bounce("127.0.0.1", 2);
  const std::vector<std::string> first = {"ERROR: Connection refused (UDP to 127.0.0.1)",
                                          "ERROR: Connection refused (UDP to 127.0.0.2)"};
  EXPECT_EQ(log_.Lines(), first);

  server_.Clock().Set(server_.Clock().Now() + 1);
  Bounce("127.0.0.1", 1);
  ASSERT_TRUE(log_.WaitFor("ERROR: Connection refused (UDP to 127.0.0.1; 4 more since the last line)"));
  EXPECT_EQ(log_.Lines().size(), 3u);
  EXPECT_EQ(Errors(), 8u);
  // Receiving goes on.
  UdpPeer peer;
  EXPECT_EQ(ReceiveUpToStatusAnswer(peer), std::vector<std::string>{});
}

TEST_F(UdpChannelTest, DatagramToTheDefaultEndpointFailsQuietly) {
  server_.Run([&] {
    server_.Server().SendDatagram("lost", boost::asio::ip::udp::endpoint());
    return 0;
  });
  UdpPeer peer;
  EXPECT_EQ(ReceiveUpToStatusAnswer(peer), std::vector<std::string>{});
  EXPECT_EQ(log_.Lines().size(), 0u);
}

// --- Status record ---------------------------------------------------------------------------

TEST(StatusRecordTest, StatusRecordHasTheExactFormatWithoutEscaping) {
  // Once the JSON escapes are read, the name is Big "One" and the stage is st\1; the record is
  // expected to carry these characters as they are.
  RunningServer server(
      "{\"port\": 0, \"server_name\": \"Big \\\"One\\\"\", \"stage\": \"st\\\\1\", \"capacity\": 7}");
  server.Start();
  EXPECT_EQ(StatusOf(server),
            "{\"nam\":\"Big \"One\"\",\"ver\":\"0.1.8\",\"cnt\":0,\"cap\":7,\"stg\":\"st\\1\"}");
  // Both peers stay connected to the end of the test, so cnt goes from 0 to 2.
  Peer a(server.Port());
  ASSERT_EQ(a.ReadFrame(), std::optional<std::string>("\x0A"));
  Peer b(server.Port());
  ASSERT_EQ(b.ReadFrame(), std::optional<std::string>("\x0A"));
  EXPECT_EQ(StatusOf(server),
            "{\"nam\":\"Big \"One\"\",\"ver\":\"0.1.8\",\"cnt\":2,\"cap\":7,\"stg\":\"st\\1\"}");
}

TEST(StatusRecordTest, StatusRecordWithDefaults) {
  RunningServer server("{\"port\": 0}");
  server.Start();
  EXPECT_EQ(StatusOf(server),
            "{\"nam\":\"VLM Server\",\"ver\":\"0.1.8\",\"cnt\":0,\"cap\":20,\"stg\":\"stage:"
            "\x83\x6E\x83\x8B\x83\x4A\x83\x5B\x92\xAC\"}");
}

}  // namespace
}  // namespace vlm::transport_test
