// vlm-client against the real vlm-server on loopback: both are started as processes, the
// server in a temporary working directory with its own config.json, and ended by their pids.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "client/json.hpp"
#include "client/status_query.hpp"
#include "process.hpp"
#include "protocol/commands.hpp"
#include "tests/client/fake_server.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/with_client_object_lock.hpp"

namespace vlm::cli {

namespace {

using std::chrono::milliseconds;
using testing_support::Process;

const std::string kServer = std::string(VLM_BIN_DIR) + "/vlm-server";
const std::string kClient = std::string(VLM_BIN_DIR) + "/vlm-client";
const auto kWait = milliseconds(10000);

using test_support::FreePort;

// The real server, which must not find the local client's object: it holds the lock on it
// from before it starts until it has been stopped.
class ServerProcess {
 public:
  // extraConfig: more members of config.json, e.g. "\"capacity\": 0".
  explicit ServerProcess(const std::string& extraConfig = "")
      : port_(FreePort()) {
    std::ofstream(directory_.File("config.json"))
        << "{\"port\": " << port_ << (extraConfig.empty() ? "" : ", " + extraConfig) << "}\n";
    process_ = std::make_unique<Process>(kServer, std::vector<std::string>{}, directory_.Path(),
                                         directory_.File("console.txt"), directory_.File("console.txt"));
    // Up once it answers a status query; it makes its RSA key before it listens.
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(20000);
    while (std::chrono::steady_clock::now() < deadline) {
      if (client::QueryStatus({{"127.0.0.1", port_}}, milliseconds(200))[0].answered) return;
    }
    throw std::runtime_error("vlm-server did not come up on port " + std::to_string(port_));
  }
  ~ServerProcess() { process_->Stop(); }

  unsigned short Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // What the server has logged so far.
  std::string Console() const {
    std::ifstream file(directory_.File("console.txt"));
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }
  // The console once it holds text, or as it is after the timeout: the server's log lines
  // reach it from a writer thread of their own, a moment after what they tell of.
  std::string ConsoleWith(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string console = Console();
    while (console.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      console = Console();
    }
    return console;
  }

