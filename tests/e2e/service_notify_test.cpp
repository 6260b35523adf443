// The real program under a service manager of the test's own (systemd is not process 1 on
// every machine that runs these tests): READY=1 comes only once the game port answers on TCP
// and UDP, never from a start whose bind fails, and a stop signal sends STOPPING=1 before the
// process ends with 0.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include "tests/e2e/e2e_support.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/notify_socket.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/with_client_object_lock.hpp"

namespace vlm::e2e {
namespace {

using test_support::NotifySocket;
using test_support::ServerProcess;

std::map<std::string, std::string> Fields(const std::string& datagram) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(datagram);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return fields;
}

// The server inherits NOTIFY_SOCKET from the test, as it would from systemd.
class ProcessServiceNotifyTest : public test_support::WithClientObjectTest {
 protected:
  ProcessServiceNotifyTest()
      : manager_("@vlm-e2e-notify-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name()) {
    ::setenv("NOTIFY_SOCKET", manager_.Address().c_str(), 1);
  }
  ~ProcessServiceNotifyTest() override { ::unsetenv("NOTIFY_SOCKET"); }

  NotifySocket manager_;
};

TEST_F(ProcessServiceNotifyTest, ReadyOnceBothPortsServeAndStoppingAtSigterm) {
  const std::uint16_t port = test_support::FreePort();
  ServerProcess server("{\"port\": " + std::to_string(port) + "}");

  const std::optional<std::string> ready = manager_.Receive(15s);
  ASSERT_TRUE(ready) << "no notification from the server";
  const std::map<std::string, std::string> fields = Fields(*ready);
  EXPECT_EQ(fields.count("READY") ? fields.at("READY") : "", "1") << *ready;
  EXPECT_EQ(fields.count("MAINPID") ? fields.at("MAINPID") : "", std::to_string(server.Pid()));
  // Told ready, the server must take a player and answer a status query at once.
  TestClient player(port);
  EXPECT_TRUE(test_support::QueryStatus(port, 2s)) << "READY before the UDP port answers";

  server.Signal(SIGTERM);
  EXPECT_EQ(manager_.Receive(5s), "STOPPING=1");
  EXPECT_EQ(server.WaitExit(10s), 0);
  EXPECT_FALSE(manager_.Receive(0ms)) << "more notifications than READY and STOPPING";
}

// The TCP bind succeeds and the UDP one fails: a manager told READY here would count a
// server that cannot answer status queries as started.
TEST_F(ProcessServiceNotifyTest, NoReadyWhenTheUdpPortIsTaken) {
  const std::uint16_t port = test_support::FreePort();
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  ServerProcess server("{\"port\": " + std::to_string(port) + "}");
  EXPECT_EQ(server.WaitExit(15s), 1);
  ::close(holder);
  EXPECT_FALSE(manager_.Receive(0ms)) << "a start that failed was reported ready";
}

}  // namespace
}  // namespace vlm::e2e
