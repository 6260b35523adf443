#pragma once
// The event loop of a server's sessions, run in rounds: every handler that is ready, then the
// write step (OutputFlush::EndRound) that gives each session with output one write, then a wait
// for the next event. Whatever a round produced reaches its sockets before the loop waits, so a
// message that reaches an idle loop is written in the round that read it, and the batching of
// a busy loop comes from the load: the more a round handles, the more each write carries.
#include <chrono>
#include <cstddef>
#include <functional>

#include <boost/asio/io_context.hpp>

namespace vlm::network {

// The most handlers one round runs before its write step: a loop that never runs dry still
// writes, and still reports its rounds.
inline constexpr std::size_t kRoundHandlers = 256;

// Told how long each round that ran a handler took, its write step included.
using RoundObserver = std::function<void(std::chrono::steady_clock::duration)>;

// Runs io's handlers on the calling thread, round after round, until io is stopped. The thread
// is the loop's from then on: sessions of io are touched on it only. A handler's exception
// leaves the loop, as it leaves io.run().
void RunEventLoop(boost::asio::io_context& io, const RoundObserver& observer = {});

}  // namespace vlm::network
