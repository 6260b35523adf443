/*
 * Publishes the server's counters and a few process figures over HTTP for Prometheus to scrape.
 * The constructor checks the address, opens the endpoint and registers a Collector with it; from
 * then on each scrape calls Collect, which builds the whole list of families anew from the shared
 * ServerCounters and from /proc. Separately, a timer on the server's event loop has the session
 * gauges recounted, so a scrape reads the last count instead of walking the sessions itself. The
 * server must outlive the Metrics object, which keeps references to it and to its counters.
 */
#include "server/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include "config/listen_address.hpp"
#include "logging/logger.hpp"
#include "protocol/version.hpp"

namespace vlm::server {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Bounds how stale the session gauges get: a scrape sees a count about one second old at most, as
// long as the event loop keeps up.
constexpr std::chrono::seconds kRefreshPeriod(1);

// A family with one sample and no labels. The value has to go into the member that matches type,
// because the exporter reads just that one; a counter's value left in gauge would be exported as
// 0.
MetricFamily Single(const std::string& name, const std::string& help, MetricType type,
                    double value) {
  ClientMetric metric;
  if (type == MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return MetricFamily{name, help, type, {metric}};
}

// Samples are doubles in Prometheus, so the whole-number count is converted; it stays exact up to
// 2 to the power of 53.
MetricFamily Counter(const std::string& name, const std::string& help,
                     const network::LoopCounter& counter) {
  return Single(name, help, MetricType::Counter, static_cast<double>(counter.Value()));
}

MetricFamily Gauge(const std::string& name, const std::string& help, double value) {
  return Single(name, help, MetricType::Gauge, value);
}

// The histogram is read once into a snapshot, and buckets, count and sum are all taken from that
// one. The counts are cumulative already, as Prometheus wants them: bounds 0.1 and 1 with counts
// 3, 5, 6 give the buckets 3 and 5, then 6 for everything.
MetricFamily Histogram(const std::string& name, const std::string& help,
                       const network::LoopHistogram& histogram) {
  const network::LoopHistogram::Snapshot snapshot = histogram.Read();
  ClientMetric metric;
  for (std::size_t i = 0; i < snapshot.upperBounds.size(); ++i) {
    metric.histogram.bucket.push_back({snapshot.cumulativeCounts[i], snapshot.upperBounds[i]});
  }
  // The last cumulative count covers the values above the highest bound too, so it is the total.
  // The snapshot must hold at least one count, as back() of an empty vector is undefined.
  metric.histogram.sample_count = snapshot.cumulativeCounts.back();
  // The format asks for a closing bucket without an upper limit whose count equals sample_count;
  // upperBounds holds finite limits, so it is added here.
  metric.histogram.bucket.push_back(
      {metric.histogram.sample_count, std::numeric_limits<double>::infinity()});
  metric.histogram.sample_sum = snapshot.sum;
  return MetricFamily{name, help, MetricType::Histogram, {metric}};
}

// Fields of /proc/self/stat after the command name, which may itself hold blanks; the first
// of them is field 3, the state.
std::vector<std::string> StatFields() {
  std::ifstream file("/proc/self/stat");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The last parenthesis, not the first, ends the command name, since the name may contain one
  // itself: "7 (a) b) S 1" yields the fields S and 1.
  const std::size_t close = text.rfind(')');
  std::vector<std::string> fields;
  // An unreadable file gives an empty text and so an empty list; callers check the size before
  // they index.
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

double CpuSeconds() {
  const std::vector<std::string> fields = StatFields();
  // utime and stime are fields 14 and 15, in clock ticks.
  if (fields.size() < 13) return 0;
  // The list starts at field 3, so field n sits at index n - 3: 14 and 15 are at 11 and 12. With
  // 100 ticks a second, 250 user and 50 system ticks make 3 seconds.
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Seconds since 1970 at which the process started: the boot time of /proc/stat and the start
// time (field 22, clock ticks after boot) of /proc/self/stat.
double StartTimeSeconds() {
  std::ifstream stat("/proc/stat");
  double bootTime = 0;
  // Reads word by word, because the line wanted stands after a varying number of others; the
  // number follows its name directly. Without it bootTime stays 0.
  for (std::string word; stat >> word;) {
    if (word == "btime") {
      stat >> bootTime;
      break;
    }
  }
  const std::vector<std::string> fields = StatFields();
  if (fields.size() < 20) return 0;
  // Field 22 is at index 19. A boot time of 1000 and a start 500 ticks later, at 100 ticks a
  // second, give 1005.
  return bootTime + std::stod(fields[19]) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The soft limit, which is the one the kernel enforces. 0 stands for no limit as well as for a
// limit that could not be read.
double MaxDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<double>(limit.rlim_cur);
}

// The kernel counts in pages here, total size first and resident size second, so size is read just
// to get past it. 2560 pages of 4096 bytes come out as 10485760; an unreadable file leaves 0.
double ResidentBytes() {
  std::ifstream file("/proc/self/statm");
  double size = 0;
  double resident = 0;
  file >> size >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double OpenDescriptors() {
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return 0;
  double count = 0;
  while (const dirent* entry = ::readdir(directory)) {
    // The other entries are named by descriptor number, so the leading dot rules out just the
    // directory's own "." and "..".
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(directory);
  // The descriptor of the listing itself.
  return count - 1;
}

// The address as the endpoint listens on it; config.json's reader let only usable texts by.
// The version as a label of a constant 1, so that a query can join it to any other series.
MetricFamily BuildInfo() {
  ClientMetric metric;
  metric.label = {{"version", protocol::kServerVersion}};
  metric.gauge.value = 1;
  return MetricFamily{"vlm_build_info", "The server's version, as the label version.",
                      MetricType::Gauge, {metric}};
}

// Parses the address and writes it back, so that the probe, the endpoint and the log line share
// one form. An address that does not parse throws, which ends the construction of Metrics before
// anything listens.
std::string ListenText(const std::string& address) {
  const std::optional<config::MetricsListenAddress> parsed = config::ParseMetricsAddress(address);
  if (!parsed) {
    throw std::invalid_argument("metrics address \"" + address + "\" is not PORT or IPV4:PORT");
  }
  return parsed->Text();
}

// The HTTP server underneath reports a failed listen without its reason. A socket of our own,
// bound and let go at once, fails first and with the system's message: "bind metrics TCP
// 127.0.0.1:9100: Address already in use".
void CheckListenable(const std::string& text) {
  // Dereferenced without a test: text must be what ListenText returned, which has already been
  // through the parser.
  const config::MetricsListenAddress address = *config::ParseMetricsAddress(text);
  // This context is never run, as the calls below are synchronous. The probe closes when the
  // function returns, which frees the port for the real endpoint.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io);
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address_v4(address.host),
                                                address.port);
  boost::system::error_code error;
  probe.open(endpoint.protocol(), error);
  // Lets the bind succeed while connections of an earlier run linger in TIME_WAIT; a port that
  // another socket listens on still fails. Each step runs only if the one before succeeded, so
  // error keeps the first failure.
  if (!error) probe.set_option(boost::asio::socket_base::reuse_address(true), error);
  if (!error) probe.bind(endpoint, error);
  if (error) throw boost::system::system_error(error, "bind metrics TCP " + text);
}

// The probe runs outside the try block, so its system_error reaches the caller unchanged; a
// failure of the exposer itself is rethrown with the address added.
std::unique_ptr<prometheus::Exposer> MakeExposer(const std::string& text) {
  CheckListenable(text);
  try {
    // The options are a flat list in which each name is followed by its value, so entries must be
    // added in pairs.
    return std::make_unique<prometheus::Exposer>(std::vector<std::string>{
        "listening_ports", text, "num_threads", std::to_string(Metrics::kWorkerThreads),
        "request_timeout_ms", std::to_string(Metrics::kRequestTimeout.count())});
  } catch (const std::exception& error) {
    throw std::runtime_error("metrics on " + text + ": " + error.what());
  }
}

}  // namespace

// The exposer keeps only a weak reference to a registered collectable, so Metrics has to hold the
// shared pointer for the families to keep appearing.
class Metrics::Collector : public prometheus::Collectable {
 public:
  explicit Collector(network::ServerCounters& counters)
      : counters_(counters), startTimeSeconds_(StartTimeSeconds()) {}

  // Runs on a thread of the exposer while the event loop goes on counting. The values are read one
  // after another, so related figures in one scrape, such as frames and bytes, may be a few events
  // apart.
  std::vector<MetricFamily> Collect() const override {
    const network::ServerCounters& c = counters_;
    return {
        Gauge("vlm_sessions_admitted", "Sessions admitted and still open.",
              static_cast<double>(c.sessionsAdmitted.Value())),
        Gauge("vlm_sessions_registered", "Open sessions that hold a registered user.",
              static_cast<double>(c.sessionsRegistered.Value())),
        Gauge("vlm_capacity", "Sessions admitted at most (the capacity setting).",
              static_cast<double>(c.capacity.Value())),
        Counter("vlm_connections_accepted_total", "Connections admitted.", c.connectionsAccepted),
        Counter("vlm_connections_refused_total", "Connections refused because the server was full.",
                c.connectionsRefused),
        Counter("vlm_connections_refused_per_address_total",
                "Connections refused because their address held max_connections_per_address "
                "connections already.",
                c.connectionsRefusedPerAddress),
        Counter("vlm_connections_blocked_total",
                "Connections closed because their address matched a blocking pattern.",
                c.connectionsBlocked),
        Counter("vlm_commands_throttled_total",
                "Commands dropped because their session received above the first limit.",
                c.commandsThrottled),
        Counter("vlm_sessions_banished_total",
                "Sessions closed because they received above the second limit.",
                c.sessionsBanished),
        Counter("vlm_frames_received_total", "Frames received from clients.", c.framesReceived),
        Counter("vlm_bytes_received_total", "Bytes of frames received, delimiters included.",
                c.bytesReceived),
        Counter("vlm_frames_sent_total", "Frames sent to clients.", c.framesSent),
        Counter("vlm_bytes_sent_total", "Bytes of frames sent, delimiters included.", c.bytesSent),
        Counter("vlm_json_messages_relayed_total", "JSON messages relayed.", c.jsonMessagesRelayed),
        Counter("vlm_json_message_deliveries_total",
                "Live sessions a relayed JSON message was queued to, summed.",
                c.jsonMessageDeliveries),
        Counter("vlm_state_updates_relayed_total", "User state updates relayed.",
                c.stateUpdatesRelayed),
        Counter("vlm_state_update_deliveries_total",
                "Live sessions a relayed state update was queued to, summed.", c.stateUpdateDeliveries),
        Counter("vlm_registers_total", "Users registered.", c.registers),
        Histogram("vlm_register_signing_seconds",
                  "Time to sign the sealed session key of one Register.",
                  c.registerSigningSeconds),
        Counter("vlm_login_deadline_closures_total",
                "Connections closed because they did not log in in time.",
                c.loginDeadlineClosures),
        Counter("vlm_send_queue_cutoffs_total",
                "Sessions cut off because too many frames waited to be written.",
                c.sendQueueCutOffs),
        Counter("vlm_log_lines_summarised_total",
                "Log lines about bad input counted into summary lines instead of written.",
                c.logLinesSummarised),
        Counter("vlm_status_answers_total", "UDP status queries answered.", c.statusAnswers),
        Counter("vlm_status_answers_dropped_total",
                "UDP status queries left unanswered: their source was over its answer rate.",
                c.statusAnswersDropped),
        Counter("vlm_udp_receive_errors_total",
                "Errors the UDP socket reported, such as ICMP answers to datagrams sent to "
                "closed ports.",
                c.udpReceiveErrors),
        Histogram("vlm_event_loop_round_seconds",
                  "Time the event loop ran handlers without waiting in between.",
                  c.loopRoundSeconds),
        BuildInfo(),
        Gauge("process_start_time_seconds", "Start time of the process since 1970, in seconds.",
              startTimeSeconds_),
        Single("process_cpu_seconds_total", "User and system CPU time spent, in seconds.",
               MetricType::Counter, CpuSeconds()),
        Gauge("process_resident_memory_bytes", "Resident memory size in bytes.", ResidentBytes()),
        Gauge("process_open_fds", "Open file descriptors.", OpenDescriptors()),
        Gauge("process_max_fds", "Maximum number of open file descriptors.", MaxDescriptors()),
    };
  }

 private:
  const network::ServerCounters& counters_;
  // Read once at construction, since it cannot change during the run, unlike the other process
  // figures, which are read at each scrape.
  const double startTimeSeconds_;
};

Metrics::Metrics(network::Server& server, const std::string& address)
    : server_(server),
      collector_(std::make_shared<Collector>(server.Counters())),
      exposer_(MakeExposer(ListenText(address))),
      refresh_(server.IoContext()) {
  exposer_->RegisterCollectable(collector_);
  logging::LogInfo("Metrics on %s", ListenText(address));
  // No delay, yet still through the timer: the first count is taken by the event loop once it
  // runs, not by the constructing thread.
  ScheduleRefresh(std::chrono::seconds(0));
}

// The exposer goes first: its threads stop before the collector they read through goes.
Metrics::~Metrics() { exposer_.reset(); }

// Asks the endpoint instead of the configured address, so a configured port 0 yields the port the
// system picked. 0 means that nothing is listening.
std::uint16_t Metrics::Port() const {
  const std::vector<int> ports = exposer_->GetListeningPorts();
  return ports.empty() ? 0 : static_cast<std::uint16_t>(ports.front());
}

void Metrics::ScheduleRefresh(std::chrono::steady_clock::duration delay) {
  // The registry of sessions belongs to the event loop, so the count is taken there.
  refresh_.expires_after(delay);
  // Destroying the timer cancels the wait, which then completes with an error; the handler must
  // return before it uses this, and by not rearming it ends the chain.
  refresh_.async_wait([this](const boost::system::error_code& error) {
    if (error) return;
    server_.RefreshSessionGauges();
    // Rearmed after the recount, so at most one wait is pending and a slow recount pushes the next
    // one back instead of piling up.
    ScheduleRefresh(kRefreshPeriod);
  });
}

}  // namespace vlm::server
