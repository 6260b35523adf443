#include "tools/vlm_bench/bench_run.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "tools/vlm_bench/latency_histogram.hpp"
#include "tools/vlm_bench/loop_worker.hpp"
#include "tools/vlm_bench/process_watch.hpp"
#include "tools/vlm_bench/redis_worker.hpp"
#include "tools/vlm_bench/relay_worker.hpp"
#include "tools/vlm_bench/run_control.hpp"
#include "tools/vlm_bench/sign_worker.hpp"

namespace vlm::bench {
namespace {

using Clock = std::chrono::steady_clock;

// IPv4 only, and the first address found is used. The lookup gets no service name, so the port is
// filled in afterwards in network byte order. Throws std::runtime_error when the host does not
// resolve.
sockaddr_in Resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0 || found == nullptr) {
    throw std::runtime_error("resolve " + host + ": " + ::gai_strerror(status));
  }
  sockaddr_in address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  ::freeaddrinfo(found);
  address.sin_port = htons(port);
  return address;
}

// Every session is a descriptor; thousands need more than the usual soft limit.
void RaiseDescriptorLimit() {
  // Raises the soft limit to the hard one, which needs no privilege. A failure is ignored and the
  // run goes on with the limit it has.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

bool LogsIn(Workload workload) {
  return workload == Workload::kFanout || workload == Workload::kState ||
         workload == Workload::kIdle || workload == Workload::kLogin;
}

// One key per session for the relay workloads. Login loops get a pool instead, four per loop and
// at least 16: 2 loops get 16 keys, 10 loops get 40. Workloads that do not log in get none.
std::size_t KeysNeeded(const BenchOptions& options) {
  if (!LogsIn(options.workload)) return 0;
  if (options.workload == Workload::kLogin) {
    return static_cast<std::size_t>(std::max(16, options.clients * 4));
  }
  return static_cast<std::size_t>(options.clients);
}

// The storm's login loops: the login workload with the storm's loops and threads.
BenchOptions StormOptions(const BenchOptions& options) {
  // Everything not overwritten below, such as the host and the timings, stays as in the main run.
  BenchOptions storm = options;
  storm.workload = Workload::kLogin;
  storm.workloadName = "login";
  storm.clients = options.stormClients;
  storm.threads = options.stormThreads;
  return storm;
}

// RSA key generation dominates the start-up of a large run, so it uses every core.
std::vector<client::ClientKey> GenerateKeys(std::size_t count, unsigned bits) {
  // Optional slots let the vector have its full size before any key exists, so the threads can
  // fill it without moving elements.
  std::vector<std::optional<client::ClientKey>> made(count);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Each thread takes every threads-th index from its own start; with 4 threads and 10 keys,
      // thread 0 makes 0, 4 and 8. No slot is written by two threads, so no lock is needed.
      for (std::size_t i = t; i < count; i += threads) made[i] = client::ClientKey::Generate(bits);
    });
  }
  for (std::thread& thread : pool) thread.join();
  std::vector<client::ClientKey> keys;
  keys.reserve(count);
  for (auto& key : made) keys.push_back(std::move(*key));
  return keys;
}

// The ready count that ends the setup phase. Accept, login and sign runs wait for nobody, so 0
// lets their setup end at once. Redis fan-out also counts its senders, capped at the number of
// clients: 100 clients and 10 senders make 110.
std::int64_t ExpectedReady(const BenchOptions& options) {
  switch (options.workload) {
    case Workload::kAccept:
    case Workload::kLogin:
    case Workload::kSign:
      return 0;
    case Workload::kRedisFanout:
      return options.clients + std::min(options.senders, options.clients);
    default:
      return options.clients;
  }
}

// How many deliveries one sent message must cause; the loss and in-flight figures rest on it. A
// state update is expected at all clients but one, a fan-out message at all of them. The 0 for
// other workloads makes their expected deliveries, and so their losses, 0.
std::int64_t ReceiversPerMessage(const BenchOptions& options) {
  switch (options.workload) {
    case Workload::kState:
      return options.clients - 1;
    case Workload::kFanout:
    case Workload::kRedisFanout:
      return options.clients;
    default:
      return 0;
  }
}

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kSetup: return "setup";
    case Phase::kWarmup: return "warmup";
    case Phase::kMeasure: return "measure";
    case Phase::kDrain: return "drain";
    case Phase::kStop: return "stop";
  }
  return "?";
}

