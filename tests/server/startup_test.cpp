// The real program in a scratch working directory: its first log lines, the mode it picks, how
// it ends. Every test here shares the client object's fixed name, so CTest runs them one at a
// time (see this folder's CMakeLists.txt); those that create the object or need it absent also
// take turns with other checkouts' tests (WithClientObjectLock).
#include <gtest/gtest.h>

#include <ostream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/interprocess/shared_memory_object.hpp>

#include "server/run_modes.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/loopback_tcp.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/with_client_object_lock.hpp"

namespace vlm::server {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Starts the server program on a port from FreePort() and judges it from outside, by its log
// lines, its exit status and what it sends over its sockets. Where a case depends on the shared
// memory object or on an occupied port, that is set up before ServerProcess is constructed,
// because the program meets it while starting. The tests then wait with a deadline for a log line,
// a status answer or the exit before they compare anything. The helper objects release their
// descriptor or shared memory name in destructors, which also run when an ASSERT returns early.
const char kBanner[] = "INFO: Velmora Server 0.1.8 Build 20 ";

// A socket of the given type bound to 127.0.0.1; port 0 picks a free one.
class BoundSocket {
 public:
  BoundSocket(int type, std::uint16_t port) : fd_(::socket(AF_INET, type, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    // The order counts: a failed socket() stops the chain before bind() gets a bad descriptor, and
    // getsockname() runs after bind(), when the port is settled. Datagram sockets skip listen(),
    // which they do not support.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        (type == SOCK_STREAM && ::listen(fd_, 1) != 0)) {
      // A constructor that throws gets no destructor call, so the descriptor is closed here,
      // unless socket() gave none.
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot bind a test socket");
    }
    // getsockname() has overwritten address, so this is the real port even when 0 was requested.
    port_ = ntohs(address.sin_port);
  }
  ~BoundSocket() { ::close(fd_); }
  // A copy would hold the same descriptor and close it a second time.
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

  int Fd() const { return fd_; }
  std::uint16_t Port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

using test_support::Console;
using test_support::FreePort;
using test_support::QueryStatus;

// The program with a config.json that names only the port.
class ServerProcess : public test_support::ServerProcess {
 public:
  // For port 5000 the configuration text is {"port": 5000}.
  explicit ServerProcess(std::uint16_t port, Console consoleKind = Console::kFile)
      : test_support::ServerProcess("{\"port\": " + std::to_string(port) + "}", consoleKind) {}
};

// Compares whole lines, case included, which the callers need: "INFO: stop server" and "INFO: Stop
// Server" count as two different lines.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

// Stands for the local game client: creates the object, removes it when told and at the end.
class GameClientObject {
 public:
  GameClientObject() {
    boost::interprocess::shared_memory_object object(boost::interprocess::create_only,
                                                     kWithClientObjectName.c_str(),
                                                     boost::interprocess::read_write);
  }
  ~GameClientObject() { Remove(); }
  void Remove() {
    boost::interprocess::shared_memory_object::remove(kWithClientObjectName.c_str());
  }
  // As if another local user had made it; false where this process may not (it is not root).
  bool GiveTo(uid_t user) {
    const boost::interprocess::shared_memory_object object(
        boost::interprocess::open_only, kWithClientObjectName.c_str(),
        boost::interprocess::read_write);
    return ::fchown(object.get_mapping_handle().handle, user, static_cast<gid_t>(-1)) == 0;
  }
};

class StartupStandAlone : public test_support::WithClientObjectTest {};

TEST_F(StartupStandAlone, BannerFirstThenTheModeAndTheServerAnswers) {
  ASSERT_FALSE(ClientPresent(kWithClientObjectName))
      << "a leftover " << kWithClientObjectName << " object would select with-client mode";
  const std::uint16_t port = FreePort();
  ServerProcess server(port);
  const std::vector<std::string> lines = server.WaitLines(2, 10s);
  // Asserted before indexing: with a line missing, the next checks would read past the end of the
  // vector.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], kBanner);
  EXPECT_EQ(lines[1], "INFO: Stand-alone Mode");

  std::optional<std::string> status;
  // The mode line does not prove that the sockets are open yet, so the query is repeated until the
  // first answer or for about 10 s.
  const Clock::time_point deadline = Clock::now() + 10s;
  while (!status && Clock::now() < deadline) status = QueryStatus(port, 200ms);
  ASSERT_TRUE(status) << "no status record from the running server";
  // rfind() with position 0 can match at the very start alone, which makes this a prefix test; the
  // fields after the version are not compared.
  EXPECT_EQ(status->rfind("{\"nam\":\"VLM Server\",\"ver\":\"0.1.8\",", 0), 0u) << *status;

  // A wait of 0 ms just polls. The optional converts to true for any exit code, 0 included, so
  // false means the process is still running.
  EXPECT_FALSE(server.WaitExit(0ms)) << "stand-alone mode runs until ended from outside";
  server.Terminate();
}

TEST_F(StartupStandAlone, KeepsServingWhenItsConsoleIsAPipeWithoutReader) {
  ASSERT_FALSE(ClientPresent(kWithClientObjectName));
  const std::uint16_t port = FreePort();
  ServerProcess server(port, Console::kClosedPipe);

  std::optional<std::string> status;
  const Clock::time_point deadline = Clock::now() + 10s;
  while (!status && Clock::now() < deadline && !server.WaitExit(0ms)) {
    status = QueryStatus(port, 200ms);
  }
  EXPECT_FALSE(server.WaitExit(0ms)) << "the server ended when its console could not be written";
  EXPECT_TRUE(status) << "no status record from the server";
  // The log file still has every line; it gets them a moment after the events they tell of.
  const std::vector<std::string> lines = server.WaitLines(2, 10s);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], kBanner);
  EXPECT_EQ(lines[1], "INFO: Stand-alone Mode");
  server.Terminate();
}

