#pragma once
// The order in which the sessions of a run are admitted, one at a time, so that a server that
// keeps its sessions in arrival order walks them in a known pattern of the generator's
// threads. Session `tag` belongs to thread tag % threads; the layout says whose turn is next.
// Consecutive receivers of a fan-out on different threads wake a thread each, those on one
// thread find it awake: both servers must see the same layout for their writes to cost alike.
#include <cstdint>

namespace vlm::bench {

enum class Layout {
  kInterleaved,  // tag order: thread 0, 1, 2, 0, 1, 2, ...
  kGrouped,      // thread 0's sessions, then thread 1's, ...
};

// The place of session tag in the admission order, 0 .. clients-1.
std::int64_t SetupPosition(std::int64_t tag, std::int64_t clients, int threads, Layout layout);

}  // namespace vlm::bench