// Prints the progress line once a second while waiting; returns when done() holds or the
// deadline passes, whichever is first.
class Waiter {
 public:
  Waiter(const BenchOptions& options, RunControl& control)
      : options_(options), control_(control), lastPrint_(Clock::now()) {}

  template <typename Done>
  bool WaitUntil(Clock::time_point deadline, Done done) {
    // The condition is tested before the deadline, so one that already holds succeeds even when no
    // time is left. The sleep of at most 10 ms bounds how late a change in the counters is
    // noticed.
    for (;;) {
      const CounterTotals totals = control_.Totals();
      if (done(totals)) return true;
      const Clock::time_point now = Clock::now();
      if (now >= deadline) return false;
      if (now - lastPrint_ >= std::chrono::seconds(1)) Print(totals, now);
      std::this_thread::sleep_until(std::min(deadline, now + std::chrono::milliseconds(10)));
    }
  }

 private:
  // Shows rates as the change since the previous call divided by the time between. The caller
  // waits for at least a second to pass, so the divisor is never 0. In flight is what the sent
  // messages should cause less what arrived: 10 sent to 100 receivers with 950 delivered leaves
  // 50, plus the work in progress.
  void Print(const CounterTotals& totals, Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - lastPrint_).count();
    lastPrint_ = now;
    if (options_.progress) {
      std::fprintf(stderr,
                   "vlm-bench %s: ready %lld, sent %.0f/s, delivered %.0f/s, loops %.0f/s, "
                   "in flight %lld, failed %lld\n",
                   PhaseName(control_.GetPhase()), static_cast<long long>(totals.ready),
                   static_cast<double>(totals.sent - last_.sent) / seconds,
                   static_cast<double>(totals.delivered - last_.delivered) / seconds,
                   static_cast<double>(totals.completed - last_.completed) / seconds,
                   static_cast<long long>(totals.sent * ReceiversPerMessage(options_) -
                                          totals.delivered + totals.inProgress),
                   static_cast<long long>(totals.failed));
    }
    last_ = totals;
  }

  const BenchOptions& options_;
  RunControl& control_;
  Clock::time_point lastPrint_;
  CounterTotals last_;
};

