#pragma once
// What one vlm-bench run does, as the command line gave it.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "tools/vlm_bench/setup_order.hpp"

namespace vlm::bench {

enum class Workload { kFanout, kState, kAccept, kLogin, kRedisFanout, kIdle, kSign };

struct BenchOptions {
  Workload workload = Workload::kFanout;
  std::string workloadName = "fanout";
  std::string host = "127.0.0.1";
  std::uint16_t port = 39390;
  // Sessions (fanout, state, idle, redis-fanout) or concurrent loops (accept, login).
  int clients = 100;
  int senders = 10;
  // Bytes of each JsonMessage text (and Redis payload).
  int size = 64;
  // Closed loop: messages in flight per sender. Open loop when rate > 0.
  int window = 16;
  // Messages per second per sender; 0 is closed loop.
  double rate = 0;
  bool encrypt = true;
  double warmupSeconds = 2;
  // Seconds since 1970 at which the measured window starts, so that several generators measure
  // the same window; the sessions wait quietly from their set-up until warmupSeconds before
  // it. 0: the warm-up follows the set-up.
  double startAt = 0;
  double durationSeconds = 10;
  double drainTimeoutSeconds = 10;
  double setupTimeoutSeconds = 0;  // 0: scaled with the number of sessions
  int threads = 4;
  // Login loops (the whole login, over and over) beside the relay sessions, on threads of
  // their own; 0 for none.
  int stormClients = 0;
  int stormThreads = 1;
  // Logins set up at once per thread, so that the server's accept backlog never overflows.
  int loginsInFlight = 16;
  // The order the relay and Redis sessions are admitted in, as the server's fan-out sees the
  // generator's threads.
  Layout layout = Layout::kInterleaved;
  // The generator's threads poll without sleeping, so that no server write pays for waking
  // its receiver, as none does when the receivers are other machines.
  bool busyPoll = false;
  unsigned keyBits = 1024;
  pid_t watchPid = 0;
  std::string channel = "vlm-bench";
  bool progress = true;
};

}  // namespace vlm::bench
