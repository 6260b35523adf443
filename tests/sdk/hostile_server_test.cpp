// The C interface against servers that misbehave: that flood, send garbage, close, or say
// nothing. Whatever they do, a poll returns within its timeout, memory stays bounded, and the
// end of the connection is one event with its reason.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/session_cipher.hpp"
#include "protocol/commands.hpp"
#include "protocol/encoding.hpp"
#include "protocol/frame_codec.hpp"
#include "tests/sdk/sdk_support.hpp"
#include "vlm/client.h"

namespace vlm::client::sdk {
namespace {

// Slack a loaded machine may add to a poll's timeout; a poll that loops over a flood instead of
// returning overshoots by far more.
constexpr auto kSlack = 500ms;

// One connection on 127.0.0.1 served by a script on a thread of its own. The script gets the
// socket and a flag that tells it to stop.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd, const std::atomic<bool>& stop)>;

  explicit ScriptedServer(Script script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
        ::listen(listener_, 1) || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address),
                                                &length)) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, script] {
      pollfd ready{listener_, POLLIN, 0};
      while (!stop_ && ::poll(&ready, 1, 50) <= 0) {
      }
      if (stop_) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      script(fd, stop_);
      ::close(fd);
    });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::uint16_t Port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Frame(std::int32_t code, const std::string& body) {
  crypto::SessionCipher unused(std::string(16, '\0'), std::string(16, '\0'));
  return protocol::EncodeFrame(protocol::Command(code, body), unused, false);
}

void WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Reads until the client closes or stop is set.
void DrainUntilClosed(int fd, const std::atomic<bool>& stop) {
  char buffer[4096];
  pollfd ready{fd, POLLIN, 0};
  while (!stop) {
    if (::poll(&ready, 1, 50) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
  }
}

// Writes `unit` again and again without blocking until stop; counts what the kernel took.
void Flood(int fd, const std::string& unit, const std::atomic<bool>& stop,
           std::atomic<std::size_t>& written) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string chunk;
  while (chunk.size() < 256 * 1024) chunk += unit;
  std::size_t offset = 0;
  pollfd writable{fd, POLLOUT, 0};
  while (!stop) {
    const ssize_t n = ::send(fd, chunk.data() + offset, chunk.size() - offset, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      offset = (offset + static_cast<std::size_t>(n)) % chunk.size();
    } else if (n < 0 && errno != EAGAIN) {
      return;
    } else {
      ::poll(&writable, 1, 20);
    }
  }
}

// Polls with timeoutMs until the connection ends or `rounds` polls have passed; every poll must
// return within its timeout and the slack.
std::optional<Seen> PollUntilDisconnected(Client& client, int timeoutMs, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    const Clock::time_point start = Clock::now();
    client.PollOnce(timeoutMs);
    EXPECT_LE(Clock::now() - start, std::chrono::milliseconds(timeoutMs) + kSlack)
        << "poll " << i << " overran its timeout";
    if (auto ended = client.WaitFor(VLM_EVENT_DISCONNECTED, 0ms)) return ended;
  }
  return std::nullopt;
}

TEST(FloodTest, BareDelimitersNeverHoldAPollPastItsTimeout) {
  std::atomic<std::size_t> written{0};
  ScriptedServer server([&](int fd, const std::atomic<bool>& stop) {
    WriteAll(fd, Frame(protocol::kConnectionAccepted, ""));
    Flood(fd, std::string(1024, '~'), stop, written);
  });
  Client client;
  ASSERT_EQ(vlm_client_connect(client.get(), "127.0.0.1", server.Port(), 0), VLM_OK);
  ASSERT_TRUE(client.WaitFor(VLM_EVENT_CONNECTED));
  for (int i = 0; i < 10; ++i) {
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(client.PollOnce(50), 0);
    EXPECT_LE(Clock::now() - start, 50ms + kSlack);
  }
  EXPECT_GT(written.load(), 0u);
  EXPECT_EQ(vlm_client_state(client.get()), VLM_STATE_CONNECTED) << client.Error();
}

