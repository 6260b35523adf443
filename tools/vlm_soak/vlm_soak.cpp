// vlm-soak: many clients of mixed traffic against a running server for a set time, then one
// line saying whether anything was lost, reordered or left behind.
//
// Every reading client sends state updates at a fixed rate, public and private JSON messages
// and field changes, and reconnects (as a new user) every few seconds. Every update and message
// carries its sender's sequence number, so each reader can tell a gap (lost) or a step back
// (reordered) in what one sender sent it. A few clients stop reading after their login; the
// server must cut them off without the others noticing. Watching the server by its pid, the
// tool also checks that its resident size stays flat after the warm-up and that its open
// descriptors return to where they were once every client has gone.
#include <dirent.h>
#include <sys/socket.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/client.hpp"
#include "protocol/commands.hpp"

namespace vlm::soak {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Options {
  std::uint16_t port = 0;
  int clients = 200;
  int seconds = 600;
  int stalled = 3;
  double stateHz = 20;
  int warmup = 0;  // 0: a fifth of the run, at most 120 s
  int pid = 0;
  int reconnectMin = 3;
  int reconnectMax = 8;
};

struct Totals {
  std::atomic<long long> stateSent{0}, stateReceived{0};
  std::atomic<long long> publicSent{0}, privateSent{0}, jsonReceived{0};
  std::atomic<long long> fieldChanges{0}, sessions{0};
  std::atomic<long long> lost{0}, reordered{0};
  std::atomic<long long> errors{0};
  std::atomic<int> stalledCutOff{0};
  std::atomic<long long> lastCutOffMs{0};  // since the start of the run
  std::mutex firstErrorMutex;
  std::string firstError;

  void Error(const std::string& what) {
    ++errors;
    std::lock_guard<std::mutex> lock(firstErrorMutex);
    if (firstError.empty()) firstError = what;
  }
};

// The last sequence number seen per sender, for one kind of traffic on one connection.
class SequenceCheck {
 public:
  void Saw(std::int32_t sender, std::uint32_t seq, Totals& totals) {
    const auto it = last_.find(sender);
    if (it != last_.end()) {
      if (seq <= it->second) {
        ++totals.reordered;
      } else if (seq != it->second + 1) {
        totals.lost += seq - it->second - 1;
      }
    }
    last_[sender] = seq;
  }

 private:
  std::map<std::int32_t, std::uint32_t> last_;
};

// Public messages carry some bulk, so a client that stops reading fills the server's queue
// for it within seconds rather than minutes.
const std::string kPadding(1000, 'p');

class SoakClient {
 public:
  SoakClient(const Options& options, const client::ClientKey& key, Totals& totals, int index,
             bool stalls, Clock::time_point start, Clock::time_point end)
      : options_(options),
        key_(key),
        totals_(totals),
        index_(index),
        stalls_(stalls),
        start_(start),
        end_(end),
        random_(static_cast<unsigned>(index) * 7919u + 1u) {}

  void Run() {
    try {
      while (Clock::now() < end_) {
        if (!OneSession()) return;
      }
    } catch (const std::exception& error) {
      totals_.Error("client " + std::to_string(index_) + ": " + error.what());
    }
  }

 private:
  Clock::time_point StalledLeave() const {
    return end_ - std::min<Clock::duration>(seconds(8), (end_ - start_) / 4);
  }

