#include "tools/vlm_bench/setup_order.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace vlm::bench {
namespace {

struct OrderCase {
  std::int64_t clients;
  int threads;
  Layout layout;
  std::vector<std::int64_t> positions;  // by tag
};

class SetupOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(SetupOrder, PlacesEveryTagOnce) {
  const OrderCase& c = GetParam();
  std::vector<std::int64_t> got;
  // In the grouped case of 7 clients and 3 threads, thread 0 fills places 0 to 2, so tag 4, the
  // second one of thread 1, lands on place 4.
  for (std::int64_t tag = 0; tag < c.clients; ++tag) {
    got.push_back(SetupPosition(tag, c.clients, c.threads, c.layout));
  }
  EXPECT_EQ(got, c.positions);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SetupOrder,
    testing::Values(
        OrderCase{5, 3, Layout::kInterleaved, {0, 1, 2, 3, 4}},
        // Thread 0 holds tags 0 3 6, thread 1 tags 1 4, thread 2 tags 2 5.
        OrderCase{7, 3, Layout::kGrouped, {0, 3, 5, 1, 4, 6, 2}},
        OrderCase{6, 2, Layout::kGrouped, {0, 3, 1, 4, 2, 5}},
        // Fewer sessions than threads: the empty threads take no places.
        OrderCase{2, 4, Layout::kGrouped, {0, 1}},
        OrderCase{4, 1, Layout::kGrouped, {0, 1, 2, 3}}));

TEST(SetupOrder, GroupedIsAPermutationWithEachThreadContiguous) {
  constexpr std::int64_t kClients = 1000;
  constexpr int kThreads = 6;
  // -1 marks a free place; the range checks below must come first, since the position is used as
  // an index.
  std::vector<int> threadAt(kClients, -1);
  for (std::int64_t tag = 0; tag < kClients; ++tag) {
    const std::int64_t position = SetupPosition(tag, kClients, kThreads, Layout::kGrouped);
    ASSERT_GE(position, 0);
    ASSERT_LT(position, kClients);
    ASSERT_EQ(threadAt[static_cast<std::size_t>(position)], -1) << "taken twice: " << position;
    threadAt[static_cast<std::size_t>(position)] = static_cast<int>(tag % kThreads);
  }
  // Six unbroken blocks have five borders; a thread split into two blocks would add another. 1000
  // does not divide by 6, so the blocks also differ in length: 167 for threads 0 to 3, 166 for the
  // others.
  int changes = 0;
  for (std::size_t i = 1; i < threadAt.size(); ++i) changes += threadAt[i] != threadAt[i - 1];
  EXPECT_EQ(changes, kThreads - 1);
}

}  // namespace
}  // namespace vlm::bench
