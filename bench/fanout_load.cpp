// Fan-out load: one client sends commands, the server relays each to every session with
// SendAll, and N loopback clients (the sender among them) count what arrives.
//   throughput: bursts of kBurst commands, the next burst once the last one has reached every
//               client; deliveries per second and per-delivery latency (sent to arrived).
//   fan-out:    one command at a time; how long it takes to reach all N clients.
// Every figure is the median over kRepetitions runs.
//
//   fanout_load [N ...]          default: 10 100 1000
//
// Bounded: about kDeliveriesPerRun deliveries per throughput run, at most kFanoutRounds
// single commands per fan-out run, and a round that takes longer than kRoundTimeout ends the
// program with an error.
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "config/config.hpp"
#include "network/server.hpp"
#include "protocol/commands.hpp"
#include "protocol/encoding.hpp"
#include "protocol/frame_codec.hpp"

namespace vlm::bench {

namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;

constexpr int kBurst = 100;
constexpr std::int64_t kDeliveriesPerRun = 2'000'000;
constexpr int kFanoutRounds = 1000;
constexpr std::int64_t kFanoutDeliveries = 200'000;
constexpr int kRepetitions = 5;
constexpr int kClientThreads = 2;
// Applies to the admission of all clients together and then to each round separately.
constexpr auto kRoundTimeout = std::chrono::seconds(10);

// Commands are stamped and received in one process on this one steady clock, so the two times can
// be subtracted directly.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Counts every delivery of the whole run; the sender waits on it between bursts.
struct Progress {
  std::atomic<std::int64_t> delivered{0};
  std::atomic<int> accepted{0};
  std::mutex mutex;
  std::condition_variable changed;
  // A running total like delivered, not a count for the current round.
  std::atomic<std::int64_t> target{0};

  void Add(std::int64_t n) {
    // fetch_add returns the old value, so n is added again: 990 before and 10 new give 1000, which
    // meets a target of 1000.
    const std::int64_t now = delivered.fetch_add(n) + n;
    if (now >= target.load()) {
      // Without the lock, this notification could fall between the sender's check of the condition
      // and its going to sleep. It would be lost, and the round would run into its timeout.
      std::lock_guard<std::mutex> lock(mutex);
      changed.notify_all();
    }
  }
};

// One loopback client: reads frames, unescapes them in place, records relay latencies.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(boost::asio::io_context& io, Progress& progress, std::size_t expected)
      : socket_(io), progress_(progress) {
    // Room for every expected delivery, so no reallocation disturbs the measurement.
    latenciesNs_.reserve(expected);
  }

  tcp::socket& Socket() { return socket_; }
  // Filled by the client threads without a lock, so read it only after those threads are joined.
  std::vector<std::int64_t>& Latencies() { return latenciesNs_; }

  void Read() {
    // The next read starts only after Consume returns, so one handler at a time touches this
    // client's buffer and parse state, although two threads run the io_context. The captured
    // pointer keeps the client alive while a read is pending.
    socket_.async_read_some(boost::asio::buffer(buffer_),
                            [self = shared_from_this()](const boost::system::error_code& error,
                                                        std::size_t n) {
                              // An error, a closed connection included, ends the chain of reads
                              // and lets go of the client.
                              if (error) return;
                              self->Consume(n);
                              self->Read();
                            });
  }

 private:
  void Consume(std::size_t n) {
    // One time stands for the whole read, so frames that arrive together share it.
    const std::int64_t arrival = NowNs();
    std::int64_t relayed = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // A frame may be split across reads, so its bytes, length and escape flag live in members
      // and carry over to the next call.
      const char c = buffer_[i];
      if (c == protocol::kDelimiter) {
        relayed += EndFrame(arrival) ? 1 : 0;
        length_ = 0;
        escaped_ = false;
      } else if (c == protocol::kEscape) {
        // The escape byte itself is not stored; the byte after it is, with 0x20 flipped, so 0x5D
        // becomes 0x7D.
        escaped_ = true;
      } else {
        // Bytes past the 32nd are dropped. A longer frame ends with length 32 and so fails the
        // length test in EndFrame.
        if (length_ < frame_.size()) frame_[length_++] = escaped_ ? static_cast<char>(c ^ 0x20) : c;
        escaped_ = false;
      }
    }
    // Added once per read rather than per frame, which keeps the client threads off the shared
    // counter. The latencies are already recorded by then.
    if (relayed > 0) progress_.Add(relayed);
  }

  // True for a relayed command; ConnectionAccepted only counts the client as admitted.
  bool EndFrame(std::int64_t arrival) {
    // Nothing was collected before this delimiter, so frame_[0] would be a leftover byte.
    if (length_ == 0) return false;
    const auto code = static_cast<std::uint8_t>(frame_[0]);
    if (code == protocol::kConnectionAccepted) {
      progress_.accepted.fetch_add(1);
      return false;
    }
    // 13 bytes are the code, 4 for the serial number and 8 for the send time, as Burst builds
    // them.
    if (code != protocol::kJsonMessageDelivery || length_ != 13) return false;
    std::uint64_t sent = 0;
    // Puts the time together from its highest byte down, matching Burst, which writes the high
    // half first.
    for (std::size_t i = 5; i < 13; ++i) sent = (sent << 8) | static_cast<std::uint8_t>(frame_[i]);
    latenciesNs_.push_back(arrival - static_cast<std::int64_t>(sent));
    return true;
  }

  tcp::socket socket_;
  Progress& progress_;
  std::array<char, 65536> buffer_{};
  std::array<char, 32> frame_{};
  std::size_t length_ = 0;
  bool escaped_ = false;
  std::vector<std::int64_t> latenciesNs_;
};

