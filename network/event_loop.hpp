#pragma once
// The event loop of a server's sessions, run in rounds: every handler that is ready (at most
// kRoundHandlers), then the write step (OutputFlush::EndRound), then a wait for the next event,
// or, while a paced hold lasts, until the hold after the round's start. Invariant: output a
// round produced reaches its sockets before the loop waits, unless a hold keeps it; with no
// hold, a message that reaches an idle loop is written in the round that read it.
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