 private:
  const test_support::WithClientObjectLock lock_;
  const test_support::TempDir directory_;
  unsigned short port_;
  std::unique_ptr<Process> process_;
};

struct Result {
  int status;
  std::string output;
};

// Runs vlm-client to its end with the given standard input; its standard error joins the
// output when withErrors is set.
Result RunClient(const std::vector<std::string>& arguments, const std::string& input = "",
                 bool withErrors = false) {
  Process client(kClient, arguments, "/tmp", withErrors ? "-" : "");
  if (!input.empty()) client.Write(input);
  client.CloseInput();
  Result result;
  std::string line;
  while (client.ReadLine(line, kWait)) {
  }
  result.output = client.Output();
  result.status = client.Wait(kWait);
  if (result.status < 0) result.status = client.Stop();
  return result;
}

// A {"text": ...} message of about `bytes` bytes that LZ4 cannot shrink, so that its frame is
// as long as the text.
std::string Incompressible(std::size_t bytes) {
  std::mt19937 random(static_cast<unsigned>(bytes));
  std::string text = "{\"text\":\"";
  while (text.size() < bytes) text += static_cast<char>('a' + random() % 26);
  return text + "\"}";
}

client::JsonValue Json(const std::string& line) {
  try {
    return client::ParseJson(line);
  } catch (const client::JsonError& error) {
    ADD_FAILURE() << error.what() << " in: " << line;
    return client::JsonValue::Object();
  }
}

std::string Member(const client::JsonValue& value, const std::string& key) {
  const client::JsonValue* member = value.IsObject() ? value.Find(key) : nullptr;
  if (!member) return "";
  return member->type() == client::JsonValue::Type::kString ||
                 member->type() == client::JsonValue::Type::kNumber
             ? member->Text()
             : member->Serialize();
}

// A watch client that has logged in, with its user id.
struct Watcher {
  explicit Watcher(const ServerProcess& server, const std::string& name = "watcher")
      : process(kClient, {"watch", server.Address(), "--name", name}, "/tmp") {
    std::string line;
    if (!process.ReadLine(line, kWait)) throw std::runtime_error("watch printed nothing");
    const client::JsonValue login = client::ParseJson(line);
    if (Member(login, "event") != "login") throw std::runtime_error("not a login line: " + line);
    id = Member(login, "id");
  }
  // The next message event's "message" member, skipping other events.
  client::JsonValue NextMessage() {
    std::string line;
    while (process.ReadLine(line, kWait)) {
      const client::JsonValue event = Json(line);
      if (Member(event, "event") == "message") {
        from = Member(event, "from");
        return *event.Find("message");
      }
    }
    ADD_FAILURE() << "no message event; watch printed:\n" << process.Output();
    return client::JsonValue::Object();
  }
  Process process;
  std::string id;
  std::string from;
};

class WithServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ServerProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static ServerProcess* server_;
};
ServerProcess* WithServer::server_ = nullptr;

TEST_F(WithServer, StatusTabulatesTheLiveServerAndNamesTheSilentOne) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket silent(io, {boost::asio::ip::address_v4::loopback(), 0});
  const std::string silentAddress = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());

  const Result both = RunClient({"status", server_->Address(), silentAddress, "--timeout", "500"});
  EXPECT_EQ(both.status, 1) << both.output;
  EXPECT_EQ(both.output.rfind("ADDRESS", 0), 0u) << both.output;
  // The default stage is Shift-JIS; the table shows it in UTF-8.
  EXPECT_NE(both.output.find(server_->Address() + "  VLM Server  0.1.8    0/20     "
                             "stage:\xE3\x83\x8F\xE3\x83\xAB\xE3\x82\xAB\xE3\x82\xBC\xE7\x94\xBA"),
            std::string::npos)
      << both.output;
  EXPECT_NE(both.output.find(silentAddress), std::string::npos);
  EXPECT_NE(both.output.find("no answer within 500 ms"), std::string::npos) << both.output;

  const Result json = RunClient({"status", "--json", server_->Address(), silentAddress,
                                 "--timeout", "500"});
  EXPECT_EQ(json.status, 1);
  const std::size_t newline = json.output.find('\n');
  const client::JsonValue live = Json(json.output.substr(0, newline));
  EXPECT_EQ(Member(live, "answered"), "true");
  EXPECT_EQ(Member(live, "name"), "VLM Server");
  EXPECT_EQ(Member(live, "players"), "0");
  EXPECT_EQ(Member(live, "capacity"), "20");
  EXPECT_EQ(Member(live, "stage"), "stage:\xE3\x83\x8F\xE3\x83\xAB\xE3\x82\xAB\xE3\x82\xBC\xE7\x94\xBA");
  const client::JsonValue dead = Json(json.output.substr(newline + 1, json.output.find('\n', newline + 1) - newline - 1));
  EXPECT_EQ(Member(dead, "address"), silentAddress);
  EXPECT_EQ(Member(dead, "answered"), "false");

  EXPECT_EQ(RunClient({"status", server_->Address()}).status, 0);
}

// A UDP service that answers every datagram on its port with text that is no status record.
class Impostor {
 public:
  Impostor() : socket_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this] {
      for (int answered = 0; answered < 2;) {
        pollfd descriptor{socket_.native_handle(), POLLIN, 0};
        if (::poll(&descriptor, 1, 10000) <= 0) return;
        char buffer[2048];
        boost::asio::ip::udp::endpoint sender;
        boost::system::error_code error;
        socket_.receive_from(boost::asio::buffer(buffer), sender, 0, error);
        if (error) return;
        socket_.send_to(boost::asio::buffer(std::string("hello")), sender, 0, error);
        ++answered;
      }
    });
  }
  ~Impostor() {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::udp::socket::shutdown_both, ignored);
    thread_.join();
  }
  std::string Address() const {
    return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port());
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  std::thread thread_;
};