struct RunResult {
  double deliveriesPerSecond;
  double p50Us;  // per delivery, or per round in fan-out runs
  double p90Us;
  double p99Us;
};

double Percentile(std::vector<std::int64_t>& values, double p) {
  if (values.empty()) return 0;
  // Rounds down to an index: for 1000 values, 0.99 * 999 = 989.01 picks values[989].
  const auto k = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  // Only places the k-th value, which is cheaper than a full sort. It reorders the caller's
  // vector, which does not matter to the next percentile taken from it.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  // Nanoseconds to microseconds.
  return static_cast<double>(values[k]) / 1000.0;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // Sorts its own copy. Five runs give index 2, the middle one; an even count would give the upper
  // of the two middle values. The input must not be empty.
  return values[values.size() / 2];
}

std::string Burst(int round, int burst) {
  std::string bytes;
  for (int i = 0; i < burst; ++i) {
    // Each command is stamped as it is built, so its latency includes building the rest of the
    // burst and the write.
    const auto sent = static_cast<std::uint64_t>(NowNs());
    std::string payload(1, static_cast<char>(protocol::kJsonMessage));
    // Numbers run on across rounds: round 3 with bursts of 100 starts at 300.
    payload += protocol::Serialize(static_cast<std::int32_t>(round * burst + i));
    payload += protocol::Serialize(static_cast<std::uint32_t>(sent >> 32),
                                   static_cast<std::uint32_t>(sent & 0xFFFFFFFFu));
    bytes += protocol::EscapeFrame(payload);
  }
  return bytes;
}

// Throughput with bursts of `burst` commands; fan-out time per round when burst is 1.
RunResult RunOnce(int sessions, int burst, int rounds) {
  // Port 0 lets the system choose a free port, which server.Port() then gives to the clients.
  std::istringstream json(
      "{\"port\": 0, \"capacity\": 1000000, \"receive_limit_1\": 2147483647, "
      "\"receive_limit_2\": 2147483647}");
  network::Server server(config::Config::Parse(json), logging::SystemSeconds,
                         boost::asio::ip::address_v4::loopback());
  network::Server* relay = &server;
  auto handler = std::make_shared<protocol::CommandHandler>([relay](protocol::Command command) {
    if (command.header() == protocol::kLogout) return;
    // The body goes out unchanged under the delivery code, so the sender's timestamp reaches each
    // client.
    relay->SendAll(protocol::Command(protocol::kJsonMessageDelivery, command.body()));
  });
  std::thread serverThread([&] {
    ::pthread_setname_np(::pthread_self(), "server loop");
    server.Start(handler);
  });

  Progress progress;
  boost::asio::io_context io;
  std::vector<std::shared_ptr<Client>> clients;
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), server.Port());
  for (int i = 0; i < sessions; ++i) {
    clients.push_back(
        std::make_shared<Client>(io, progress, static_cast<std::size_t>(rounds) * burst));
    clients.back()->Socket().connect(endpoint);
    // Turns off Nagle's algorithm, so a lone command leaves at once instead of waiting to be
    // joined with later data.
    clients.back()->Socket().set_option(tcp::no_delay(true));
    clients.back()->Read();
  }
  // Keeps io.run() from returning when no operation is pending.
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> clientThreads;
  for (int i = 0; i < kClientThreads; ++i) {
    clientThreads.emplace_back([&io] {
      ::pthread_setname_np(::pthread_self(), "clients");
      io.run();
    });
  }

  const auto deadline = Clock::now() + kRoundTimeout;
  // A command sent before every session is admitted could miss some of them, and its round would
  // then never reach the target.
  while (progress.accepted.load() < sessions) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "only %d of %d sessions admitted\n", progress.accepted.load(), sessions);
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // The sender writes from this thread; its socket's reads run on the client threads.
  tcp::socket& sender = clients.front()->Socket();
  std::vector<std::int64_t> roundNs;
  roundNs.reserve(static_cast<std::size_t>(rounds));
  const auto start = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    const std::string bytes = Burst(round, burst);
    // With bursts of 100 and 10 sessions the target is 1000 in the first round and 2000 in the
    // second. Widening first keeps the product out of int.
    progress.target = std::int64_t{round + 1} * burst * sessions;
    const auto sent = Clock::now();
    boost::asio::write(sender, boost::asio::buffer(bytes));
    std::unique_lock<std::mutex> lock(progress.mutex);
    // The condition is tested before sleeping, so a round that finished before the lock was taken
    // passes at once.
    if (!progress.changed.wait_for(lock, kRoundTimeout,
                                   [&] { return progress.delivered.load() >= progress.target; })) {
      std::fprintf(stderr, "round %d: %lld of %lld deliveries\n", round,
                   static_cast<long long>(progress.delivered.load()),
                   static_cast<long long>(progress.target.load()));
      std::exit(1);
    }
    // Covers the write, the relay to the last client and the waking of this thread.
    roundNs.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // The server's thread ends first, so the handler's pointer to the server is no longer used. Then
  // the client threads are stopped and joined, which makes the latencies below free to read.
  server.Stop();
  serverThread.join();
  work.reset();
  io.stop();
  for (auto& t : clientThreads) t.join();

  std::vector<std::int64_t> all;
  if (burst == 1) {
    // With single commands the figure wanted is the time until the last client has it, so round
    // times replace the latencies per delivery.
    all = std::move(roundNs);
  } else {
    for (auto& c : clients) all.insert(all.end(), c->Latencies().begin(), c->Latencies().end());
  }
  RunResult result{};
  result.deliveriesPerSecond = static_cast<double>(progress.delivered.load()) / seconds;
  result.p50Us = Percentile(all, 0.50);
  result.p90Us = Percentile(all, 0.90);
  result.p99Us = Percentile(all, 0.99);
  return result;
}

