#include "server/metrics.hpp"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>

#include "logging/logger.hpp"

namespace vlm::server {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

constexpr std::chrono::seconds kRefreshPeriod(1);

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

MetricFamily Counter(const std::string& name, const std::string& help,
                     const network::LoopCounter& counter) {
  return Single(name, help, MetricType::Counter, static_cast<double>(counter.Value()));
}

MetricFamily Gauge(const std::string& name, const std::string& help, double value) {
  return Single(name, help, MetricType::Gauge, value);
}

MetricFamily Histogram(const std::string& name, const std::string& help,
                       const network::LoopHistogram& histogram) {
  const network::LoopHistogram::Snapshot snapshot = histogram.Read();
  ClientMetric metric;
  for (std::size_t i = 0; i < snapshot.upperBounds.size(); ++i) {
    metric.histogram.bucket.push_back({snapshot.cumulativeCounts[i], snapshot.upperBounds[i]});
  }
  metric.histogram.sample_count = snapshot.cumulativeCounts.back();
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
  const std::size_t close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

double CpuSeconds() {
  const std::vector<std::string> fields = StatFields();
  // utime and stime are fields 14 and 15, in clock ticks.
  if (fields.size() < 13) return 0;
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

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
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(directory);
  // The descriptor of the listing itself.
  return count - 1;
}

std::string WithHost(const std::string& address) {
  return address.find(':') == std::string::npos ? "127.0.0.1:" + address : address;
}

}  // namespace

class Metrics::Collector : public prometheus::Collectable {
 public:
  Collector(network::ServerCounters& counters, std::int32_t capacity)
      : counters_(counters), capacity_(capacity) {}

  std::vector<MetricFamily> Collect() const override {
    const network::ServerCounters& c = counters_;
    return {
        Gauge("vlm_sessions_admitted", "Sessions admitted and still open.",
              static_cast<double>(c.sessionsAdmitted.Value())),
        Gauge("vlm_sessions_registered", "Open sessions that hold a registered user.",
              static_cast<double>(c.sessionsRegistered.Value())),
        Gauge("vlm_capacity", "Sessions admitted at most (the capacity setting).", capacity_),
        Counter("vlm_connections_accepted_total", "Connections admitted.", c.connectionsAccepted),
        Counter("vlm_connections_refused_total", "Connections refused because the server was full.",
                c.connectionsRefused),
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
                "Sessions a relayed JSON message was sent to, summed.", c.jsonMessageDeliveries),
        Counter("vlm_state_updates_relayed_total", "User state updates relayed.",
                c.stateUpdatesRelayed),
        Counter("vlm_state_update_deliveries_total",
                "Sessions a relayed state update was sent to, summed.", c.stateUpdateDeliveries),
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
        Histogram("vlm_event_loop_round_seconds",
                  "Time the event loop ran handlers without waiting in between.",
                  c.loopRoundSeconds),
        Single("process_cpu_seconds_total", "User and system CPU time spent, in seconds.",
               MetricType::Counter, CpuSeconds()),
        Gauge("process_resident_memory_bytes", "Resident memory size in bytes.", ResidentBytes()),
        Gauge("process_open_fds", "Open file descriptors.", OpenDescriptors()),
    };
  }

 private:
  const network::ServerCounters& counters_;
  double capacity_;
};

Metrics::Metrics(network::Server& server, const std::string& address)
    : server_(server),
      collector_(std::make_shared<Collector>(server.Counters(),
                                             server.Configuration().Capacity())),
      exposer_(std::make_unique<prometheus::Exposer>(std::vector<std::string>{
          "listening_ports", WithHost(address), "num_threads", std::to_string(kWorkerThreads),
          "request_timeout_ms", std::to_string(kRequestTimeout.count())})),
      refresh_(server.IoContext()) {
  exposer_->RegisterCollectable(collector_);
  logging::LogInfo("Metrics on %s", WithHost(address));
  ScheduleRefresh(std::chrono::seconds(0));
}

// The exposer goes first: its threads stop before the collector they read through goes.
Metrics::~Metrics() { exposer_.reset(); }

std::uint16_t Metrics::Port() const {
  const std::vector<int> ports = exposer_->GetListeningPorts();
  return ports.empty() ? 0 : static_cast<std::uint16_t>(ports.front());
}

void Metrics::ScheduleRefresh(std::chrono::steady_clock::duration delay) {
  // The registry of sessions belongs to the event loop, so the count is taken there.
  refresh_.expires_after(delay);
  refresh_.async_wait([this](const boost::system::error_code& error) {
    if (error) return;
    server_.RefreshSessionGauges();
    ScheduleRefresh(kRefreshPeriod);
  });
}

}  // namespace vlm::server