double SecondsSince1970() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Clock::time_point After(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

BenchResult RunBench(const BenchOptions& options) {
  RaiseDescriptorLimit();
  const sockaddr_in target = Resolve(options.host, options.port);
  const std::vector<client::ClientKey> keys = GenerateKeys(KeysNeeded(options), options.keyBits);
  const bool storm = options.stormClients > 0;
  const BenchOptions stormOptions = StormOptions(options);
  const std::vector<client::ClientKey> stormKeys =
      storm ? GenerateKeys(KeysNeeded(stormOptions), options.keyBits)
            : std::vector<client::ClientKey>{};
  std::optional<crypto::Signer> signer;
  if (options.workload == Workload::kSign) signer.emplace();

  std::optional<ProcessWatch> watch;
  if (options.watchPid > 0) watch.emplace(options.watchPid);
  // -1: not watched, or the process is gone.
  const long rssBefore = watch ? watch->RssKib().value_or(-1) : -1;

  RunControl control(options.threads + (storm ? options.stormThreads : 0));
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < options.threads; ++i) {
    switch (options.workload) {
      case Workload::kFanout:
      case Workload::kState:
      case Workload::kIdle:
        workers.push_back(std::make_unique<RelayWorker>(i, options, control, target, keys));
        break;
      case Workload::kAccept:
      case Workload::kLogin:
        workers.push_back(std::make_unique<LoopWorker>(i, options, control, target, keys));
        break;
      case Workload::kRedisFanout:
        workers.push_back(std::make_unique<RedisWorker>(i, options, control, target, keys));
        break;
      case Workload::kSign:
        workers.push_back(std::make_unique<SignWorker>(i, options, control, target, *signer));
        break;
    }
  }
  std::vector<std::unique_ptr<Worker>> stormWorkers;
  for (int i = 0; storm && i < options.stormThreads; ++i) {
    stormWorkers.push_back(std::make_unique<LoopWorker>(i, stormOptions, control, target,
                                                        stormKeys, options.threads + i));
  }
  std::vector<std::thread> threads;
  for (auto& worker : workers) threads.emplace_back([&worker] { worker->Run(); });
  for (auto& worker : stormWorkers) threads.emplace_back([&worker] { worker->Run(); });

  Waiter waiter(options, control);
  const std::int64_t expectedReady = ExpectedReady(options);
  const double setupSeconds = options.setupTimeoutSeconds > 0
                                  ? options.setupTimeoutSeconds
                                  : 30 + 0.02 * static_cast<double>(expectedReady);
  const bool setUp = waiter.WaitUntil(After(setupSeconds), [&](const CounterTotals& t) {
    return t.ready >= expectedReady || t.failed > 0;
  });
  const std::int64_t readyAfterSetup = control.Totals().ready;
  const long rssReady = watch ? watch->RssKib().value_or(-1) : -1;

  double measuredSeconds = 0;
  std::optional<double> cpuCores;
  bool drained = true;
  // With --start-at the sessions stay quiet until the warm-up before it, so that every
  // generator's traffic starts together and no set-up runs beside another's traffic. Set up
  // after the warm-up should have begun, the figures would cover another window.
  const double warmupStart = options.startAt - options.warmupSeconds;
  const double lateBy = options.startAt > 0 ? SecondsSince1970() - warmupStart : 0;
  const bool late = setUp && lateBy > 0;
  if (setUp && !late && control.Totals().failed == 0) {
    if (options.startAt > 0) {
      waiter.WaitUntil(After(-lateBy), [](const CounterTotals&) { return false; });
    }
    control.SetPhase(Phase::kWarmup);
    waiter.WaitUntil(After(options.startAt > 0 ? options.startAt - SecondsSince1970()
                                               : options.warmupSeconds),
                     [](const CounterTotals&) { return false; });

    const std::optional<double> cpuStart = watch ? watch->CpuSeconds() : std::nullopt;
    const Clock::time_point start = Clock::now();
    control.SetPhase(Phase::kMeasure);
    waiter.WaitUntil(After(options.durationSeconds), [](const CounterTotals&) { return false; });
    control.SetPhase(Phase::kDrain);
    const Clock::time_point end = Clock::now();
    const std::optional<double> cpuEnd = watch ? watch->CpuSeconds() : std::nullopt;
    measuredSeconds = std::chrono::duration<double>(end - start).count();
    if (cpuStart && cpuEnd) cpuCores = (*cpuEnd - *cpuStart) / measuredSeconds;

    const std::int64_t receivers = ReceiversPerMessage(options);
    drained = waiter.WaitUntil(After(options.drainTimeoutSeconds),
                               [&](const CounterTotals& t) { return Drained(t, receivers); });
  }
  control.SetPhase(Phase::kStop);
  for (std::thread& thread : threads) thread.join();

  LatencyHistogram histogram;
  for (const auto& worker : workers) histogram.Merge(worker->Histogram());
  LatencyHistogram stormHistogram;
  for (const auto& worker : stormWorkers) stormHistogram.Merge(worker->Histogram());
  LatencyHistogram sendLateness;
  for (const auto& worker : workers) sendLateness.Merge(worker->SendLateness());
  const CounterTotals totals = control.Totals();
  const std::int64_t expected = totals.measuredSent * ReceiversPerMessage(options);
  const std::int64_t lost = std::max<std::int64_t>(0, expected - totals.measuredDelivered);
  const std::int64_t notReady = setUp ? 0 : expectedReady - readyAfterSetup;

  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> json(buffer);
  const auto rate = [&](std::int64_t count) {
    return measuredSeconds > 0 ? static_cast<double>(count) / measuredSeconds : 0.0;
  };
  const auto ms = [](std::int64_t ns) { return static_cast<double>(ns) / 1e6; };
  json.StartObject();
  json.Key("workload"); json.String(options.workloadName.c_str());
  json.Key("target"); json.String((options.host + ":" + std::to_string(options.port)).c_str());
  json.Key("clients"); json.Int(options.clients);
  json.Key("senders"); json.Int(ReceiversPerMessage(options) > 0 ? options.senders : 0);
  json.Key("size"); json.Int(options.size);
  json.Key("encrypt"); json.Bool(options.encrypt && options.workload != Workload::kRedisFanout);
  json.Key("mode"); json.String(options.rate > 0 ? "open" : "closed");
  if (options.rate > 0) {
    json.Key("rate"); json.Double(options.rate);
  } else {
    json.Key("window"); json.Int(options.window);
  }
  json.Key("threads"); json.Int(options.threads);
  json.Key("layout");
  json.String(options.layout == Layout::kGrouped ? "grouped" : "interleaved");
  json.Key("busy_poll"); json.Bool(options.busyPoll);
  json.Key("duration_s"); json.Double(measuredSeconds);
  json.Key("messages_per_s"); json.Double(rate(totals.measuredSent));
  json.Key("deliveries_per_s"); json.Double(rate(totals.windowDelivered));
  json.Key("measured_messages"); json.Int64(totals.measuredSent);
  json.Key("expected_deliveries"); json.Int64(expected);
  json.Key("lost_deliveries"); json.Int64(lost);
  json.Key("connections_per_s");
  json.Double(options.workload == Workload::kAccept ? rate(totals.measuredCompleted) : 0.0);
  // Only login loops and signers complete anything, so the count is theirs.
  json.Key("logins_per_s");
  json.Double(options.workload == Workload::kLogin || storm ? rate(totals.measuredCompleted)
                                                            : 0.0);
  json.Key("signs_per_s");
  json.Double(options.workload == Workload::kSign ? rate(totals.measuredCompleted) : 0.0);
  if (storm) {
    json.Key("storm_clients"); json.Int(options.stormClients);
    json.Key("storm_login_ms");
    json.StartObject();
    json.Key("count"); json.Int64(stormHistogram.Count());
    json.Key("p50"); json.Double(ms(stormHistogram.Percentile(0.50)));
    json.Key("p99"); json.Double(ms(stormHistogram.Percentile(0.99)));
    json.EndObject();
  }
  json.Key("latency_ms");
  json.StartObject();
  json.Key("count"); json.Int64(histogram.Count());
  json.Key("p50"); json.Double(ms(histogram.Percentile(0.50)));
  json.Key("p90"); json.Double(ms(histogram.Percentile(0.90)));
  json.Key("p99"); json.Double(ms(histogram.Percentile(0.99)));
  json.Key("p999"); json.Double(ms(histogram.Percentile(0.999)));
  json.Key("max"); json.Double(ms(histogram.Max()));
  json.EndObject();
  if (options.rate > 0) {
    // Part of latency_ms: a generator short of cores sends late, and this says how much.
    json.Key("send_late_ms");
    json.StartObject();
    json.Key("count"); json.Int64(sendLateness.Count());
    json.Key("p50"); json.Double(ms(sendLateness.Percentile(0.50)));
    json.Key("p99"); json.Double(ms(sendLateness.Percentile(0.99)));
    json.Key("max"); json.Double(ms(sendLateness.Max()));
    json.EndObject();
  }
  json.Key("failed_clients"); json.Int64(totals.failed + notReady);
  if (cpuCores) {
    json.Key("cpu_cores"); json.Double(*cpuCores);
  }
  if (rssBefore >= 0 && rssReady >= 0) {
    json.Key("rss_kib"); json.Int64(rssReady);
    if (readyAfterSetup > 0) {
      json.Key("rss_per_session_kib");
      json.Double(static_cast<double>(rssReady - rssBefore) / static_cast<double>(readyAfterSetup));
    }
  }
  json.Key("drained"); json.Bool(drained);
  json.EndObject();

  for (const std::string& failure : control.Failures()) {
    std::fprintf(stderr, "vlm-bench: %s\n", failure.c_str());
  }
  if (late) {
    std::fprintf(stderr, "vlm-bench: the sessions were ready %.1f s after the warm-up before "
                 "--start-at should have begun\n", lateBy);
  }
  if (!setUp) {
    std::fprintf(stderr, "vlm-bench: only %lld of %lld sessions were ready within %.0f s\n",
                 static_cast<long long>(readyAfterSetup), static_cast<long long>(expectedReady),
                 setupSeconds);
  }
  BenchResult result;
  result.json = buffer.GetString();
  result.failed = totals.failed + notReady > 0 || lost > 0 || !drained || late;
  return result;
}

}  // namespace vlm::bench
