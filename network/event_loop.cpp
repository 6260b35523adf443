#include "network/event_loop.hpp"

#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "network/output_flush.hpp"

namespace vlm::network {

void RunEventLoop(boost::asio::io_context& io, const RoundObserver& observer) {
  using Clock = OutputFlush::Clock;
  OutputFlush& flush = boost::asio::use_service<OutputFlush>(io);
  flush.BindLoopThread();
  // Only Stop ends the loop, not a moment without work.
  auto work = boost::asio::make_work_guard(io);
  Clock::time_point previous{};
  while (!io.stopped()) {
    const bool due = flush.Due();
    // A saturated loop's rounds begin a hold apart: what arrives meanwhile waits in the kernel
    // and is handled in one round. A loop that keeps up has no hold.
    const std::chrono::microseconds hold = flush.Hold();
    if (hold != HoldLength::kNone && !due) std::this_thread::sleep_until(previous + hold);
    // A round starts with a wait for its first handler, unless output that a failed write made
    // for others (a logout notice) is due. That handler runs untimed, as its start cannot be
    // told apart from the end of the wait.
    std::size_t ran = due ? 0 : io.run_one();
    const Clock::time_point start = Clock::now();
    previous = start;
    // poll_one also asks the kernel, without waiting, for what became ready meanwhile: the
    // round ends once nothing is.
    while (ran < kRoundHandlers && io.poll_one() != 0) ++ran;
    flush.EndRound(start);
    if (ran > 0 && observer) observer(Clock::now() - start);
  }
}

}  // namespace vlm::network
