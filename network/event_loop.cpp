#include "network/event_loop.hpp"

#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "logging/logger.hpp"
#include "network/output_flush.hpp"

namespace vlm::network {
namespace {

using Clock = OutputFlush::Clock;

// Asks the logger to write what the rounds logged, once per kEvery at most: the lines then
// reach their files soon after the frames of their round, and a busy loop does not wake the
// logger's thread, which may share its core, once a round. A line waits for the next round
// that asks, or for the logger's own period when the loop has fallen idle meanwhile; a timer
// of the loop's own would cost a wake-up of the loop as well.
class LogFlush {
 public:
  static constexpr std::chrono::milliseconds kEvery{10};

  void EndRound(Clock::time_point now) {
    if (now - last_ < kEvery) return;
    last_ = now;
    logging::Logger::Instance().FlushSoon();
  }

 private:
  Clock::time_point last_{};
};

}  // namespace

void RunEventLoop(boost::asio::io_context& io, const RoundObserver& observer) {
  OutputFlush& flush = boost::asio::use_service<OutputFlush>(io);
  flush.BindLoopThread();
  LogFlush logFlush;
  // Only Stop ends the loop, not a moment without work.
  auto work = boost::asio::make_work_guard(io);
  Clock::time_point previous{};
  while (!io.stopped()) {
    const bool due = flush.Due();
    // A loop that waits for its core paces its rounds a hold apart: what arrives meanwhile
    // waits in the kernel and is handled in one round. A loop that keeps up has no hold.
    const std::chrono::microseconds hold = flush.Hold();
    if (hold != HoldLength::kNone && flush.Paces() && !due) {
      std::this_thread::sleep_until(previous + hold);
    }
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
    const Clock::time_point end = Clock::now();
    logFlush.EndRound(end);
    if (ran > 0 && observer) observer(end - start);
  }
}

}  // namespace vlm::network