TEST_F(WithServer, StatusCountsAnAnswerWithoutARecordAsNoServer) {
  Impostor impostor;
  const Result table = RunClient({"status", server_->Address(), impostor.Address()});
  EXPECT_EQ(table.status, 1) << table.output;
  EXPECT_NE(table.output.find(impostor.Address() + "  -"), std::string::npos) << table.output;
  EXPECT_NE(table.output.find("not a status record: hello"), std::string::npos) << table.output;

  const Result json = RunClient({"status", "--json", impostor.Address()});
  EXPECT_EQ(json.status, 1) << json.output;
  const client::JsonValue line = Json(json.output.substr(0, json.output.find('\n')));
  EXPECT_EQ(Member(line, "answered"), "true");
  EXPECT_EQ(Member(line, "raw"), "hello");
  EXPECT_EQ(Member(line, "error"), "not a status record");
}

TEST_F(WithServer, WatchReceivesWhatSendSentPubliclyAndPrivately) {
  Watcher addressee(*server_, "addressee");
  Watcher bystander(*server_, "bystander");

  EXPECT_EQ(RunClient({"send", server_->Address(), "--json", "{\"text\":\"hello all\"}"}).status, 0);
  EXPECT_EQ(Member(addressee.NextMessage(), "text"), "hello all");
  EXPECT_EQ(Member(bystander.NextMessage(), "text"), "hello all");

  const Result privately = RunClient({"send", server_->Address(), "--json",
                                      "{\"text\":\"only you\",\"n\":[1,2]}", "--to", addressee.id});
  EXPECT_EQ(privately.status, 0) << privately.output;
  const client::JsonValue secret = addressee.NextMessage();
  EXPECT_EQ(Member(secret, "text"), "only you");
  EXPECT_EQ(Member(secret, "n"), "[1,2]");
  EXPECT_EQ(Member(secret, "private"), "[" + addressee.id + "]");

  // Deliveries keep their order per session: the bystander's next message is the public one.
  EXPECT_EQ(RunClient({"send", server_->Address(), "--json", "{\"text\":\"after\"}"}).status, 0);
  EXPECT_EQ(Member(bystander.NextMessage(), "text"), "after");
  EXPECT_EQ(Member(addressee.NextMessage(), "text"), "after");
  // Interrupted, watch logs out and exits normally.
  EXPECT_EQ(addressee.process.Stop(), 0);
}

// A private message to a user id nobody online holds would be dropped without a word, so send
// sends nothing and says so with a status of its own, as chat's /msg refuses it; one absent id
// in the list is enough.
TEST_F(WithServer, SendToNobodyOnlineSendsNothingAndExitsEight) {
  Watcher watcher(*server_, "present");
  const std::string absent = std::to_string(std::stoi(watcher.id) + 1000);
  for (const std::string& to : {absent, watcher.id + "," + absent}) {
    const Result sent = RunClient(
        {"send", server_->Address(), "--json", "{\"text\":\"to nobody\"}", "--to", to}, "", true);
    EXPECT_EQ(sent.status, 8) << to << ": " << sent.output;
    EXPECT_NE(sent.output.find("nobody online has the user id " + absent + "; nothing sent"),
              std::string::npos)
        << sent.output;
  }
  ASSERT_EQ(RunClient({"send", server_->Address(), "--json", "{\"text\":\"after\"}"}).status, 0);
  EXPECT_EQ(Member(watcher.NextMessage(), "text"), "after") << "a refused message went out";
}

TEST_F(WithServer, KeyFileIsCreatedOnceAndThenReused) {
  const test_support::TempDir directory;
  const std::string key = directory.File("client.pem");
  ASSERT_EQ(RunClient({"send", server_->Address(), "--json", "{}", "--key", key}).status, 0);
  std::ifstream first(key);
  const std::string pem((std::istreambuf_iterator<char>(first)), std::istreambuf_iterator<char>());
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u) << pem;
  struct stat info {};
  ASSERT_EQ(stat(key.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);  // a private key is for its owner only

  ASSERT_EQ(RunClient({"send", server_->Address(), "--json", "{}", "--key", key}).status, 0);
  std::ifstream second(key);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(second)), std::istreambuf_iterator<char>()), pem);
}