class StartupWithClient : public test_support::WithClientObjectTest {};

TEST_F(StartupWithClient, StopsAtTheFirstCheckAfterTheObjectIsGone) {
  const std::uint16_t port = FreePort();
  // An optional lets reset() end the client's life in mid-test, while an early return still
  // removes the object.
  std::optional<GameClientObject> client;
  // Has to come before the server starts, since the object's presence at that moment selects the
  // mode.
  client.emplace();
  ServerProcess server(port);

  std::optional<std::string> status;
  // Making the server key takes a few seconds at worst.
  const Clock::time_point deadline = Clock::now() + 15s;
  while (!status && Clock::now() < deadline) status = QueryStatus(port, 100ms);
  ASSERT_TRUE(status) << "the server did not come up";
  client.reset();

  // Up to 8 s: 4000 ms for the check to come round and 4 s to spare.
  const std::optional<int> exitCode = server.WaitExit(4000ms + 4s);
  ASSERT_TRUE(exitCode) << "still running after the client went away";
  EXPECT_EQ(*exitCode, 0);
  // Removed before the first check, so the stop comes one whole period after the start.
  EXPECT_GE(server.ExitedAt() - server.Started(), 3900ms);

  const std::vector<std::string> lines = server.LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], kBanner);
  // The lower-case line marks the stop after the client went away; the capitalised one is what the
  // port-in-use test expects after a failed start.
  EXPECT_TRUE(Contains(lines, "INFO: stop server"));
  EXPECT_FALSE(Contains(lines, "INFO: Stop Server"));
  EXPECT_FALSE(Contains(lines, "INFO: Stand-alone Mode"));
}