// The server logs every accept under ./log; keep that out of wherever the tool is started.
void MoveToTemporaryDirectory() {
  std::string path = (std::filesystem::temp_directory_path() / "fanout_load.XXXXXX").string();
  // mkdtemp fills in the X's inside path itself. If it fails, the tool stays in the current
  // directory.
  if (::mkdtemp(path.data()) == nullptr) return;
  std::filesystem::current_path(path);
  // atexit takes a plain function, so the lambda cannot capture and needs a static. Being
  // constructed before the handler is registered, the string is destroyed only after the handler
  // has run.
  static const std::string kept = path;
  std::atexit([] {
    std::error_code ignored;
    // Leaves the directory before deleting it. Errors are ignored because the process is ending
    // anyway.
    std::filesystem::current_path("/", ignored);
    std::filesystem::remove_all(kept, ignored);
  });
}

void RaiseDescriptorLimit() {
  // Both ends of each connection are in this process, so 1000 sessions need at least 2000
  // descriptors, more than a common soft limit of 1024. Raising the soft limit up to the hard one
  // needs no privilege.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

}  // namespace vlm::bench

int main(int argc, char** argv) {
  using namespace vlm::bench;
  RaiseDescriptorLimit();
  MoveToTemporaryDirectory();
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {10, 100, 1000};

  std::printf("medians of %d runs; throughput in bursts of %d, fan-out one command at a time\n",
              kRepetitions, kBurst);
  std::printf("%8s | %14s %12s %12s %12s | %12s %12s %12s\n", "sessions", "deliveries/s",
              "p50 us", "p90 us", "p99 us", "fan-out p50", "p90", "p99");
  for (int sessions : counts) {
    // atoi turns text that is not a number into 0, which is skipped here along with negative
    // counts.
    if (sessions < 1) continue;
    // 100 sessions give 2,000,000 / (100 * 100) = 200 rounds. Very large counts still get one.
    const int rounds = static_cast<int>(
        std::max<std::int64_t>(1, kDeliveriesPerRun / (std::int64_t{sessions} * kBurst)));
    // 10 sessions would give 20,000 rounds and are held to 1000; 1000 sessions give 200; 10,000
    // would give 20 and are raised to 50.
    const int fanoutRounds = static_cast<int>(std::clamp<std::int64_t>(
        kFanoutDeliveries / sessions, 50, kFanoutRounds));
    std::vector<double> rate, p50, p90, p99, f50, f90, f99;
    for (int r = 0; r < kRepetitions; ++r) {
      // Each run builds its own server and clients, so no connection or counter carries over to
      // the next.
      const RunResult throughput = RunOnce(sessions, kBurst, rounds);
      rate.push_back(throughput.deliveriesPerSecond);
      p50.push_back(throughput.p50Us);
      p90.push_back(throughput.p90Us);
      p99.push_back(throughput.p99Us);
      const RunResult fanout = RunOnce(sessions, 1, fanoutRounds);
      f50.push_back(fanout.p50Us);
      f90.push_back(fanout.p90Us);
      f99.push_back(fanout.p99Us);
    }
    std::printf("%8d | %14.0f %12.1f %12.1f %12.1f | %12.1f %12.1f %12.1f\n", sessions,
                Median(rate), Median(p50), Median(p90), Median(p99), Median(f50), Median(f90),
                Median(f99));
    // Shows each row as soon as it is done, even when the output is a pipe or a file and therefore
    // buffered.
    std::fflush(stdout);
  }
  return 0;
}