TEST_F(WithServer, ChatSendsTypedLinesListsUsersAndLeaves) {
  Watcher watcher(*server_, "watcher");
  Process chat(kClient, {"chat", server_->Address(), "--name", "chatter", "--trip", "secret"}, "/tmp");
  const std::string connected = chat.WaitFor("* connected", kWait);
  ASSERT_NE(connected, "") << chat.Output();
  const std::string chatId = connected.substr(connected.find(" as #") + 5,
                                              connected.find(',') - connected.find(" as #") - 5);
  // The chat learns of the watcher from the revisions that answer its Join.
  ASSERT_NE(chat.WaitFor("* watcher (#" + watcher.id + ") joined", kWait), "") << chat.Output();

  chat.Write("hello from chat\n");
  EXPECT_EQ(Member(watcher.NextMessage(), "text"), "hello from chat");
  EXPECT_EQ(watcher.from, chatId);
  // Public messages come back to the sender too.
  EXPECT_NE(chat.WaitFor("chatter (#" + chatId + "): hello from chat", kWait), "") << chat.Output();

  chat.Write("/who\n");
  ASSERT_NE(chat.WaitFor("* users:", kWait), "");
  EXPECT_NE(chat.WaitFor("#" + watcher.id + " watcher", kWait), "") << chat.Output();

  chat.Write("/msg " + watcher.id + " psst\n");
  const client::JsonValue privately = watcher.NextMessage();
  EXPECT_EQ(Member(privately, "text"), "psst");
  EXPECT_EQ(Member(privately, "private"), "[" + watcher.id + "]");

  chat.Write("/quit\n");
  EXPECT_EQ(chat.Wait(kWait), 0);
  // The watcher sees the chat user leave.
  std::string line;
  bool left = false;
  while (!left && watcher.process.ReadLine(line, kWait)) {
    const client::JsonValue event = Json(line);
    left = Member(event, "event") == "left" && Member(event, "id") == chatId;
  }
  EXPECT_TRUE(left) << watcher.process.Output();
}

TEST_F(WithServer, StatusVerboseShowsTheQueryAndTheAnswer) {
  const Result status = RunClient({"status", server_->Address(), "--verbose"}, "", true);
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_NE(status.output.find(">> UDP to " + server_->Address() + ", 1 bytes\n   datagram 0000: e0\n"),
            std::string::npos)
      << status.output;
  EXPECT_NE(status.output.find("<< UDP from " + server_->Address()), std::string::npos)
      << status.output;
}

// The server answers nothing for a command it drops, so send proves delivery; each outcome has
// its exit status, and only a delivered message reaches the watcher.
struct SendOutcome {
  const char* name;
  std::size_t bytes;  // of the message; the default limits are 60 and 100 bytes/s over 15 s
  bool privately;
  int status;
  const char* log;     // what the server logged about it
  const char* stderrText;  // for a failure, its one line on standard error
};

const SendOutcome kOutcomes[] = {
    {"Delivered", 40, false, 0, "Receive JSON", ""},
    {"DeliveredPrivately", 40, true, 0, "Receive JSON", ""},
    // With the login's 650 bytes: 1150 bytes in 15 s is 77 bytes/s, 2650 bytes 177.
    {"Throttled", 500, false, 1, "Receive limit exceeded", "dropped it"},
    {"ThrottledPrivately", 500, true, 1, "Receive limit exceeded", "did not confirm"},
    {"Banished", 2000, false, 6, "Banished session", "closed the connection"},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SendOutcome& c, std::ostream* os) { *os << c.name; }

class SendWithoutPacing : public ::testing::TestWithParam<SendOutcome> {};

TEST_P(SendWithoutPacing, ExitsZeroOnlyForADeliveredMessage) {
  const SendOutcome& c = GetParam();
  ServerProcess server;
  Watcher watcher(server);
  const std::string message = Incompressible(c.bytes);
  std::vector<std::string> arguments = {"send", server.Address(), "--json", message, "--rate", "0",
                                        "--timeout", "2000"};
  if (c.privately) {
    arguments.push_back("--to");
    arguments.push_back(watcher.id);
  }
  const Result sent = RunClient(arguments, "", true);
  EXPECT_EQ(sent.status, c.status) << sent.output;
  if (c.status == 0) {
    EXPECT_EQ(sent.output, "");  // success is silent
  } else {
    EXPECT_NE(sent.output.find(c.stderrText), std::string::npos) << sent.output;
  }
  const std::string console = server.ConsoleWith(c.log, kWait);
  EXPECT_NE(console.find(c.log), std::string::npos) << console;
  // The watcher's next message is the one that went through: this one, or the one after it.
  ASSERT_EQ(RunClient({"send", server.Address(), "--json", "{\"text\":\"after\"}"}).status, 0);
  const std::string next = Member(watcher.NextMessage(), "text");
  EXPECT_EQ(next, c.status == 0 ? Member(Json(message), "text") : "after");
}