// Another local user who makes the object before the server starts and removes it later must
// neither switch the server to with-client mode nor stop it.
TEST_F(StartupWithClient, AnObjectOfAnotherUserIsIgnoredWithAWarning) {
  const std::uint16_t port = FreePort();
  std::optional<GameClientObject> other;
  other.emplace();
  const uid_t otherUser = ::geteuid() == 65534 ? 65533 : 65534;
  if (!other->GiveTo(otherUser)) GTEST_SKIP() << "only root can give the object to another user";
  ServerProcess server(port);
  const std::vector<std::string> lines = server.WaitLines(3, 10s);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], kBanner);
  EXPECT_EQ(lines[1], "WARNING: The shared-memory object VLM_SERVER_WITH_CLIENT belongs to user " +
                          std::to_string(otherUser) + ", not to this server's user " +
                          std::to_string(::geteuid()) + "; it is ignored");
  EXPECT_EQ(lines[2], "INFO: Stand-alone Mode");
  other.reset();
  std::optional<std::string> status;
  const Clock::time_point deadline = Clock::now() + 10s;
  while (!status && Clock::now() < deadline) status = QueryStatus(port, 200ms);
  EXPECT_TRUE(status) << "no status record from the running server";
  EXPECT_FALSE(server.WaitExit(0ms));
  server.Terminate();
}

// name becomes part of the test's name, so it has to be unique within the suite and made of
// letters, digits or underscores.
struct BusyCase {
  const char* name;
  int socketType;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BusyCase.
void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class StartupPortInUse : public ::testing::TestWithParam<BusyCase> {};

TEST_P(StartupPortInUse, LogsTheBindErrorAndStopsWithStatusOne) {
  const std::uint16_t port = FreePort();
  BoundSocket busy(GetParam().socketType, port);
  ServerProcess server(port);

  const std::optional<int> exitCode = server.WaitExit(15s);
  ASSERT_TRUE(exitCode) << "the server kept running on a port in use";
  EXPECT_EQ(*exitCode, 1) << "a failed start must not look like success";
  const std::vector<std::string> lines = server.LogLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], kBanner);
  // The socket, the address it was bound to and the system's reason.
  EXPECT_EQ(lines[1], std::string("ERROR: bind ") + GetParam().name + " 0.0.0.0:" +
                          std::to_string(port) + ": Address already in use");
  EXPECT_EQ(lines[2], "INFO: Stop Server");
}

INSTANTIATE_TEST_SUITE_P(Sockets, StartupPortInUse,
                         ::testing::Values(BusyCase{"TCP", SOCK_STREAM},
                                           BusyCase{"UDP", SOCK_DGRAM}),
                         [](const ::testing::TestParamInfo<BusyCase>& info) {
                           return info.param.name;
                         });

// A metrics address that parses but cannot be listened on ends the start like a game port in
// use, and the error says which address and why.
struct MetricsBindCase {
  const char* name;
  const char* host;
  bool held;  // the test listens on the address first
  const char* reason;
};

void PrintTo(const MetricsBindCase& c, std::ostream* os) { *os << c.name; }

class StartupMetricsUnusable : public ::testing::TestWithParam<MetricsBindCase> {};

TEST_P(StartupMetricsUnusable, NamesTheAddressAndStopsWithStatusOne) {
  const MetricsBindCase& c = GetParam();
  std::optional<BoundSocket> busy;
  std::uint16_t metricsPort = FreePort();
  if (c.held) {
    busy.emplace(SOCK_STREAM, 0);
    metricsPort = busy->Port();
  }
  const std::string address = std::string(c.host) + ":" + std::to_string(metricsPort);
  test_support::ServerProcess server("{\"port\": " + std::to_string(FreePort()) +
                                     ", \"metrics_address\": \"" + address + "\"}");
  const std::optional<int> exitCode = server.WaitExit(15s);
  ASSERT_TRUE(exitCode) << "the server kept running without its metrics endpoint";
  EXPECT_EQ(*exitCode, 1);
  const std::vector<std::string> lines = server.LogLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], kBanner);
  EXPECT_EQ(lines[1], "ERROR: bind metrics TCP " + address + ": " + c.reason);
  EXPECT_EQ(lines[2], "INFO: Stop Server");
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, StartupMetricsUnusable,
    ::testing::Values(MetricsBindCase{"PortInUse", "127.0.0.1", true, "Address already in use"},
                      // A documentation address (TEST-NET-1), on no host.
                      MetricsBindCase{"NotOnThisHost", "192.0.2.1", false,
                                      "Cannot assign requested address"}),
    [](const ::testing::TestParamInfo<MetricsBindCase>& info) { return info.param.name; });