  // False when the client has finished (a stalled client once it is cut off).
  bool OneSession() {
    client::Connection connection;
    connection.Connect("127.0.0.1", options_.port, seconds(10));
    connection.SetSendRateLimit(0);
    if (stalls_) {
      // A small window, so the server's queue for it fills soon.
      const int size = 4096;
      ::setsockopt(connection.NativeHandle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    client::LoginOptions loginOptions;
    // A server busy relaying for hundreds of clients may answer a login late; late is not lost.
    loginOptions.timeout = seconds(30);
    const client::LoginResult login = client::LogIn(connection, key_, loginOptions);
    ++totals_.sessions;
    ownId_ = login.userId;
    known_.clear();
    SequenceCheck states, publics, privates;
    for (const protocol::Command& command : login.pending)
      Handle(command, states, publics, privates);
    connection.Send(client::Join(client::FieldList().Name("soak" + std::to_string(index_))));

    const Clock::time_point sessionEnd = std::min(
        end_,
        Clock::now() + milliseconds(std::uniform_int_distribution<int>(
                           options_.reconnectMin * 1000, options_.reconnectMax * 1000)(random_)));
    const auto statePeriod = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / options_.stateHz));
    Clock::time_point nextState = Clock::now();
    Clock::time_point nextJson = Clock::now() + milliseconds(250);
    Clock::time_point nextField = Clock::now() + seconds(1);
    std::uint32_t stateSeq = 0, publicSeq = 0, privateSeq = 0;
    int tick = 0;

    while (stalls_ || Clock::now() < sessionEnd) {
      // A stalled client still connected near the end leaves before the last memory samples:
      // the queue the server holds for it is bounded and freed with it, not a leak.
      if (stalls_ && Clock::now() >= StalledLeave()) return false;
      const Clock::time_point now = Clock::now();
      try {
        if (now >= nextState) {
          ++stateSeq;
          client::UserState state;
          state.a = static_cast<std::int16_t>(stateSeq >> 16);
          state.b = static_cast<std::int16_t>(stateSeq & 0xFFFF);
          state.c = static_cast<std::int16_t>(index_);
          connection.Send(client::UserStateUpdate(state));
          ++totals_.stateSent;
          nextState += statePeriod;
          if (nextState < now) nextState = now + statePeriod;
        }
        if (!stalls_ && now >= nextJson) {
          nextJson = now + milliseconds(500);
          if (++tick % 2 == 0 && !known_.empty()) {
            // Private messages go to one user, so their numbers count for that user alone:
            // one sequence for the one peer this session writes to.
            if (peer_ == 0 || known_.find(peer_) == known_.end()) {
              peer_ = *std::next(known_.begin(), static_cast<long>(random_() % known_.size()));
              privateSeq = 0;
            }
            connection.Send(
                client::JsonMessage("{\"private\":[" + std::to_string(peer_) +
                                    "],\"k\":\"q\",\"seq\":" + std::to_string(++privateSeq) + "}"));
            ++totals_.privateSent;
          } else {
            connection.Send(
                client::JsonMessage("{\"k\":\"p\",\"seq\":" + std::to_string(++publicSeq) +
                                    ",\"pad\":\"" + kPadding + "\"}"));
            ++totals_.publicSent;
          }
        }
        if (!stalls_ && now >= nextField) {
          nextField = now + seconds(2);
          connection.Send(client::UpdateUserField(protocol::kFieldUserText,
                                                  "state " + std::to_string(stateSeq)));
          ++totals_.fieldChanges;
        }
      } catch (const client::ConnectionClosed&) {
        if (stalls_) {
          ++totals_.stalledCutOff;
          totals_.lastCutOffMs =
              std::chrono::duration_cast<milliseconds>(Clock::now() - start_).count();
          return false;
        }
        throw;
      }
      if (stalls_) {
        std::this_thread::sleep_until(nextState);
        continue;
      }
      const Clock::time_point wake = std::min({nextState, nextJson, nextField, sessionEnd});
      auto wait = std::chrono::duration_cast<milliseconds>(wake - Clock::now());
      if (wait.count() < 0) wait = milliseconds(0);
      // Everything already buffered first, then wait for more until the next send is due.
      while (std::optional<protocol::Command> command = connection.Receive(wait)) {
        Handle(*command, states, publics, privates);
        wait = milliseconds(0);
      }
    }
    connection.Close(seconds(5));
    peer_ = 0;
    return true;
  }

