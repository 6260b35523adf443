// bind_address against the real program: "::" serves both families on one port, and an IPv4
// peer reached through it is written, matched and handed to other clients as dotted IPv4.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "client/commands.hpp"
#include "tests/e2e/e2e_support.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/server_process.hpp"

namespace vlm::e2e {
namespace {

using namespace std::chrono_literals;
using test_support::ServerProcess;

// True when this host has an IPv6 loopback address to test on.
bool HasIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

sockaddr_in6 Ipv6Loopback(std::uint16_t port) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(port);
  return address;
}

// What a TCP connection to [::1]:port receives before the server ends it or the timeout ends
// the wait; nullopt when the connection is not accepted at all.
std::optional<std::string> Ipv6Greeting(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  const sockaddr_in6 address = Ipv6Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes;
  pollfd p{fd, POLLIN, 0};
  while (bytes.find('~') == std::string::npos && ::poll(&p, 1, 2000) > 0) {
    char buffer[64];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// The status record asked for over UDP from [::1].
std::optional<std::string> Ipv6Status(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  const sockaddr_in6 address = Ipv6Loopback(port);
  const char query = static_cast<char>(0xE0);
  ::sendto(fd, &query, 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  std::optional<std::string> status;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) > 0) {
    char buffer[2048];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) status = std::string(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return status;
}

class ProcessBindAddress : public ::testing::Test {
 protected:
  explicit ProcessBindAddress(const std::string& settings = "")
      : port_(test_support::FreePort()),
        server_("{\"port\": " + std::to_string(port_) +
                ", \"bind_address\": \"::\", \"receive_limit_1\": 100000000, "
                "\"receive_limit_2\": 200000000" + settings + "}") {}

  void SetUp() override {
    ASSERT_TRUE(server_.WaitReady(port_, 15s)) << "the server did not come up";
  }

  const std::uint16_t port_;
  ServerProcess server_;
};

// An IPv4 client through "::": its test packets reach its IPv4 UDP port, and the log and the
// other clients see its address in dotted form.
TEST_F(ProcessBindAddress, Ipv4PeerIsDottedIpv4Everywhere) {
  ASSERT_TRUE(server_.WaitLogged("INFO: Settings: ", 5s));
  EXPECT_EQ(server_.CountLogged("INFO: Settings: TCP port " + std::to_string(port_)), 1u);
  UdpProbe probe;
  TestClient alice(port_);
  const std::int32_t user = alice.LogIn(Key(0), probe.Port());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(probe.Receive(2s), std::optional<std::string>("VLM UDP Test Packet")) << i;
  }
  const client::ChangeRecord record = client::ParseChangeRecord(alice.UserData(user, 0));
  EXPECT_EQ(record.globalAddress, "127.0.0.1");
  EXPECT_EQ(server_.CountLogged("INFO: UDP destination is 127.0.0.1:" +
                                std::to_string(probe.Port())),
            1u);
  EXPECT_TRUE(test_support::QueryStatus(port_, 2s)) << "no status answer over IPv4";
}

// Patterns match the address as it is written: "::ffff:*" does not catch IPv4 peers, "::1"
// catches the IPv6 loopback.
class ProcessBindAddressPatterns : public ProcessBindAddress {
 protected:
  ProcessBindAddressPatterns()
      : ProcessBindAddress(R"(, "blocking_address_patterns": ["::ffff:*", "::1"])") {}
};

TEST_F(ProcessBindAddressPatterns, MatchTheAddressAsItIsWritten) {
  TestClient alice(port_);
  if (!HasIpv6Loopback()) GTEST_SKIP() << "this host has no IPv6 loopback address (::1)";
  EXPECT_EQ(Ipv6Greeting(port_), std::optional<std::string>(""));
  EXPECT_TRUE(server_.WaitLogged("INFO: Blocked IP Address: ::1", 5s));
  EXPECT_EQ(server_.CountLogged("INFO: Blocked IP Address: "), 1u);
}

// IPv6 clients on the same port, for TCP and for UDP.
TEST_F(ProcessBindAddress, Ipv6PeersAreServedOnTheSamePort) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "this host has no IPv6 loopback address (::1)";
  EXPECT_EQ(Ipv6Greeting(port_), std::optional<std::string>("\x0A~"));
  const std::optional<std::string> status = Ipv6Status(port_);
  ASSERT_TRUE(status) << "no status answer over IPv6";
  EXPECT_EQ(status->rfind("{\"nam\":", 0), 0u) << *status;
}

}  // namespace
}  // namespace vlm::e2e
