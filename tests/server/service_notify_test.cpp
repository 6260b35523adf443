// The notification datagram reaches a socket named as NOTIFY_SOCKET names it, and addresses
// that name no socket are refused.
#include "server/service_notify.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>

#include "tests/support/notify_socket.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlm::server {
namespace {

using namespace std::chrono_literals;
using test_support::NotifySocket;

// Both forms systemd uses: a path, and an abstract name, whose '@' stands for a leading NUL.
TEST(ServiceNotify, ReachesAPathAndAnAbstractName) {
  const test_support::TempDir dir;
  const std::string addresses[] = {
      dir.File("notify"),
      "@vlm-notify-test-" + std::to_string(::getpid()),
  };
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    const NotifySocket manager(address);
    SendServiceNotification(address, "READY=1\nMAINPID=42");
    EXPECT_EQ(manager.Receive(2s), "READY=1\nMAINPID=42");
  }
}

TEST(ServiceNotify, RefusesAddressesThatNameNoSocketForm) {
  const std::string cases[] = {
      "",
      "@",
      "run/notify",  // relative: systemd never hands out one
      "/" + std::string(200, 'x'),
  };
  for (const std::string& address : cases) {
    SCOPED_TRACE(address);
    EXPECT_THROW(SendServiceNotification(address, "READY=1"),
                 std::invalid_argument);
  }
}

TEST(ServiceNotify, ASocketThatIsNotThereIsAnError) {
  const test_support::TempDir dir;
  EXPECT_THROW(SendServiceNotification(dir.File("absent"), "READY=1"),
               std::system_error);
  EXPECT_THROW(SendServiceNotification(
                   "@vlm-notify-absent-" + std::to_string(::getpid()), "READY=1"),
               std::system_error);
}

// Sent only where the variable points: unset or empty means no manager listens.
TEST(ServiceNotify, FollowsTheVariable) {
  const NotifySocket manager("@vlm-notify-variable-" + std::to_string(::getpid()));
  ::setenv("NOTIFY_SOCKET", manager.Address().c_str(), 1);
  EXPECT_TRUE(NotifyServiceManager("STOPPING=1"));
  EXPECT_EQ(manager.Receive(2s), "STOPPING=1");
  ::setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_FALSE(NotifyServiceManager("READY=1"));
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(NotifyServiceManager("READY=1"));
  EXPECT_FALSE(manager.Receive(0ms)) << "sent without the variable";
}

}  // namespace
}  // namespace vlm::server
