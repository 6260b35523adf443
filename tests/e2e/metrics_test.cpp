// The metrics endpoint scraped by a real Prometheus server, and its counts read back through
// Prometheus's query API.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
// The JSON parser's headers still use the global bind placeholders.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "client/commands.hpp"
#include "tests/e2e/e2e_support.hpp"
#include "tests/e2e/fleet_support.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tools/process.hpp"

namespace vlm::e2e {

namespace {

using namespace std::chrono_literals;
using e2e::FleetOptions;
using e2e::FleetServer;
using e2e::HttpGet;
using e2e::Key;
using e2e::TestClient;

// An upper bound for the polling loop below, not a fixed wait: the loop leaves as soon as the
// expected counts are in. It has to cover Prometheus starting up as well as its one-second
// scrapes.
constexpr auto kPrometheusDeadline = 25s;

// Letters, digits, '_', '-' and '.' pass through; every other byte becomes '%' and two hex digits.
// '{' is 0x7B, so it turns into "%7B". Encoding '+' matters here: left bare in a query string, it
// would be read as a space and change the pattern ".+".
std::string PercentEncoded(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte of 0x80 or above is a valid argument for isalnum and the shift below
  // gives an index from 0 to 15.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// A Prometheus server on 127.0.0.1 that scrapes one target every second, its storage in a
// temporary directory; ended by its process id.
class Prometheus {
 public:
  explicit Prometheus(std::uint16_t target)
      : port_(test_support::FreePort()),
        config_(dir_.Write("prometheus.yml",
                           "global:\n"
                           "  scrape_interval: 1s\n"
                           "  scrape_timeout: 1s\n"
                           "scrape_configs:\n"
                           "  - job_name: vlm\n"
                           "    static_configs:\n"
                           "      - targets: ['127.0.0.1:" +
                               std::to_string(target) + "']\n")),
        process_("/usr/bin/prometheus",
                 {"--config.file=" + config_, "--storage.tsdb.path=" + dir_.File("data"),
                  "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"},
                 dir_.Path(), dir_.File("prometheus.log")) {}

  // Every series whose name matches the pattern, as name (with its "le" label for a bucket, its
  // "version" label for the build) to value; empty while Prometheus is not up yet.
  std::map<std::string, double> Query(const std::string& namePattern) const {
    const e2e::HttpAnswer answer =
        HttpGet(port_, "/api/v1/query?query=" + PercentEncoded("{__name__=~\"" + namePattern + "\"}"));
    std::map<std::string, double> values;
    if (answer.status != 200) return values;
    boost::property_tree::ptree tree;
    std::istringstream text(answer.body);
    boost::property_tree::read_json(text, tree);
    for (const auto& series : tree.get_child("data.result")) {
      std::string name = series.second.get<std::string>("metric.__name__");
      if (const auto le = series.second.get_optional<std::string>("metric.le")) {
        name += "{le=" + *le + "}";
      }
      if (const auto version = series.second.get_optional<std::string>("metric.version")) {
        name += "{version=" + *version + "}";
      }
      // The value is [time, "number"].
      const auto& pair = series.second.get_child("value");
      values[name] = std::stod(std::next(pair.begin())->second.data());
    }
    return values;
  }

  std::string Log() const {
    std::ifstream file(dir_.File("prometheus.log"));
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }

 private:
  // The order of these members matters. They are initialised from top to bottom, so the directory,
  // the port and the written configuration exist before the process is started with them.
  // Destruction runs the other way, and process_ goes before the directory that holds its storage
  // and log.
  test_support::TempDir dir_;
  std::uint16_t port_;
  std::string config_;
  testing_support::Process process_;
};

TEST(MetricsThroughPrometheus, TrafficCountsReachPrometheus) {
  FleetOptions options;
  options.metrics = true;
  FleetServer server(options);
  Prometheus prometheus(server.MetricsPort());

  TestClient alice(server.Port());
  alice.LogIn(Key(0));
  TestClient bob(server.Port());
  bob.LogIn(Key(1));
  alice.Send(client::JsonMessage("{\"say\":\"hi\"}"));
  alice.Expect(protocol::kJsonMessageDelivery);
  bob.Expect(protocol::kJsonMessageDelivery);
  client::UserState state;
  state.a = 7;
  bob.Send(client::UserStateUpdate(state));
  alice.Expect(protocol::kUserStateNotice);
  alice.Sync();
  bob.Sync();

  // Login, Register, StartEncryption, one relayed command and the Sync Login from each.
  const std::map<std::string, double> exact = {
      {"vlm_capacity", 50},
      {"vlm_sessions_admitted", 2},
      {"vlm_sessions_registered", 2},
      {"vlm_connections_accepted_total", 2},
      {"vlm_connections_refused_total", 0},
      {"vlm_connections_blocked_total", 0},
      {"vlm_commands_throttled_total", 0},
      {"vlm_sessions_banished_total", 0},
      {"vlm_frames_received_total", 10},
      {"vlm_json_messages_relayed_total", 1},
      {"vlm_json_message_deliveries_total", 2},
      {"vlm_state_updates_relayed_total", 1},
      {"vlm_state_update_deliveries_total", 1},
      {"vlm_registers_total", 2},
      {"vlm_register_signing_seconds_count", 2},
      {"vlm_register_signing_seconds_bucket{le=+Inf}", 2},
      {"vlm_login_deadline_closures_total", 0},
      {"vlm_send_queue_cutoffs_total", 0},
      {"vlm_log_lines_summarised_total", 0},
      {"vlm_build_info{version=0.1.8}", 1},
  };
  const char* const positive[] = {
      "vlm_bytes_received_total",          "vlm_frames_sent_total",
      "vlm_bytes_sent_total",              "vlm_register_signing_seconds_sum",
      "vlm_event_loop_round_seconds_count", "process_cpu_seconds_total",
      "process_resident_memory_bytes",     "process_open_fds",
      "process_max_fds",                   "process_start_time_seconds",
  };

  // Scrapes come once a second; wait for one taken after the traffic.
  const auto deadline = std::chrono::steady_clock::now() + kPrometheusDeadline;
  std::map<std::string, double> values;
  const auto settled = [&] {
    for (const auto& [name, value] : exact) {
      const auto found = values.find(name);
      if (found == values.end() || found->second != value) return false;
    }
    return true;
  };
  do {
    std::this_thread::sleep_for(250ms);
    values = prometheus.Query("vlm_.+|process_.+");
  } while (!settled() && std::chrono::steady_clock::now() < deadline);

  for (const auto& [name, value] : exact) {
    ASSERT_EQ(values.count(name), 1u) << name << " is missing; Prometheus log:\n"
                                      << prometheus.Log();
    EXPECT_EQ(values[name], value) << name;
  }
  for (const char* name : positive) {
    EXPECT_GT(values[name], 0) << name;
  }
  EXPECT_GT(values["vlm_bytes_received_total"], values["vlm_frames_received_total"]);
  EXPECT_GE(values["vlm_frames_sent_total"], 10) << "every command above is answered";
}

}  // namespace

namespace {

// The value of an unlabelled sample in the text a scrape returns; -1 when it is absent.
double Sample(const std::string& text, const std::string& name) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The space after the name is part of the comparison, so neither a longer name with the same
    // beginning nor a labelled sample, where '{' follows the name, is taken for it. Comment lines
    // of the format start with '#' and do not match either.
    if (line.compare(0, name.size() + 1, name + " ") == 0) {
      return std::stod(line.substr(name.size() + 1));
    }
  }
  // Counters do not go below zero, so -1 tells an absent sample from one that stands at 0.
  return -1;
}

// The process metrics describe this process: its descriptor limit, and a start time in the
// past by less than the test binary has run (seconds since 1970, not clock ticks since boot).
TEST(MetricsEndpointProcess, DescribeThisProcess) {
  const auto before = std::chrono::system_clock::now();
  FleetOptions options;
  options.metrics = true;
  FleetServer server(options);
  const std::string text = HttpGet(server.MetricsPort(), "/metrics").body;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(Sample(text, "process_max_fds"), static_cast<double>(limit.rlim_cur)) << text;
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double started = Sample(text, "process_start_time_seconds");
  EXPECT_LE(started, now + 1) << text;
  EXPECT_GT(started, std::chrono::duration<double>(before.time_since_epoch()).count() - 3600)
      << text;
  EXPECT_NE(text.find("\nvlm_build_info{version=\"0.1.8\"} 1\n"), std::string::npos) << text;
}

enum class Peer { kConnects, kConnectsSecond, kSendsLogin };

// One way to be turned away: settings holds JSON members without their enclosing braces, peer says
// what the test does to provoke it, and counter names the sample that must reach 1.
struct AdmissionCase {
  const char* name;
  std::string settings;
  Peer peer;
  const char* counter;
};

void PrintTo(const AdmissionCase& c, std::ostream* os) { *os << c.name; }

class MetricsEndpoint : public ::testing::TestWithParam<AdmissionCase> {};

// Each way the transport turns a peer away shows in its own counter, at once, without a
// scrape interval in between.
TEST_P(MetricsEndpoint, CountsWhatTheTransportTurnsAway) {
  const AdmissionCase& c = GetParam();
  FleetOptions options;
  options.metrics = true;
  options.settings = c.settings;
  FleetServer server(options);
  // Filled only in the cases that need a full client, because an extra connection could be counted
  // too: with the login deadline it might bring the counter to 2. It is declared out here so that
  // the connection stays open while the counters are polled.
  std::optional<TestClient> first;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  if (c.peer == Peer::kSendsLogin) {
    first.emplace(server.Port());
    first->Send(client::Login(Key(0).PublicKeyDer(), 2, 0));
  } else {
    // With a capacity of 1 this client has to come first and take the only place, so that the
    // plain socket below is the one refused.
    if (c.peer == Peer::kConnectsSecond) first.emplace(server.Port());
    socket.connect({boost::asio::ip::address_v4::loopback(), server.Port()});
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::string text;
  // The text starts out empty, so Sample gives -1 and at least one scrape is made. The login
  // deadline case needs the longest wait, as its timeout is a full second.
  while (Sample(text, c.counter) != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    text = HttpGet(server.MetricsPort(), "/metrics").body;
  }
  EXPECT_EQ(Sample(text, c.counter), 1) << text;
  // The outcomes exclude each other: a banished session, for instance, must not also count as
  // throttled. The login deadline counter is not in this list, so its case checks that all four
  // stay at 0.
  for (const char* other : {"vlm_connections_refused_total", "vlm_connections_blocked_total",
                            "vlm_commands_throttled_total", "vlm_sessions_banished_total"}) {
    if (std::string(other) != c.counter) {
      EXPECT_EQ(Sample(text, other), 0) << other;
    }
  }
}

// Each setting makes the very first attempt cross the limit. A receive limit of 0 is exceeded by a
// single Login, and of the two address patterns only the second fits 127.0.0.1.
const AdmissionCase kAdmissionCases[] = {
    {"Full", "\"capacity\": 1", Peer::kConnectsSecond, "vlm_connections_refused_total"},
    {"Blocked", "\"blocking_address_patterns\": [\"10.*\", \"127.0.0.?\"]", Peer::kConnects,
     "vlm_connections_blocked_total"},
    {"Throttled", "\"receive_limit_1\": 0", Peer::kSendsLogin, "vlm_commands_throttled_total"},
    {"Banished", "\"receive_limit_1\": 0, \"receive_limit_2\": 0", Peer::kSendsLogin,
     "vlm_sessions_banished_total"},
    {"LoginDeadline", "\"login_timeout_seconds\": 1", Peer::kConnects,
     "vlm_login_deadline_closures_total"},
};
INSTANTIATE_TEST_SUITE_P(Cases, MetricsEndpoint, ::testing::ValuesIn(kAdmissionCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

namespace http = boost::beast::http;

// One GET of /metrics that gives up after the limit; status 0 when nothing answered by then.
e2e::HttpAnswer ScrapeWithin(std::uint16_t port, std::chrono::milliseconds limit) {
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  http::request<http::string_body> request{http::verb::get, "/metrics", 11};
  request.set(http::field::host, "127.0.0.1");
  http::response<http::string_body> response;
  boost::beast::flat_buffer buffer;
  e2e::HttpAnswer answer;
  // Set once, before connecting, so the limit covers connect, write and read together. The
  // operations are asynchronous because tcp_stream applies its timeout only to those.
  stream.expires_after(limit);
  stream.async_connect({boost::asio::ip::address_v4::loopback(), port}, [&](auto error) {
    if (error) return;
    http::async_write(stream, request, [&](auto error, std::size_t) {
      if (error) return;
      http::async_read(stream, buffer, response, [&](auto error, std::size_t) {
        if (!error) answer = {response.result_int(), response.body()};
      });
    });
  });
  // Returns when the chain of handlers has ended, by an answer, an error or the timeout. The
  // handlers refer to locals of this function, so it must not return earlier. Only a completely
  // read response fills answer.
  io.run();
  return answer;
}

struct HeldConnectionsCase {
  const char* name;
  // What each held connection sends before it falls silent.
  std::string sent;
};

void PrintTo(const HeldConnectionsCase& c, std::ostream* os) { *os << c.name; }

class MetricsHeldConnections : public ::testing::TestWithParam<HeldConnectionsCase> {};

// Peers that connect to the endpoint and never finish a request, one for every worker, do not
// keep a scrape from being answered well within Prometheus's usual scrape timeout of 10 s.
TEST_P(MetricsHeldConnections, ScrapeIsStillAnswered) {
  FleetOptions options;
  options.metrics = true;
  FleetServer server(options);
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> held;
  for (int i = 0; i < server::Metrics::kWorkerThreads; ++i) {
    held.emplace_back(io).connect({boost::asio::ip::address_v4::loopback(), server.MetricsPort()});
    if (!GetParam().sent.empty()) boost::asio::write(held.back(), boost::asio::buffer(GetParam().sent));
  }
  // Accepted in the order they connected: the held connections are ahead of the scrape.
  const e2e::HttpAnswer answer =
      ScrapeWithin(server.MetricsPort(), server::Metrics::kRequestTimeout + 3s);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_GE(Sample(answer.body, "vlm_capacity"), 0) << answer.body;
}

// The second request stops inside a header value, without the blank line that ends the headers, so
// the server cannot regard it as complete.
const HeldConnectionsCase kHeldConnectionsCases[] = {
    {"Silent", ""},
    {"HeadersNeverEnd", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "},
};
INSTANTIATE_TEST_SUITE_P(Cases, MetricsHeldConnections, ::testing::ValuesIn(kHeldConnectionsCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace vlm::e2e
