// The order in which the signer queue starts the Registers of several addresses, with signers
// the test plays itself: a job starts when the queue hands it over and finishes when the test
// runs it.
#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/signer_queue.hpp"

namespace vlm::server {
namespace {

// Addresses are named by the first letter of a step: A is 192.0.2.1, B 192.0.2.2 and so on.
boost::asio::ip::address AddressOf(char name) {
  return boost::asio::ip::make_address_v4("192.0.2." + std::to_string(name - 'A' + 1));
}

class ManualSigners {
 public:
  explicit ManualSigners(std::size_t signers)
      : queue_([this](SignerQueue::Task job) { started_.push_back(std::move(job)); }, signers) {}

  // "A:a1" queues the task a1 of address A; "." finishes the job started longest ago.
  void Step(const std::string& step) {
    if (step == ".") {
      FinishOldest();
      return;
    }
    queue_.Post(AddressOf(step[0]), [this, label = step.substr(2)] { ran_.push_back(label); });
  }

  void FinishAll() {
    while (!started_.empty()) FinishOldest();
  }

  std::size_t UnderWay() const { return started_.size(); }
  std::size_t Waiting() const { return queue_.Waiting(); }
  // The tasks in the order they ran, which is the order they started: jobs finish oldest first.
  const std::vector<std::string>& Ran() const { return ran_; }

 private:
  void FinishOldest() {
    SignerQueue::Task job = std::move(started_.front());
    started_.pop_front();
    job();
  }

  std::deque<SignerQueue::Task> started_;
  std::vector<std::string> ran_;
  SignerQueue queue_;
};

struct OrderCase {
  const char* name;
  std::size_t signers;
  std::vector<std::string> steps;
  // Jobs under way right after the steps, and then the order of all tasks.
  std::size_t underWay;
  std::vector<std::string> order;
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class SignerQueueOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(SignerQueueOrderTest, StartsTasksInFairOrder) {
  const OrderCase& c = GetParam();
  ManualSigners signers(c.signers);
  for (const std::string& step : c.steps) signers.Step(step);
  EXPECT_EQ(signers.UnderWay(), c.underWay);
  signers.FinishAll();
  EXPECT_EQ(signers.Ran(), c.order);
  EXPECT_EQ(signers.Waiting(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignerQueueOrderTest,
    ::testing::Values(
        OrderCase{"OneAddressInArrivalOrder", 1, {"A:a1", "A:a2", "A:a3"}, 1, {"a1", "a2", "a3"}},
        // Queued together, the addresses take turns.
        OrderCase{"AddressesTakeTurns",
                  1,
                  {"A:a1", "A:a2", "A:a3", "B:b1", "B:b2", "C:c1"},
                  1,
                  {"a1", "b1", "c1", "a2", "b2", "a3"}},
        // An address looping logins has queued ten; another one's login waits for none of
        // them, only for a signer to come free.
        OrderCase{"ANewAddressGoesBeforeTheQueueOfABusyOne",
                  2,
                  {"A:a1", "A:a2", "A:a3", "A:a4", "A:a5", "A:a6", "B:b1"},
                  2,
                  {"a1", "a2", "b1", "a3", "a4", "a5", "a6"}},
        // While C waits, B has two under way and gets no third, although it came before C.
        OrderCase{"TwoUnderWayPerAddressWhileOthersWait",
                  4,
                  {"A:a1", "A:a2", "B:b1", "B:b2", "B:b3", "C:c1", "C:c2", "C:c3"},
                  4,
                  {"a1", "a2", "b1", "b2", "c1", "c2", "b3", "c3"}},
        // Alone, an address has every signer: none idles while work waits.
        OrderCase{"AloneAnAddressUsesEverySigner",
                  4,
                  {"A:a1", "A:a2", "A:a3", "A:a4", "A:a5"},
                  4,
                  {"a1", "a2", "a3", "a4", "a5"}},
        // A comes back the moment its login is done: it keeps its place behind B and C
        // instead of counting as new.
        OrderCase{"AnAddressComingBackAtOnceKeepsItsPlace",
                  1,
                  {"A:a1", "B:b1", ".", "A:a2", "C:c1"},
                  1,
                  {"a1", "b1", "c1", "a2"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SignerQueueTest, ATaskThatThrowsFreesItsSigner) {
  std::deque<SignerQueue::Task> started;
  SignerQueue queue([&started](SignerQueue::Task job) { started.push_back(std::move(job)); }, 1);
  int ran = 0;
  queue.Post(AddressOf('A'), [] { throw std::runtime_error("failed"); });
  queue.Post(AddressOf('A'), [&ran] { ++ran; });
  ASSERT_EQ(started.size(), 1u);
  SignerQueue::Task first = std::move(started.front());
  started.pop_front();
  EXPECT_THROW(first(), std::runtime_error);
  ASSERT_EQ(started.size(), 1u) << "the next task did not get the signer";
  started.front()();
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace vlm::server