// A TCP connection to the server that has been admitted.
class AdmittedConnection {
 public:
  // Throws unless the first read brings exactly the two bytes 0x0A and '~'. A timeout gives an
  // empty string and an early close gives nullopt, and neither compares equal. The escape ends
  // before '~' because that is no hex digit.
  explicit AdmittedConnection(std::uint16_t port) : fd_(test_support::ConnectLoopbackTcp(port)) {
    // ConnectionAccepted: code 10 and the delimiter.
    if (Read(5s) != std::string("\x0A~")) throw std::runtime_error("not admitted");
  }
  ~AdmittedConnection() { ::close(fd_); }
  AdmittedConnection(const AdmittedConnection&) = delete;
  AdmittedConnection& operator=(const AdmittedConnection&) = delete;

  // What arrives within timeout; nullopt once the server has closed the connection.
  std::optional<std::string> Read(std::chrono::milliseconds timeout) {
    // poll() bounds the wait. Running out of time returns an empty string and not nullopt, so
    // callers can tell silence from a closed connection.
    pollfd descriptor{fd_, POLLIN, 0};
    if (::poll(&descriptor, 1, static_cast<int>(timeout.count())) <= 0) return std::string();
    char buffer[256];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // 0 is an orderly close by the peer and a negative value an error such as a reset; both count
    // as closed.
    if (n <= 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_;
};

struct SignalCase {
  const char* name;
  int signal;
  const char* line;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class StartupSignal : public test_support::WithClientObjectParamTest<SignalCase> {};

TEST_P(StartupSignal, StopsTheServerCleanlyWithStatusZero) {
  ASSERT_FALSE(ClientPresent(kWithClientObjectName));
  const std::uint16_t port = FreePort();
  ServerProcess server(port);
  ASSERT_TRUE(server.WaitReady(port, 15s));
  // Admitted before the signal is sent, so the server has a live connection to close when it
  // stops.
  AdmittedConnection client(port);

  server.Signal(GetParam().signal);
  const std::optional<int> exitCode = server.WaitExit(5s);
  ASSERT_TRUE(exitCode) << "still running after the signal";
  EXPECT_EQ(*exitCode, 0) << "-1: the signal killed it";
  // A connection left open would time out and yield an empty string, which differs from nullopt
  // and fails here.
  EXPECT_EQ(client.Read(5s), std::nullopt) << "the open connection was not closed";

  const std::vector<std::string> lines = server.LogLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], kBanner);
  // The stop is the last line: nothing went wrong in the teardown after it.
  EXPECT_EQ(lines.back(), GetParam().line);
  EXPECT_FALSE(Contains(lines, "INFO: Stop Server"));
}

class StartupSignalEarly : public test_support::WithClientObjectTest {};

TEST_F(StartupSignalEarly, DuringStartUpStillStopsCleanly) {
  ASSERT_FALSE(ClientPresent(kWithClientObjectName));
  const std::uint16_t port = FreePort();
  ServerProcess server(port);
  // The banner comes before the server key is made and the sockets are opened.
  ASSERT_FALSE(server.WaitLines(1, 10s).empty());
  server.Signal(SIGTERM);
  // Longer than the 5 s of the other signal test, because the signal may land while the key is
  // still being made.
  const std::optional<int> exitCode = server.WaitExit(15s);
  ASSERT_TRUE(exitCode);
  EXPECT_EQ(*exitCode, 0) << "-1: the signal killed it";
  const std::vector<std::string> lines = server.LogLines();
  // back() on an empty vector is undefined behaviour, so this check has to end the test.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "INFO: SIGTERM: stop server");
}

INSTANTIATE_TEST_SUITE_P(Signals, StartupSignal,
                         ::testing::Values(SignalCase{"Term", SIGTERM, "INFO: SIGTERM: stop server"},
                                           SignalCase{"Interrupt", SIGINT,
                                                      "INFO: SIGINT: stop server"}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           return info.param.name;
                         });

}  // namespace

}  // namespace vlm::server