// A game that takes its events late: the client stops reading at its bound, so the server's
// flood stalls in the socket buffers instead of in the game's memory.
TEST(FloodTest, UntakenEventsStopTheReadingSoMemoryStaysBounded) {
  std::atomic<std::size_t> written{0};
  const std::string delivery = Frame(
      protocol::kJsonMessageDelivery,
      protocol::Serialize(std::string("{\"id\":\"7\",\"time\":\"2013-05-01T09:30:00\"}"),
                         std::string("{\"text\":\"" + std::string(80, 'x') + "\"}")));
  ScriptedServer server([&](int fd, const std::atomic<bool>& stop) {
    WriteAll(fd, Frame(protocol::kConnectionAccepted, ""));
    Flood(fd, delivery, stop, written);
  });
  Client client;
  ASSERT_EQ(vlm_client_connect(client.get(), "127.0.0.1", server.Port(), 0), VLM_OK);
  ASSERT_TRUE(client.WaitFor(VLM_EVENT_CONNECTED));
  // Polls that take no events drive the reading, each within its timeout.
  const Clock::time_point end = Clock::now() + 1500ms;
  while (Clock::now() < end) {
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(vlm_client_poll(client.get(), 20, nullptr, 0), 0);
    EXPECT_LE(Clock::now() - start, 20ms + kSlack);
  }
  // 4096 events of this size and the socket buffers hold a few MiB; a client reading on would
  // have taken hundreds.
  EXPECT_LT(written.load(), 32u * 1024 * 1024);
  // The events that waited come out in order, and the flood goes on being read.
  const int taken = client.PollOnce(0, 4096);
  EXPECT_GT(taken, 1000);
  for (const Seen& event : client.SeenEvents()) {
    if (event.type != VLM_EVENT_JSON) continue;
    EXPECT_EQ(event.userId, 7);
    EXPECT_EQ(event.time, "2013-05-01T09:30:00");
  }
}

// A status server that answers, then floods the asker with datagrams: the first is the answer,
// the rest are dropped, and a poll still returns within its timeout.
TEST(FloodTest, AStatusServerThatFloodsNeverHoldsAPollPastItsTimeout) {
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::atomic<bool> stop{false};
  std::thread flooder([&] {
    char query[16];
    sockaddr_in asker{};
    socklen_t askerLength = sizeof asker;
    pollfd ready{udp, POLLIN, 0};
    if (::poll(&ready, 1, 5000) <= 0) return;
    ::recvfrom(udp, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&asker), &askerLength);
    const std::string answer =
        "{\"nam\":\"flood\",\"ver\":\"1.2.3\",\"cnt\":1,\"cap\":2,\"stg\":\"s\"}";
    while (!stop) {
      ::sendto(udp, answer.data(), answer.size(), MSG_DONTWAIT,
               reinterpret_cast<sockaddr*>(&asker), askerLength);
    }
  });
  vlm_status* status = nullptr;
  ASSERT_EQ(vlm_status_create(&status), VLM_OK);
  ASSERT_EQ(vlm_status_query(status, "127.0.0.1", ntohs(address.sin_port)), VLM_OK);
  ASSERT_EQ(vlm_status_query(status, "127.0.0.1", test_support::FreePort()), VLM_OK);
  vlm_status_reply replies[8];
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    const Clock::time_point start = Clock::now();
    const int n = vlm_status_poll(status, 50, replies, 8);
    EXPECT_LE(Clock::now() - start, 50ms + kSlack);
    ASSERT_GE(n, 0);
    if (n > 0) {
      EXPECT_EQ(std::string(replies[0].name, replies[0].name_length), "flood");
      answered += n;
    }
  }
  EXPECT_EQ(answered, 1) << "one answer per query";
  EXPECT_EQ(vlm_status_pending(status), 1);
  stop = true;
  flooder.join();
  vlm_status_free(status);
  ::close(udp);
}

struct GarbageCase {
  const char* name;
  std::function<void(int fd)> send;  // after the server has admitted us, unless it says so
  bool admit;
  int reason;
  const char* words;
};

void PrintTo(const GarbageCase& test, std::ostream* out) { *out << test.name; }

class GarbageTest : public ::testing::TestWithParam<GarbageCase> {};

