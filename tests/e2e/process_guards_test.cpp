// The real program, attacked as a hostile client would: frames that are small on the wire but
// would cost the server its stack or its memory, with a bystander who must be served throughout.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_support.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/server_process.hpp"

namespace e2e {
namespace {

using test_support::ServerProcess;

// Limits raised so that the handshakes and the large frames are not throttled.
std::string ProcessConfig(std::uint16_t port, const std::string& more = "") {
  return "{\"port\": " + std::to_string(port) +
         ", \"receive_limit_1\": 100000000, \"receive_limit_2\": 200000000" + more + "}";
}

class ProcessGuardTest : public ::testing::Test {
 protected:
  ProcessGuardTest() : port_(test_support::FreePort()), server_(ProcessConfig(port_)) {}

  void SetUp() override { ASSERT_TRUE(server_.WaitReady(port_, 15s)) << "the server did not come up"; }

  std::uint16_t port_;
  ServerProcess server_;
};

TEST_F(ProcessGuardTest, DeepJsonMessageIsDroppedAndTheServerGoesOn) {
  TestClient bystander(port_);
  ASSERT_EQ(bystander.LogIn(Key(0)), 1);
  TestClient attacker(port_);
  attacker.Send(client::Register(""));
  attacker.Expect(network::kLoginAccepted);

  // About 270 bytes compressed; one stack frame per level would overflow the stack.
  attacker.Send(client::JsonMessage(std::string(65534, '[')));
  attacker.Send(client::JsonMessage(std::string(65, '[') + std::string(65, ']')));
  attacker.Sync();
  bystander.Sync();
  EXPECT_FALSE(server_.WaitExit(0ms)) << "the server died";
  EXPECT_EQ(server_.CountLogged("ERROR: "), 2u);
  EXPECT_EQ(server_.CountLogged("ERROR: Dropped a frame"), 2u);

  // Both connections are still served; the bounded depth itself passes.
  const std::string deepest = std::string(64, '[') + std::string(64, ']');
  attacker.Send(client::JsonMessage(deepest));
  for (TestClient* watcher : {&attacker, &bystander}) {
    EXPECT_EQ(client::ParseJsonMessageDelivery(watcher->Expect(network::kJsonMessageDelivery)).text,
              deepest);
  }
}

TEST_F(ProcessGuardTest, RepeatedPrivateRecipientIsServedOnceAndMemoryStaysSmall) {
  TestClient victim(port_);
  ASSERT_EQ(victim.LogIn(Key(0)), 1);
  TestClient bystander(port_);
  ASSERT_EQ(bystander.LogIn(Key(1)), 2);
  TestClient attacker(port_);
  ASSERT_EQ(attacker.LogIn(Key(2)), 3);
  const long before = server_.PeakResidentKb();

  // User 1 named 32,760 times: 65 kB of JSON, a few hundred bytes compressed.
  std::string list;
  for (int i = 0; i < 32760; ++i) list += i == 0 ? "1" : ",1";
  const std::string text = "{\"private\":[" + list + "]}";
  for (int round = 0; round < 3; ++round) attacker.Send(client::JsonMessage(text));
  attacker.Sync();
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(client::ParseJsonMessageDelivery(victim.Expect(network::kJsonMessageDelivery)).text,
              text);
  }
  victim.Sync();
  bystander.Sync();

  // A delivery per entry came to gigabytes; one per user is a few hundred kilobytes.
  const long growth = server_.PeakResidentKb() - before;
  EXPECT_LT(growth, 64 * 1024) << "peak resident set grew by " << growth << " kB";
  EXPECT_EQ(server_.CountLogged("ERROR: "), 0u);
}

}  // namespace
}  // namespace e2e