INSTANTIATE_TEST_SUITE_P(Cases, SendWithoutPacing, ::testing::ValuesIn(kOutcomes),
                         [](const auto& info) { return std::string(info.param.name); });

struct Interruption {
  const char* name;
  int signal;
  int status;
};

const Interruption kInterruptions[] = {{"Sigint", SIGINT, 130}, {"Sigterm", SIGTERM, 143}};

void PrintTo(const Interruption& c, std::ostream* os) { *os << c.name; }

class InterruptedWait : public ::testing::TestWithParam<Interruption> {
 protected:
  ServerProcess server_;
};

// 800 bytes right after the login have to wait about half a minute for the default limit.
TEST_P(InterruptedWait, SendEndsAtOnceAndSendsNothing) {
  Watcher watcher(server_);
  Process send(kClient, {"send", server_.Address(), "--json", Incompressible(800)}, "/tmp", "-");
  ASSERT_NE(send.WaitFor("waiting", kWait), "") << send.Output();
  kill(send.Pid(), GetParam().signal);
  EXPECT_EQ(send.Wait(kWait), GetParam().status);
  EXPECT_NE(send.WaitFor("nothing more was sent", kWait), "") << send.Output();
  ASSERT_EQ(RunClient({"send", server_.Address(), "--json", "{\"text\":\"after\"}"}).status, 0);
  EXPECT_EQ(Member(watcher.NextMessage(), "text"), "after");
}

