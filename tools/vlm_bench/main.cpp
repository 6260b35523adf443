// vlm-bench: load generator for the game server (and the same fan-out against Redis pub/sub).
// Prints progress on stderr each second and one JSON line of figures on stdout; exits 1 when a
// client failed or a measured delivery was lost, 2 for a bad command line.
#include <cstdio>
#include <exception>
#include <map>

#include <CLI/CLI.hpp>

#include "tools/vlm_bench/bench_run.hpp"

int main(int argc, char** argv) {
  using vlm::bench::Workload;
  vlm::bench::BenchOptions options;
  CLI::App app{"Load generator for the game server and for Redis pub/sub"};
  const std::map<std::string, Workload> workloads{
      {"fanout", Workload::kFanout}, {"state", Workload::kState},
      {"accept", Workload::kAccept}, {"login", Workload::kLogin},
      {"redis-fanout", Workload::kRedisFanout}, {"idle", Workload::kIdle},
      {"sign", Workload::kSign}};
  app.add_option("workload", options.workloadName,
                 "fanout | state | accept | login | redis-fanout | idle | sign (the server's "
                 "RSA signing, timed on --threads threads; no server)")
      ->required()
      ->check(CLI::IsMember(workloads));
  app.add_option("--host", options.host, "server address (IPv4 name or number)")
      ->capture_default_str();
  app.add_option("--port", options.port, "server TCP port")->capture_default_str();
  app.add_option("-n,--clients", options.clients,
                 "sessions (fanout, state, idle, redis-fanout) or concurrent loops (accept, login)")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));
  app.add_option("-s,--senders", options.senders, "sessions that send (fanout, state, redis-fanout)")
      ->capture_default_str()
      ->check(CLI::Range(0, 100000));
  app.add_option("--size", options.size, "bytes of each JSON message (fanout, redis-fanout)")
      ->capture_default_str()
      ->check(CLI::Range(16, 60000));
  app.add_option("-w,--window", options.window, "closed loop: messages in flight per sender")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));
  app.add_option("-r,--rate", options.rate,
                 "open loop: messages per second per sender (state needs it; default 20 there)")
      ->check(CLI::Range(0.0, 1e6));
  bool plain = false;
  bool encrypt = false;
  auto* plainFlag = app.add_flag("--plain", plain, "no StartEncryption; every frame in clear");
  app.add_flag("--encrypt", encrypt, "RSA key exchange and AES-CFB both ways (the default)")
      ->excludes(plainFlag);
  app.add_option("-d,--duration", options.durationSeconds, "measured seconds")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 3600.0));
  app.add_option("--warmup", options.warmupSeconds, "seconds of traffic before measuring")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 600.0));
  app.add_option("--start-at", options.startAt,
                 "seconds since 1970 at which the measured window starts, --warmup after the "
                 "sessions' traffic starts (they wait quietly until then): generators of "
                 "several servers measure the same window; a set-up that ends later fails the "
                 "run")
      ->check(CLI::PositiveNumber);
  app.add_option("--drain-timeout", options.drainTimeoutSeconds,
                 "seconds to wait for the measured messages after the window")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 600.0));
  app.add_option("--setup-timeout", options.setupTimeoutSeconds,
                 "seconds for all sessions to log in (default 30 + 20 ms per session)")
      ->check(CLI::Range(1.0, 3600.0));
  app.add_option("-t,--threads", options.threads, "generator threads")
      ->capture_default_str()
      ->check(CLI::Range(1, 256));
  app.add_option("--storm", options.stormClients,
                 "login loops (the whole login, over and over) beside the sessions of fanout, "
                 "state or idle; their rate is logins_per_s")
      ->check(CLI::Range(0, 100000));
  app.add_option("--storm-threads", options.stormThreads, "generator threads of the --storm loops")
      ->capture_default_str()
      ->check(CLI::Range(1, 256));
  app.add_option("--logins-in-flight", options.loginsInFlight,
                 "logins under way at once per thread while setting up")
      ->capture_default_str()
      ->check(CLI::Range(1, 10000));
  const std::map<std::string, vlm::bench::Layout> layouts{
      {"interleaved", vlm::bench::Layout::kInterleaved}, {"grouped", vlm::bench::Layout::kGrouped}};
  app.add_option("--layout", options.layout,
                 "the order sessions are admitted in, as a fan-out meets the generator's "
                 "threads: interleaved (consecutive sessions on different threads, as "
                 "consecutive players are different machines) or grouped (each thread's "
                 "sessions together); default interleaved")
      ->transform(CLI::CheckedTransformer(layouts));
  app.add_flag("--busy-poll", options.busyPoll,
               "generator threads poll without sleeping: a server's writes do not pay for "
               "waking them (loopback charges the receiver's wake-up to the writer)");
  app.add_option("--key-bits", options.keyBits, "RSA key size of the bench clients")
      ->capture_default_str()
      ->check(CLI::Range(768u, 4096u));
  app.add_option("--watch-pid", options.watchPid,
                 "the server's process: CPU in cores while measuring, resident memory");
  app.add_option("--channel", options.channel, "Redis channel")->capture_default_str();
  bool quiet = false;
  app.add_flag("-q,--quiet", quiet, "no progress lines");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help is a ParseError too, with status 0.
    return app.exit(error) == 0 ? 0 : 2;
  }

  options.workload = workloads.at(options.workloadName);
  options.encrypt = !plain;
  options.progress = !quiet;
  if (options.workload == Workload::kState && options.rate <= 0) options.rate = 20;
  if (options.stormClients > 0 && options.workload != Workload::kFanout &&
      options.workload != Workload::kState && options.workload != Workload::kIdle) {
    std::fprintf(stderr, "vlm-bench: --storm goes with fanout, state or idle\n");
    return 2;
  }
  if (options.workload == Workload::kState && options.clients < 2) {
    std::fprintf(stderr, "vlm-bench: state needs at least 2 clients\n");
    return 2;
  }
  try {
    const vlm::bench::BenchResult result = vlm::bench::RunBench(options);
    std::printf("%s\n", result.json.c_str());
    std::fflush(stdout);
    return result.failed ? 1 : 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vlm-bench: %s\n", error.what());
    return 1;
  }
}