  void Handle(const protocol::Command& command, SequenceCheck& states, SequenceCheck& publics,
              SequenceCheck& privates) {
    switch (command.header()) {
      case protocol::kUserStateNotice: {
        const client::UserStateNoticePayload notice = client::ParseUserStateNotice(command);
        ++totals_.stateReceived;
        const std::uint32_t seq =
            (static_cast<std::uint32_t>(static_cast<std::uint16_t>(notice.state.a)) << 16) |
            static_cast<std::uint16_t>(notice.state.b);
        states.Saw(notice.userId, seq, totals_);
        break;
      }
      case protocol::kJsonMessageDelivery: {
        const client::JsonDelivery delivery = client::ParseJsonMessageDelivery(command);
        ++totals_.jsonReceived;
        const client::JsonValue message = client::ParseJson(delivery.text);
        const client::JsonValue* kind = message.Find("k");
        const client::JsonValue* seq = message.Find("seq");
        if (kind == nullptr || seq == nullptr) {
          totals_.Error("a delivery that no soak client sent: " + delivery.text);
          break;
        }
        const auto n = static_cast<std::uint32_t>(std::stoul(seq->Text()));
        (kind->Text() == "p" ? publics : privates).Saw(delivery.senderId, n, totals_);
        break;
      }
      case protocol::kUserRevision: {
        const client::UserRevisionPayload revision = client::ParseUserRevision(command);
        if (revision.userId != ownId_) known_.insert(revision.userId);
        break;
      }
      default:
        break;
    }
  }

  const Options& options_;
  const client::ClientKey& key_;
  Totals& totals_;
  int index_;
  bool stalls_;
  Clock::time_point start_;
  Clock::time_point end_;
  std::mt19937 random_;
  std::int32_t ownId_ = 0;
  std::int32_t peer_ = 0;
  std::set<std::int32_t> known_;
};

long ResidentKb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The median of samples[from, to): one sample of RSS swings by a few per cent with what the
// allocator happens to hold at that second, which a leak check must not read as growth.
long MedianKb(const std::vector<long>& samples, std::size_t from, std::size_t to) {
  std::vector<long> window(samples.begin() + static_cast<std::ptrdiff_t>(from),
                           samples.begin() + static_cast<std::ptrdiff_t>(to));
  if (window.empty()) return -1;
  const auto middle = window.begin() + static_cast<std::ptrdiff_t>(window.size() / 2);
  std::nth_element(window.begin(), middle, window.end());
  return *middle;
}

int OpenDescriptors(int pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace

}  // namespace vlm::soak

int main(int argc, char** argv) {
  using namespace vlm::soak;
  Options options;
  CLI::App app{"vlm-soak: mixed traffic from many clients; checks delivery, memory, descriptors"};
  app.add_option("--port", options.port, "the server's port on 127.0.0.1")->required();
  app.add_option("--pid", options.pid, "the server's process id, for its memory and descriptors")
      ->required();
  app.add_option("--clients", options.clients, "reading clients")->capture_default_str();
  app.add_option("--seconds", options.seconds, "length of the run")->capture_default_str();
  app.add_option("--stalled", options.stalled, "clients that stop reading after their login")
      ->capture_default_str();
  app.add_option("--state-hz", options.stateHz, "state updates per second per client")
      ->capture_default_str();
  app.add_option("--warmup", options.warmup,
                 "seconds before the memory baseline (0: a fifth of the run, at most 120)");
  app.add_option("--reconnect-min", options.reconnectMin)->capture_default_str();
  app.add_option("--reconnect-max", options.reconnectMax)->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  if (options.warmup <= 0) options.warmup = std::min(120, std::max(1, options.seconds / 5));

  const int baseFds = OpenDescriptors(options.pid);
  const vlm::client::ClientKey key = vlm::client::ClientKey::Generate(2048);
  Totals totals;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + seconds(options.seconds);

  std::vector<std::unique_ptr<SoakClient>> clients;
  std::vector<std::thread> threads;
  for (int i = 0; i < options.clients + options.stalled; ++i) {
    clients.push_back(
        std::make_unique<SoakClient>(options, key, totals, i, i >= options.clients, start, end));
  }
  for (auto& c : clients) {
    threads.emplace_back([&c] { c->Run(); });
    // Spread the logins: each costs the server a signature.
    std::this_thread::sleep_for(milliseconds(5));
  }

  // Memory: the baseline is taken once the warm-up is over and every stalled client has been
  // cut off (its queue, up to the server's bound, is part of warming up), but no later than
  // half the run.
  std::vector<long> samples;
  std::optional<std::size_t> baseIndex;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(seconds(1));
    samples.push_back(ResidentKb(options.pid));
    const auto elapsed = std::chrono::duration_cast<seconds>(Clock::now() - start).count();
    if (!baseIndex && ((elapsed >= options.warmup && totals.stalledCutOff == options.stalled) ||
                       elapsed >= options.seconds / 2)) {
      baseIndex = samples.size() - 1;
    }
  }
  // Five samples at the baseline against the last five (fewer in a short run, never overlapping;
  // when nothing follows the baseline, its own sample is the end).
  constexpr std::size_t kWindow = 5;
  const std::size_t count = samples.size();
  const std::size_t baseFrom = baseIndex ? *baseIndex : count;
  const std::size_t endFrom =
      baseFrom + 1 < count ? std::max(baseFrom + 1, count - std::min(count, kWindow)) : count - 1;
  const long rssEnd = count == 0 ? -1 : MedianKb(samples, endFrom, count);
  for (auto& t : threads) t.join();