TEST_P(GarbageTest, EndsTheConnectionWithItsReasonWithinThePollsTimeout) {
  const GarbageCase& test = GetParam();
  ScriptedServer server([&](int fd, const std::atomic<bool>& stop) {
    if (test.admit) WriteAll(fd, Frame(protocol::kConnectionAccepted, ""));
    test.send(fd);
    DrainUntilClosed(fd, stop);
  });
  Client client;
  ASSERT_EQ(vlm_client_set_option(client.get(), VLM_OPTION_TIMEOUT_MS, 300), VLM_OK);
  ASSERT_EQ(vlm_client_connect(client.get(), "127.0.0.1", server.Port(), 0), VLM_OK);
  const auto ended = PollUntilDisconnected(client, 100, 100);
  ASSERT_TRUE(ended) << "the connection did not end";
  EXPECT_EQ(ended->reason, test.reason) << vlm_error_name(ended->reason) << ": " << ended->text;
  EXPECT_NE(ended->text.find(test.words), std::string::npos) << ended->text;
  EXPECT_EQ(vlm_client_state(client.get()), VLM_STATE_IDLE);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, GarbageTest,
    ::testing::Values(
        GarbageCase{"NoDelimiter", [](int fd) { WriteAll(fd, std::string(5 << 20, 'x')); }, true,
                    VLM_E_PROTOCOL, "without a frame delimiter"},
        GarbageCase{"EncryptedBeforeTheKey", [](int fd) { WriteAll(fd, "\xF1\x01\x02~"); }, true,
                    VLM_E_PROTOCOL, "before the key exchange"},
        GarbageCase{"BrokenCompressedBlock",
                    [](int fd) { WriteAll(fd, protocol::EscapeFrame(std::string("\xF0\x00\x40\xFF\xFF\xFF", 6))); },
                    true, VLM_E_PROTOCOL, "undecodable frame"},
        GarbageCase{"ShortStateNotice",
                    [](int fd) { WriteAll(fd, Frame(protocol::kUserStateNotice, "abc")); }, true,
                    VLM_E_PROTOCOL, "UserStateNotice"},
        GarbageCase{"MalformedDeliveryHeader",
                    [](int fd) {
                      WriteAll(fd, Frame(protocol::kJsonMessageDelivery,
                                         protocol::Serialize(std::string("{}"), std::string("{}"))));
                    },
                    true, VLM_E_PROTOCOL, "header"},
        GarbageCase{"ClosesAfterAdmitting", [](int fd) { ::shutdown(fd, SHUT_WR); }, true,
                    VLM_E_CLOSED, "the server closed the connection"},
        GarbageCase{"ClosesBeforeAdmitting", [](int fd) { ::shutdown(fd, SHUT_WR); }, false,
                    VLM_E_CLOSED, "before admitting us"},
        GarbageCase{"NeverAdmits", [](int) {}, false, VLM_E_TIMEOUT, "did not admit us"}),
    [](const auto& info) { return std::string(info.param.name); });

// A login whose server goes quiet after Login fails by the timeout, not by waiting for ever.
TEST(GarbageTest, ASilentLoginStepTimesOut) {
  ScriptedServer server([&](int fd, const std::atomic<bool>& stop) {
    WriteAll(fd, Frame(protocol::kConnectionAccepted, ""));
    DrainUntilClosed(fd, stop);
  });
  Client client;
  ASSERT_EQ(vlm_client_set_option(client.get(), VLM_OPTION_TIMEOUT_MS, 300), VLM_OK);
  ASSERT_EQ(vlm_client_connect(client.get(), "127.0.0.1", server.Port(), 0), VLM_OK);
  ASSERT_EQ(vlm_client_login(client.get(), SharedKey(), "a", nullptr, nullptr), VLM_OK);
  const auto ended = PollUntilDisconnected(client, 100, 100);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, VLM_E_TIMEOUT);
  EXPECT_EQ(ended->text, "no answer to Login within 300 ms");
}

// The version refusal ends the login with VLM_E_VERSION.
TEST(GarbageTest, AnErrorNoticeDuringTheLoginIsAVersionRefusal) {
  ScriptedServer server([&](int fd, const std::atomic<bool>& stop) {
    WriteAll(fd, Frame(protocol::kConnectionAccepted, ""));
    char buffer[4096];
    ::recv(fd, buffer, sizeof buffer, 0);  // Login
    WriteAll(fd, Frame(protocol::kErrorNotice, protocol::Serialize(std::int32_t{1})));
    DrainUntilClosed(fd, stop);
  });
  Client client;
  ASSERT_EQ(vlm_client_connect(client.get(), "127.0.0.1", server.Port(), 0), VLM_OK);
  ASSERT_EQ(vlm_client_login(client.get(), SharedKey(), "a", nullptr, nullptr), VLM_OK);
  const auto ended = PollUntilDisconnected(client, 100, 100);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, VLM_E_VERSION);
}

// Closing waits for the server's end of the stream at most the timeout.
TEST(GarbageTest, ClosingAgainstAServerThatNeverClosesEndsAtTheTimeout) {
  ScriptedServer server([&](int fd, const std::atomic<bool>& stop) {
    WriteAll(fd, Frame(protocol::kConnectionAccepted, ""));
    while (!stop) {
      char buffer[4096];
      pollfd ready{fd, POLLIN, 0};
      // Reads, and keeps its side open even after our end of stream.
      if (::poll(&ready, 1, 50) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) {
        while (!stop) ::poll(nullptr, 0, 20);
      }
    }
  });
  Client client;
  ASSERT_EQ(vlm_client_set_option(client.get(), VLM_OPTION_TIMEOUT_MS, 300), VLM_OK);
  ASSERT_EQ(vlm_client_connect(client.get(), "127.0.0.1", server.Port(), 0), VLM_OK);
  ASSERT_TRUE(client.WaitFor(VLM_EVENT_CONNECTED));
  ASSERT_EQ(vlm_client_close(client.get()), VLM_OK);
  const auto ended = PollUntilDisconnected(client, 100, 100);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, VLM_OK);
}

}  // namespace
}  // namespace vlm::client::sdk
