// The loop's write step on real loopback connections: when output reaches its socket, seen at
// the end of each loop round.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "network/event_loop.hpp"
#include "network/output_flush.hpp"
#include "network/server.hpp"
#include "tests/network/transport_support.hpp"

namespace vlm::transport_test {
namespace {

using boost::asio::ip::tcp;

// Sessions on a loop run by RunEventLoop, with a look at one peer's socket at the end of every
// round: loopback delivers a write into the peer's socket before the write returns, so what the
// peer can read then is what the round wrote.
class OutputFlushTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kPeers = 20;

  OutputFlushTest() : work_(boost::asio::make_work_guard(io_)), acceptor_(io_) {
    thread_ = std::thread([this] { network::RunEventLoop(io_, [this](auto) { RoundEnded(); }); });
    const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    for (std::size_t i = 0; i < kPeers; ++i) {
      sessions_.push_back(std::make_shared<network::Server::ServerSession>(io_));
      peers_.push_back(std::make_unique<Peer>());
      peers_.back()->Connect(acceptor_.local_endpoint().port());
      acceptor_.accept(sessions_.back()->Socket());
    }
    // The first session answers every frame "e" with "r": the answer is output made by input
    // the loop read, as a relayed message is.
    const auto answer = [this](const protocol::Command& command) {
      if (command.IsClosure() || command.header() != 'e') return;
      sessions_[0]->Send(protocol::Command('r', command.body()));
      answered_ = true;
    };
    RunOn(io_, [&] {
      for (std::size_t i = 0; i < kPeers; ++i) {
        sessions_[i]->SetHandler(i == 0 ? recorder_.Handler(answer) : recorder_.Handler());
        sessions_[i]->Start();
      }
    });
  }

  ~OutputFlushTest() override {
    RunOn(io_, [this] { sessions_.clear(); });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // On the loop, at the end of each round: whether the first peer could read the answer then.
  void RoundEnded() {
    if (!answered_) return;
    answered_ = false;
    char byte = 0;
    const bool readable = ::recv(peers_[0]->Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      answerInItsRound_ = readable;
    }
    changed_.notify_all();
  }

  // Sends "e<body>" from the first peer; whether its answer was readable at the end of the
  // round that read it, once that round has ended.
  std::optional<bool> AnswerInItsRound(const std::string& body) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      answerInItsRound_.reset();
    }
    peers_[0]->Write("e" + body + "~");
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kTimeout, [&] { return answerInItsRound_.has_value(); });
    return answerInItsRound_;
  }

  // One round writes every session, as a fan-out to the whole room does.
  void WriteEverySession(const std::string& body) {
    RunOn(io_, [&] {
      for (const auto& session : sessions_) session->Send(protocol::Command('f', body));
    });
    for (const auto& peer : peers_) ASSERT_EQ(peer->ReadFrame(), "f" + body);
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  Recorder recorder_;
  std::vector<std::shared_ptr<network::Server::ServerSession>> sessions_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::thread thread_;
  // Touched on the loop only.
  bool answered_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> answerInItsRound_;
};

struct IdleLoopCase {
  const char* name;
  // Rounds before the message that wrote every session of the room.
  int busyRoundsBefore;
};
void PrintTo(const IdleLoopCase& c, std::ostream* os) { *os << c.name; }

class OutputFlushIdleLoopTest : public OutputFlushTest,
                                public ::testing::WithParamInterface<IdleLoopCase> {};

// No message waits for a write on a loop that keeps up, however many sessions its rounds write.
TEST_P(OutputFlushIdleLoopTest, AMessageIsWrittenInTheRoundThatReadIt) {
  for (int i = 0; i < GetParam().busyRoundsBefore; ++i) {
    ASSERT_NO_FATAL_FAILURE(WriteEverySession(std::to_string(i)));
  }
  for (const std::string body : {"1", "2", "3"}) {
    EXPECT_EQ(AnswerInItsRound(body), std::optional<bool>(true)) << "message " << body;
    EXPECT_EQ(peers_[0]->ReadFrame(), "r" + body);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputFlushIdleLoopTest,
                         ::testing::Values(IdleLoopCase{"AFreshLoop", 0},
                                           IdleLoopCase{"AfterRoundsThatWroteTheWholeRoom", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// A loop whose own work fills its core holds each session: one written within the hold waits
// for the rest of it, with every frame in order, while the loop's rounds go on.
TEST_F(OutputFlushTest, AHeldSessionIsWrittenOnceItsHoldHasPassedInOrder) {
  constexpr std::chrono::milliseconds kHold{50};
  RunOn(io_, [&] {
    boost::asio::use_service<network::OutputFlush>(io_).PinHold(
        std::chrono::duration_cast<std::chrono::microseconds>(kHold));
  });
  const auto firstWrite = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(WriteEverySession("0"));
  // Within the hold of its last write: held at the end of the round that read it.
  EXPECT_EQ(AnswerInItsRound("1"), std::optional<bool>(false));
  RunOn(io_, [&] { sessions_[0]->Send(protocol::Command('f', "2")); });
  EXPECT_EQ(peers_[0]->ReadFrame(), "r1");
  EXPECT_GE(std::chrono::steady_clock::now() - firstWrite, kHold);
  EXPECT_EQ(peers_[0]->ReadFrame(), "f2");
  // Without a hold the next answer goes in its own round again.
  RunOn(io_, [&] { boost::asio::use_service<network::OutputFlush>(io_).PinHold(std::nullopt); });
  EXPECT_EQ(AnswerInItsRound("3"), std::optional<bool>(true));
  EXPECT_EQ(peers_[0]->ReadFrame(), "r3");
}

// A loop that waits for its core paces its rounds a hold apart instead, and each round still
// writes what it read, in order.
TEST_F(OutputFlushTest, APacedLoopsRoundsBeginAHoldApart) {
  constexpr std::chrono::milliseconds kHold{50};
  RunOn(io_, [&] {
    boost::asio::use_service<network::OutputFlush>(io_).PinHold(
        std::chrono::duration_cast<std::chrono::microseconds>(kHold), true);
  });
  const auto before = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(WriteEverySession("0"));
  // The round that reads it begins a hold after the round that wrote the room, or later.
  EXPECT_EQ(AnswerInItsRound("1"), std::optional<bool>(true));
  EXPECT_GE(std::chrono::steady_clock::now() - before, kHold);
  RunOn(io_, [&] { sessions_[0]->Send(protocol::Command('f', "2")); });
  EXPECT_EQ(peers_[0]->ReadFrame(), "r1");
  EXPECT_EQ(peers_[0]->ReadFrame(), "f2");
  RunOn(io_, [&] { boost::asio::use_service<network::OutputFlush>(io_).PinHold(std::nullopt); });
  EXPECT_EQ(AnswerInItsRound("3"), std::optional<bool>(true));
  EXPECT_EQ(peers_[0]->ReadFrame(), "r3");
}

}  // namespace
}  // namespace vlm::transport_test