TEST_P(InterruptedWait, ChatShowsArrivalsWhileItsLineWaitsAndDropsItWhenInterrupted) {
  Watcher watcher(server_);
  Process chat(kClient, {"chat", server_.Address(), "--name", "patient"}, "/tmp", "-");
  ASSERT_NE(chat.WaitFor("* connected", kWait), "") << chat.Output();
  chat.Write(Member(Json(Incompressible(800)), "text") + "\n");
  const std::string waiting = chat.WaitFor("* waiting", kWait);
  EXPECT_NE(waiting.find(" s to send this"), std::string::npos) << chat.Output();
  ASSERT_EQ(RunClient({"send", server_.Address(), "--json", "{\"text\":\"meanwhile\"}"}).status, 0);
  EXPECT_NE(chat.WaitFor(": meanwhile", kWait), "") << chat.Output();
  EXPECT_EQ(Member(watcher.NextMessage(), "text"), "meanwhile");
  kill(chat.Pid(), GetParam().signal);
  EXPECT_EQ(chat.Wait(kWait), GetParam().status);
  EXPECT_NE(chat.WaitFor("1 line(s) waiting to be sent were not sent", kWait), "") << chat.Output();
  ASSERT_EQ(RunClient({"send", server_.Address(), "--json", "{\"text\":\"after\"}"}).status, 0);
  EXPECT_EQ(Member(watcher.NextMessage(), "text"), "after");
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedWait, ::testing::ValuesIn(kInterruptions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WithServer, ChatSendsNoBlankLineAndNothingToAnAbsentUser) {
  Watcher watcher(*server_);
  Process chat(kClient, {"chat", server_->Address(), "--name", "careful"}, "/tmp");
  ASSERT_NE(chat.WaitFor("* connected", kWait), "") << chat.Output();
  chat.Write(" \t \n/msg 2147483647 anyone there\n");
  EXPECT_NE(chat.WaitFor("! nobody with id 2147483647 is here; nothing sent", kWait), "")
      << chat.Output();
  chat.Write("real text\n");
  EXPECT_EQ(Member(watcher.NextMessage(), "text"), "real text");
  chat.Write("/quit\n");
  EXPECT_EQ(chat.Wait(kWait), 0);
  EXPECT_EQ(server_->Console().find("anyone there"), std::string::npos) << server_->Console();
}

struct ErrorCase {
  const char* name;
  const char* config;  // server settings; nullptr: no server at all
  std::vector<std::string> arguments;  // "ADDR" stands for the server's address
  int status;
  const char* message;
};

const ErrorCase kErrors[] = {
    {"Unreachable", nullptr, {"send", "ADDR", "--json", "{}"}, 3, "cannot reach"},
    {"ServerFull", "\"capacity\": 0", {"watch", "ADDR"}, 4, "server is full"},
    {"VersionRefused", "", {"chat", "ADDR", "--name", "x", "--client-version", "3"}, 5,
     "does not support this client version"},
    {"BlockedAddress", "\"blocking_address_patterns\": [\"127.0.0.*\"]", {"chat", "ADDR", "--name", "x"},
     6, "closed the connection"},
    {"SendsNoMalformedJson", "", {"send", "ADDR", "--json", "{\"text\":"}, 2, "--json"},
    {"SendsNoArray", "", {"send", "ADDR", "--json", "[1]"}, 2, "one JSON object"},
    {"KeyFileNotPem", "", {"send", "ADDR", "--json", "{}", "--key", "/dev/null"}, 2, "not a PEM file"},
    {"NoHost", nullptr, {"watch", ":39390"}, 2, "no host"},
    {"Ipv6PortWithoutBrackets", nullptr, {"status", "::1:39390"}, 2, "[ADDRESS]:PORT"},
    // 20 kB would wait over half an hour at the default 60 bytes/s.
    {"TooLongForTheRate", "", {"send", "ADDR", "--json", Incompressible(20000)}, 7,
     "--rate 60 bytes/s (the server's receive_limit_1"},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ErrorExit : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorExit, SaysWhatWentWrongAndExitsWithItsStatus) {
  const ErrorCase& c = GetParam();
  std::unique_ptr<ServerProcess> server;
  std::string address = "127.0.0.1:" + std::to_string(FreePort());
  if (c.config) {
    server = std::make_unique<ServerProcess>(c.config);
    address = server->Address();
  }
  std::vector<std::string> arguments = c.arguments;
  for (std::string& word : arguments) {
    if (word == "ADDR") word = address;
  }
  const test_support::TempDir scratch;
  const std::string errors = scratch.File("stderr.txt");
  Process client(kClient, arguments, "/tmp", errors);
  client.CloseInput();
  int status = client.Wait(kWait);
  if (status < 0) status = client.Stop();
  std::ifstream file(errors);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, c.status) << text;
  EXPECT_NE(text.find(c.message), std::string::npos) << text;
  if (server && c.status == 2) {
    // A malformed command line is refused before anything is sent.
    EXPECT_EQ(server->Console().find("Active connection"), std::string::npos) << server->Console();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ErrorExit, ::testing::ValuesIn(kErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// A scripted server that logs the client in and then, instead of answering, keeps it busy with
// other users' messages, faster than it reads them.
void LogInThenFlood(testing_support::Peer& peer, const std::atomic<bool>& clientEnded) {
  peer.Write(protocol::ConnectionAccepted());
  peer.Read();
  peer.Write(protocol::LoginRejected());
  auto cipher = std::make_unique<crypto::SessionCipher>();
  cipher->LoadPeerKey(peer.Read().body());
  const std::string sealed = cipher->SealKeyMaterial();
  peer.UseCipher(std::move(cipher));
  peer.Write(protocol::LoginAccepted(sealed, std::string(384, 's'), 7));
  peer.Read();
  peer.Write(protocol::StageInfo("stage"));
  peer.Write(protocol::EncryptionStarted());
  std::string burst;
  for (int i = 0; i < 1000; ++i) {
    burst += protocol::EncodeFrame(
        protocol::JsonMessageDelivery("{\"id\":\"3\",\"time\":\"2024-01-01T00:00:00\"}",
                                      "{\"text\":\"busy\"}"),
        peer.Cipher(), false);
  }
  const auto giveUp = std::chrono::steady_clock::now() + milliseconds(20000);
  boost::system::error_code error;
  while (!clientEnded && !error && std::chrono::steady_clock::now() < giveUp) {
    boost::asio::write(peer.Socket(), boost::asio::buffer(burst), error);
  }
}

// A client run against LogInThenFlood; the flood goes on until the client has ended.
class AgainstAFloodingServer : public ::testing::Test {
 protected:
  AgainstAFloodingServer()
      : server_([this](testing_support::Peer& peer) { LogInThenFlood(peer, clientEnded_); }) {}

  std::string Address() const { return "127.0.0.1:" + std::to_string(server_.Port()); }
  const std::string& ErrorsPath() const { return errors_; }

  // The client's exit status (stopped if it has not ended within kWait), once the server is done.
  int Finish(Process& client) {
    int status = client.Wait(kWait);
    if (status < 0) status = client.Stop();
    clientEnded_ = true;
    server_.Join();
    return status;
  }

  std::string Errors() const {
    std::ifstream file(errors_);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }

 private:
  std::atomic<bool> clientEnded_{false};
  testing_support::FakeServer server_;
  const test_support::TempDir scratch_;
  const std::string errors_ = scratch_.File("stderr.txt");
};

TEST_F(AgainstAFloodingServer, SendGivesUpAtItsTimeout) {
  Process client(kClient,
                 {"send", Address(), "--json", "{\"text\":\"hi\"}", "--rate", "0", "--timeout",
                  "500"},
                 "/tmp", ErrorsPath());
  client.CloseInput();
  EXPECT_EQ(Finish(client), 1) << Errors();
  EXPECT_NE(Errors().find("did not confirm the message within 500 ms"), std::string::npos)
      << Errors();
}

// watch whose reader is gone or stalled while messages keep coming: it must neither print into
// the void for ever nor sit in a blocked write that SIGTERM cannot end (which ends watch as
// usual, with 0).
struct StuckReader {
  const char* name;
  bool readerGone;  // else the reader stalls and the client gets SIGTERM
  int status;
  const char* message;  // on standard error; nullptr: nothing asked
};

const StuckReader kStuckReaders[] = {
    {"ReaderGone", true, 1, "cannot write to standard output"},
    {"ReaderStalled", false, 0, nullptr},
};

void PrintTo(const StuckReader& c, std::ostream* os) { *os << c.name; }

// True once the process sits in a write(2) to its standard output.
bool BlockedWritingOutput(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  std::string number, descriptor;
  file >> number >> descriptor;
  return number == "1" && descriptor == "0x1";
}

class WatchOutput : public AgainstAFloodingServer,
                    public ::testing::WithParamInterface<StuckReader> {};

TEST_P(WatchOutput, EndsWhenItsReaderIsGoneOrStalledAndSignalled) {
  const StuckReader& c = GetParam();
  Process client(kClient, {"watch", Address(), "--rate", "0"}, "/tmp", ErrorsPath());
  std::string line;
  ASSERT_TRUE(client.ReadLine(line, kWait)) << "watch printed nothing";
  if (c.readerGone) {
    client.CloseOutput();
  } else {
    // Nothing tells of a blocked write but the process's own state.
    const auto giveUp = std::chrono::steady_clock::now() + kWait;
    while (!BlockedWritingOutput(client.Pid()) && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_TRUE(BlockedWritingOutput(client.Pid()));
    kill(client.Pid(), SIGTERM);
  }
  EXPECT_EQ(Finish(client), c.status) << Errors();
  if (c.message) {
    EXPECT_NE(Errors().find(c.message), std::string::npos) << Errors();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WatchOutput, ::testing::ValuesIn(kStuckReaders),
                         [](const auto& info) { return std::string(info.param.name); });

// A malformed command line: exit 2 and exactly one error line and the hint, before anything
// is resolved or sent (the host "h" is never looked up).
struct CommandLineCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* error;
};

const CommandLineCase kCommandLineErrors[] = {
    {"NoSubcommand", {}, "no subcommand given"},
    {"OnlyAFlag", {"--plain"}, "no subcommand given"},
    {"FlagBeforeSubcommand", {"--plain", "status", "h"}, "the subcommand must come first"},
    {"ValueBeforeSubcommand", {"--name", "x"}, "the subcommand must come first"},
    {"UnknownSubcommand", {"bogus", "h"}, "unknown subcommand bogus"},
    {"UnknownOptionEvenWithHelp", {"status", "h", "--bogus", "--help"}, "unknown option --bogus"},
    {"UnknownOptionWithValue", {"chat", "h", "--colour=red"}, "unknown option --colour"},
    {"SingleDashOption", {"status", "h", "-x"}, "unknown option -x"},
    {"HostAfterDoubleDash", {"status", "a", "--", "b"}, "-- must come before the first HOST[:PORT]"},
    {"NameForStatus", {"status", "h", "--name", "bob"}, "--name does not apply to status"},
    {"PlainForStatus", {"status", "h", "--plain"}, "--plain does not apply to status"},
    {"JsonForChat", {"chat", "h", "--json", "{}"}, "--json does not apply to chat"},
    {"CountForSend", {"send", "h", "--json", "{}", "--count", "2"},
     "--count does not apply to send"},
    {"GivenTwice", {"chat", "h", "--name", "a", "--name=b"}, "--name given twice"},
    {"NeedsAValue", {"chat", "h", "--name"}, "--name needs a value"},
    {"FlagWithAValue", {"chat", "h", "--plain=yes"}, "--plain takes no value"},
    {"HelpWithAValue", {"--help=x"}, "--help takes no value"},
    {"StatusJsonIsAFlag", {"status", "h", "--json=x"}, "--json takes no value"},
    {"ValueThatLooksLikeAnOption", {"status", "h", "--timeout", "--json"},
     "--timeout needs a number, not \"--json\""},
    {"NotANumber", {"status", "h", "--timeout", "abc"}, "--timeout needs a number, not \"abc\""},
    {"NegativeNumber", {"status", "h", "--timeout", "-5"}, "--timeout needs a number, not \"-5\""},
    {"OutOfRange", {"watch", "h", "--count", "0"}, "--count must be 1 to 1000000000"},
    {"StatusWithoutHost", {"status"}, "status needs at least one HOST[:PORT]"},
    {"TwoHosts", {"watch", "a", "b"}, "watch takes exactly one HOST[:PORT]"},
    {"ChatWithoutName", {"chat", "h"}, "chat needs --name NAME"},
    {"NameTooLong", {"chat", "h", "--name", std::string(33, 'n')}, "--name must be 1 to 32 bytes"},
    {"SendWithoutJson", {"send", "h"}, "send needs --json TEXT"},
    {"RecipientZero", {"send", "h", "--json", "{}", "--to", "1,0"},
     "--to must be 1 to 2147483647"},
};

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class CommandLineError : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineError, SaysWhatIsWrongAndExitsTwo) {
  const CommandLineCase& c = GetParam();
  const Result result = RunClient(c.arguments, "", true);
  EXPECT_EQ(result.status, 2) << result.output;
  EXPECT_EQ(result.output,
            "vlm-client: error: " + std::string(c.error) + "\nTry 'vlm-client --help'.\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineError, ::testing::ValuesIn(kCommandLineErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// Help goes to standard output with exit 0, whatever else the line holds; each subcommand's
// help names its own options.
struct HelpCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* shows;
};

const HelpCase kHelp[] = {
    {"Overview", {"--help"}, "vlm-client send   HOST[:PORT] --json TEXT"},
    {"HelpSubcommand", {"help"}, "Exit status: 0 success"},
    {"StatusWithAnOptionOfAnother", {"status", "h", "--name", "x", "--help"}, "--json"},
    {"Watch", {"watch", "--help"}, "--count"},
    {"Send", {"send", "--help"}, "--to"},
};

void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.name; }

class Help : public ::testing::TestWithParam<HelpCase> {};

TEST_P(Help, GoesToStandardOutput) {
  const HelpCase& c = GetParam();
  const Result result = RunClient(c.arguments);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find(c.shows), std::string::npos) << result.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, Help, ::testing::ValuesIn(kHelp),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace vlm::cli