  // Once every client has gone, the server's descriptors come back to where they started.
  int fds = OpenDescriptors(options.pid);
  for (int i = 0; i < 150 && fds != baseFds; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    fds = OpenDescriptors(options.pid);
  }

  const std::size_t baseTo = std::max(baseFrom + 1, std::min(baseFrom + kWindow, endFrom));
  const long rssBase = baseIndex ? MedianKb(samples, baseFrom, baseTo) : -1;
  const double growth =
      rssBase > 0 ? 100.0 * static_cast<double>(rssEnd - rssBase) / static_cast<double>(rssBase)
                  : 0.0;
  const bool alive = ResidentKb(options.pid) > 0;
  const bool ok = alive && totals.lost == 0 && totals.reordered == 0 && totals.errors == 0 &&
                  rssBase > 0 && rssEnd > 0 && growth < 5.0 && fds == baseFds;
  const std::string lastCutOff =
      totals.stalledCutOff > 0
          ? " (the last after " + std::to_string(totals.lastCutOffMs.load() / 1000) + " s)"
          : std::string();
  char line[1024];
  std::snprintf(
      line, sizeof line,
      "soak %s: %d clients + %d stalled, %d s: %lld sessions, state %lld sent / %lld "
      "delivered, json %lld public + %lld private sent / %lld delivered, %lld field "
      "changes; lost %lld, reordered %lld, errors %lld; stalled cut off %d/%d%s; RSS %.1f MB "
      "after %zu s warm-up -> %.1f MB (%+.2f%%); descriptors %d -> %d",
      ok ? "PASS" : "FAIL", options.clients, options.stalled, options.seconds,
      totals.sessions.load(), totals.stateSent.load(), totals.stateReceived.load(),
      totals.publicSent.load(), totals.privateSent.load(), totals.jsonReceived.load(),
      totals.fieldChanges.load(), totals.lost.load(), totals.reordered.load(), totals.errors.load(),
      totals.stalledCutOff.load(), options.stalled, lastCutOff.c_str(),
      static_cast<double>(rssBase) / 1024.0, baseIndex ? *baseIndex + 1 : 0,
      static_cast<double>(rssEnd) / 1024.0, growth, baseFds, fds);
  std::cout << line << std::endl;
  if (!totals.firstError.empty()) std::cout << "first error: " << totals.firstError << std::endl;
  return ok ? 0 : 1;
}
