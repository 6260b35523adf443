// A server-side session on a real loopback connection: framing, closure reports, the send
// queue and its bounds, and the traffic counters under a test clock.
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>

#include <random>

#include "crypto/session_cipher.hpp"
#include "network/output_flush.hpp"
#include "network/receive_limit_filter.hpp"
#include "protocol/commands.hpp"
#include "protocol/encoding.hpp"
#include "protocol/frame_codec.hpp"
#include "tests/network/transport_support.hpp"

namespace vlm::transport_test {
namespace {

using boost::asio::ip::tcp;

// Opens the protected state that the framing and counter rules are about.
class TestSession : public network::Server::ServerSession {
 public:
  using ServerSession::ServerSession;
  void SetEndedPeerLinger(std::chrono::milliseconds linger) { endedPeerLinger_ = linger; }
  std::size_t Buffered() const { return receiveBuffer_.size(); }
  std::int32_t ReceiveCounter() const { return receiveCounter_; }
  std::int64_t ReceiveWindowStart() const { return receiveWindowStart_; }
};

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : acceptor_(loop_.Io()) {}

  // Connects a peer, accepts into a fresh session and starts it with the recorder.
  void Open(std::function<void(const protocol::Command&)> also = {}, int peerReceiveBuffer = 0) {
    OpenWith(recorder_.Handler(std::move(also)), peerReceiveBuffer);
  }

  // The same with any handler in front of the recorder.
  void OpenWith(std::shared_ptr<protocol::CommandHandler> handler, int peerReceiveBuffer = 0) {
    const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    session_ = std::make_shared<TestSession>(loop_.Io(), clock_.Clock());
    weak_ = session_;
    peer_.Connect(acceptor_.local_endpoint().port(), peerReceiveBuffer);
    acceptor_.accept(session_->Socket());
    loop_.Run([&] {
      session_->SetHandler(handler);
      session_->Start();
    });
  }

  // Lets go of the test's reference and waits until the session's last operation has ended,
  // after which no further command can arrive.
  bool ReleaseAndWaitGone() {
    loop_.Run([&] { session_.reset(); });
    return WaitOn(loop_.Io(), [&] { return weak_.expired(); });
  }

  std::vector<std::string> Commands() {
    std::vector<std::string> out;
    for (const auto& r : recorder_.All()) out.push_back(std::string(1, static_cast<char>(r.code)) + r.body);
    return out;
  }

  // The loop stops before the recorder it calls goes, and the session and the peer go first.
  LogTail log_;
  TestClock clock_{0};
  Recorder recorder_;
  EventLoop loop_;
  tcp::acceptor acceptor_;
  std::shared_ptr<TestSession> session_;
  std::weak_ptr<network::Session> weak_;
  Peer peer_;
};

// --- Framing ---------------------------------------------------------------------------------

struct FramingStep {
  std::string bytes;
  std::vector<std::string> commandsSoFar;  // code byte then body, as decoded
  std::size_t bufferedAfter;
};

struct FramingCase {
  const char* name;
  std::vector<FramingStep> steps;
  int tooShort;
  // The receive counter after the steps and the closing "z~" (the clock never moves).
  std::int32_t counted;
};
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class SessionFramingTest : public SessionTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(SessionFramingTest, SplitsTheStreamAtEveryDelimiter) {
  Open();
  for (const auto& step : GetParam().steps) {
    // Written while the loop is held, so one readiness stands for all of the bytes.
    loop_.Run([&] { peer_.Write(step.bytes); });
    ASSERT_TRUE(recorder_.WaitCount(step.commandsSoFar.size()));
    ASSERT_TRUE(WaitOn(loop_.Io(), [&] { return session_->Buffered() == step.bufferedAfter; }))
        << "buffered " << loop_.Run([&] { return session_->Buffered(); });
    EXPECT_EQ(Commands(), step.commandsSoFar);
  }
  // Frames are handled in order, so a last one shows that nothing else came out.
  peer_.Write("z~");
  std::vector<std::string> expected = GetParam().steps.back().commandsSoFar;
  expected.push_back("z");
  ASSERT_TRUE(recorder_.WaitCount(expected.size()));
  EXPECT_EQ(Commands(), expected);
  EXPECT_EQ(log_.CountMentions("ERROR: Too short data"), GetParam().tooShort);
  EXPECT_EQ(loop_.Run([&] { return session_->ReceiveCounter(); }), GetParam().counted);
}

// What an empty frame reaches the handler as: code 0, no body.
const std::string kEmpty(1, '\0');

// More frames in one write than one read takes: frames straddle every read's end.
FramingStep ManySmallFrames() {
  FramingStep step;
  for (int i = 0; i < 30000; ++i) {
    step.commandsSoFar.push_back("f" + std::to_string(i));
    step.bytes += step.commandsSoFar.back() + "~";
  }
  step.bufferedAfter = 0;
  return step;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionFramingTest,
    ::testing::Values(
        FramingCase{"SeveralFramesInOneRead",
                    {{"ab~cd~ef", {"ab", "cd"}, 2}, {"gh~", {"ab", "cd", "efgh"}, 0}},
                    0,
                    9},
        FramingCase{"FrameSplitAcrossReads",
                    {{std::string("\x05\x00\x00", 3), {}, 3},
                     {std::string("\x00\x07~", 3), {std::string("\x05\x00\x00\x00\x07", 5)}, 0}},
                    0,
                    6},
        // Escaped bytes count as they came.
        FramingCase{"EscapeSplitAcrossReads", {{"a}", {}, 2}, {"^b~", {"a~b"}, 0}}, 0, 5},
        FramingCase{"LeftoverThenMoreFrames",
                    {{"ab~c", {"ab"}, 1}, {"d~ef~g", {"ab", "cd", "ef"}, 1}, {"~", {"ab", "cd", "ef", "g"}, 0}},
                    0,
                    8},
        FramingCase{"LongFrameOverManyReads",
                    {{std::string(300000, 'x'), {}, 300000}, {"~", {std::string(300000, 'x')}, 0}},
                    0,
                    300001},
        // 30,000 f's and 138,890 digits, then the z.
        FramingCase{"ManyFramesAcrossReads", {ManySmallFrames()}, 0, 168891},
        // An empty frame is logged, counts its delimiter and reaches the handler as code 0,
        // which nothing handles.
        FramingCase{"TwoEmptyFrames", {{"~~", {kEmpty, kEmpty}, 0}}, 2, 3},
        FramingCase{"EmptyFrameBetweenFrames", {{"ab~~cd~", {"ab", kEmpty, "cd"}, 0}}, 1, 6}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Closure report --------------------------------------------------------------------------

enum class Ending { PeerCloses, PeerResets, SessionClose, WriteErrorThenReadError };

struct ClosureCase {
  const char* name;
  Ending ending;
};
void PrintTo(const ClosureCase& c, std::ostream* os) { *os << c.name; }

class SessionClosureTest : public SessionTest, public ::testing::WithParamInterface<ClosureCase> {};

TEST_P(SessionClosureTest, ReportsExactlyOneLogout) {
  const auto& c = GetParam();
  Open();
  const std::weak_ptr<network::Session> opened = session_;
  switch (c.ending) {
    case Ending::PeerCloses:
      peer_.Close();
      break;
    case Ending::PeerResets:
      peer_.Abort();
      break;
    case Ending::SessionClose:
      loop_.Run([&] { session_->Close(); });
      break;
    case Ending::WriteErrorThenReadError:
      // Writing after our own shutdown fails while the read is still pending.
      loop_.Run([&] {
        session_->Socket().shutdown(tcp::socket::shutdown_send);
        session_->Send(protocol::Command(protocol::kJsonMessageDelivery, "x"));
      });
      ASSERT_TRUE(recorder_.WaitCode(protocol::kLogout)) << "the write error reports the closure";
      EXPECT_FALSE(loop_.Run([&] { return session_->IsOpen(); }));
      peer_.Close();
      break;
  }
  ASSERT_TRUE(recorder_.WaitCode(protocol::kLogout));
  ASSERT_TRUE(ReleaseAndWaitGone());
  const auto all = recorder_.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].code, protocol::kLogout);
  EXPECT_TRUE(all[0].closure);
  // The handler tells the user from the connection, so the report names the connection only.
  EXPECT_EQ(Hex(all[0].body), "");
  EXPECT_FALSE(all[0].session.owner_before(opened) || opened.owner_before(all[0].session));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionClosureTest,
    ::testing::Values(ClosureCase{"PeerCloses", Ending::PeerCloses},
                      ClosureCase{"PeerResets", Ending::PeerResets},
                      ClosureCase{"SessionClose", Ending::SessionClose},
                      ClosureCase{"WriteErrorThenReadError", Ending::WriteErrorThenReadError}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Sending ---------------------------------------------------------------------------------

TEST_F(SessionTest, BurstArrivesInSendOrderThroughTheEncryptedStream) {
  Open();
  constexpr int kFrames = 3000;
  loop_.Run([&] {
    session_->EnableEncryption();
    for (int i = 0; i < kFrames; ++i) {
      // Mixed sizes: some bodies reach the compression threshold, some carry the delimiter.
      std::string body = protocol::Serialize(static_cast<std::int32_t>(i)) +
                         std::string(static_cast<std::size_t>(i % 7 == 0 ? 300 : i % 40), '~');
      session_->Send(protocol::Command(protocol::kJsonMessageDelivery, body));
    }
  });
  crypto::SessionCipher peerCipher(session_->Cipher().Key(), session_->Cipher().Iv());
  for (int i = 0; i < kFrames; ++i) {
    const auto frame = peer_.ReadFrame();
    ASSERT_TRUE(frame) << "frame " << i;
    ASSERT_EQ(static_cast<unsigned char>(protocol::UnescapeFrame(*frame)[0]),
              protocol::kEncryptedMarker);
    const protocol::Command command = protocol::DecodeFrame(*frame, peerCipher);
    std::int32_t index = -1;
    protocol::Deserialize(command.body(), index);
    ASSERT_EQ(index, i);
    ASSERT_EQ(command.body().size(), 4u + (i % 7 == 0 ? 300 : i % 40));
  }
  // Each frame is written once: the next one on the wire is the next one sent.
  loop_.Run([&] { session_->Send(protocol::Command(protocol::kJsonMessageDelivery, "last")); });
  const auto last = peer_.ReadFrame();
  ASSERT_TRUE(last);
  EXPECT_EQ(protocol::DecodeFrame(*last, peerCipher).body(), "last");
}

// The failure is a log line like any other, not text of its own on standard output, where it
// would bypass the log file and could block the loop on a console nobody reads.
TEST_F(SessionTest, SendNowWritesAtOnceAndReportsAFailureInTheLog) {
  Open();
  loop_.Run([&] { session_->SendNow(protocol::ConnectionRefused()); });
  EXPECT_EQ(peer_.ReadFrame(), std::optional<std::string>("\x0F"));

  ::testing::internal::CaptureStdout();
  loop_.Run([&] {
    session_->Close();
    session_->SendNow(protocol::ConnectionRefused());
  });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(log_.Has("ERROR: write: Bad file descriptor"));
}

TEST_F(SessionTest, PeerThatStopsReadingIsCutOffPastTheQueueBound) {
  Open({}, 4096);
  std::mt19937 random(7);
  std::string body(60000, '\0');
  loop_.Run([&] {
    // Incompressible frames, 12 MB in all: far more than the socket buffers can hold.
    for (int i = 0; i < 200; ++i) {
      for (auto& c : body) c = static_cast<char>(random());
      session_->Send(protocol::Command(protocol::kUserData, body));
    }
  });
  ASSERT_TRUE(recorder_.WaitCode(protocol::kLogout));
  EXPECT_TRUE(log_.WaitFor("bytes of frames waiting to be written"));
  EXPECT_TRUE(peer_.WaitClosed());
  ASSERT_TRUE(ReleaseAndWaitGone());
  EXPECT_EQ(log_.CountMentions("bytes of frames waiting to be written"), 1);
  EXPECT_EQ(recorder_.CountCode(protocol::kLogout), 1u);
}

// What waits for a peer that does not read: past the hard bound it is cut off at once, past the
// soft bound only once it has stayed there for the soft bound's seconds on end. The clock is the
// session's, so the seconds pass without waiting.
struct OutputLimitCase {
  const char* name;
  network::OutputLimits limits;
  // Incompressible frames of 60,000 bytes (about 61,000 on the wire) sent at once, while the
  // peer reads nothing.
  int frames;
  // Seconds after the first burst at which one more frame is sent, each time checking whether
  // the session has been cut off by then.
  std::vector<std::pair<std::int64_t, bool>> later;
  const char* line;  // the reason in the cut-off's line, empty for none
};
void PrintTo(const OutputLimitCase& c, std::ostream* os) { *os << c.name; }

class SessionOutputLimitTest : public SessionTest,
                               public ::testing::WithParamInterface<OutputLimitCase> {};

TEST_P(SessionOutputLimitTest, CutsOffAPeerThatDoesNotRead) {
  const OutputLimitCase& c = GetParam();
  network::ServerCounters counters;
  Open({}, 4096);
  std::mt19937 random(13);
  std::string body(60000, '\0');
  const auto send = [&](int frames) {
    return loop_.Run([&] {
      for (int i = 0; i < frames; ++i) {
        for (auto& b : body) b = static_cast<char>(random());
        session_->Send(protocol::Command(protocol::kUserData, body));
      }
      return session_->IsOpen() && session_->Socket().is_open();
    });
  };
  loop_.Run([&] {
    session_->SetOutputLimits(c.limits);
    session_->SetCounters(&counters);
    // The kernel takes little, so what was sent stays in the session's queue.
    session_->Socket().set_option(boost::asio::socket_base::send_buffer_size(4096));
  });
  bool open = send(c.frames);
  for (const auto& [seconds, cutOff] : c.later) {
    ASSERT_TRUE(open) << "cut off before " << seconds << " s";
    clock_.Set(seconds);
    open = send(1);
    EXPECT_EQ(!open, cutOff) << "at " << seconds << " s";
  }
  if (*c.line == '\0') {
    EXPECT_TRUE(open);
    EXPECT_EQ(counters.sendQueueCutOffs.Value(), 0u);
    EXPECT_EQ(log_.CountMentions("Closing session"), 0);
    return;
  }
  ASSERT_TRUE(recorder_.WaitCode(protocol::kLogout));
  EXPECT_TRUE(peer_.WaitClosed());
  EXPECT_TRUE(log_.WaitFor(std::string("Closing session of user 0 from 127.0.0.1: ") + c.line));
  EXPECT_EQ(log_.CountMentions("Closing session"), 1);
  EXPECT_EQ(counters.sendQueueCutOffs.Value(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionOutputLimitTest,
    ::testing::Values(
        OutputLimitCase{"PastTheHardBoundAtOnce",
                        {500000, 0, 0},
                        20,
                        {},
                        "more than 500000 bytes of frames waiting to be written"},
        OutputLimitCase{"UnderTheHardBoundStays", {5000000, 0, 0}, 20, {{100, false}}, ""},
        OutputLimitCase{"PastTheSoftBoundForItsSeconds",
                        {0, 300000, 10},
                        20,
                        {{9, false}, {10, true}},
                        "more than 300000 bytes of frames waiting to be written for 10 seconds"},
        OutputLimitCase{"SoftSecondsZeroCutsAtOnce",
                        {0, 300000, 0},
                        20,
                        {},
                        "more than 300000 bytes of frames waiting to be written for 0 seconds"},
        OutputLimitCase{"UnderTheSoftBoundStays", {0, 5000000, 1}, 20, {{100, false}}, ""},
        // The hard bound holds whatever time the soft one still allows.
        OutputLimitCase{"HardBoundBeforeTheSoftSeconds",
                        {1000000, 300000, 10},
                        10,
                        {{1, false}, {2, false}, {3, false}, {4, false}, {5, false},
                         {6, false}, {7, true}},
                        "more than 1000000 bytes of frames waiting to be written"}),
    [](const auto& info) { return std::string(info.param.name); });

// Over the soft bound, then read down below it: the time over it starts afresh.
TEST_F(SessionTest, SoftBoundSecondsStartAfreshOnceThePeerCaughtUp) {
  Open();
  loop_.Run([&] { session_->SetOutputLimits({0, 300000, 10}); });
  std::mt19937 random(17);
  // One frame over the soft bound by itself: the first thing sent after catching up.
  std::string body(400000, '\0');
  const auto burst = [&] {
    loop_.Run([&] {
      for (auto& b : body) b = static_cast<char>(random());
      session_->Send(protocol::Command(protocol::kUserData, body));
    });
    ASSERT_TRUE(peer_.ReadFrame());
  };
  const auto drained = [&] { return session_->OutputWaiting() == 0; };
  burst();
  ASSERT_TRUE(WaitOn(loop_.Io(), drained));
  clock_.Set(10);
  burst();
  ASSERT_TRUE(WaitOn(loop_.Io(), drained));
  clock_.Set(19);
  burst();
  EXPECT_TRUE(loop_.Run([&] { return session_->Socket().is_open(); }));
  EXPECT_EQ(log_.CountMentions("Closing session"), 0);
}

// A peer that ends its side of the connection still gets what was sent to it while it reads;
// one that never reads again would keep its connection, and the output queued for it, for
// ever: past its closure nothing counts it against the capacity, so peers doing this one after
// another would pile up without bound.
struct EndedPeerCase {
  const char* name;
  bool reads;
  std::chrono::milliseconds linger;
};
void PrintTo(const EndedPeerCase& c, std::ostream* os) { *os << c.name; }

class SessionEndedPeerTest : public SessionTest,
                             public ::testing::WithParamInterface<EndedPeerCase> {};

TEST_P(SessionEndedPeerTest, OutputGoesOutWhileReadAndIsDroppedWhenStuck) {
  constexpr int kFrames = 100;
  Open({}, 4096);
  loop_.Run([&] {
    session_->SetEndedPeerLinger(GetParam().linger);
    session_->SetOutputLimits({8 * 1024 * 1024, 0, 0});
  });
  std::mt19937 random(5);
  std::string body(60000, '\0');
  loop_.Run([&] {
    // Incompressible, 6 MB: more than the socket buffers hold, less than the queue's bound.
    for (int i = 0; i < kFrames; ++i) {
      for (auto& c : body) c = static_cast<char>(random());
      session_->Send(protocol::Command(protocol::kUserData, body));
    }
  });
  ::shutdown(peer_.Fd(), SHUT_WR);
  ASSERT_TRUE(recorder_.WaitCode(protocol::kLogout));
  if (GetParam().reads) {
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(peer_.ReadFrame()) << "frame " << i;
  }
  EXPECT_TRUE(ReleaseAndWaitGone()) << "the session outlived its closure";
  EXPECT_EQ(recorder_.CountCode(protocol::kLogout), 1u);
  EXPECT_EQ(log_.CountMentions("went unread"), GetParam().reads ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionEndedPeerTest,
    ::testing::Values(EndedPeerCase{"ReadingPeerGetsEverything", true, 30s},
                      EndedPeerCase{"StalledPeerIsClosedAfterTheLinger", false, 200ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, FanOutWithinOneCallIsCutOffAtTheBoundBeforeAnythingIsWritten) {
  Open();
  std::mt19937 random(11);
  std::string body(60000, '\0');
  std::size_t sent = 0;
  bool cutOffDuringTheCall = false;
  loop_.Run([&] {
    // The peer reads, but nothing can be written before this handler returns: every frame
    // counts against the bound from its Send on.
    for (int i = 0; i < 200 && !cutOffDuringTheCall; ++i) {
      for (auto& c : body) c = static_cast<char>(random());
      session_->Send(protocol::Command(protocol::kUserData, body));
      sent += body.size();
      cutOffDuringTheCall = log_.CountMentions("bytes of frames waiting to be written") == 1;
    }
  });
  EXPECT_TRUE(cutOffDuringTheCall);
  EXPECT_LE(sent, static_cast<std::size_t>(network::OutputLimits{}.hardBytes) + body.size());
  ASSERT_TRUE(recorder_.WaitCode(protocol::kLogout));
  EXPECT_TRUE(peer_.WaitClosed());
  ASSERT_TRUE(ReleaseAndWaitGone());
  EXPECT_EQ(recorder_.CountCode(protocol::kLogout), 1u);
}

TEST_F(SessionTest, FramesBufferedAfterTheHandlerClosedTheSessionAreDropped) {
  Open([](const protocol::Command& command) {
    if (command.header() == 'a') command.session().lock()->Close();
  });
  // One write, so the frames after the first are already buffered when it closes the session.
  std::string frames = "a~";
  for (int i = 0; i < 1000; ++i) frames += "b~~";
  peer_.Write(frames);
  ASSERT_TRUE(recorder_.WaitCode(protocol::kLogout));
  ASSERT_TRUE(ReleaseAndWaitGone());
  const auto all = recorder_.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].code, 'a');
  EXPECT_TRUE(all[1].closure);
  EXPECT_EQ(log_.CountMentions("Too short data"), 0);
}

// Bare delimiters behind the real filter with the default limits, the window counting as 15 s:
// bytes 1-900 pass (60 bytes/s at most), 901-1500 are dropped, the 1501st banishes, and what
// was still buffered from the flood leaves no line. Of each kind of line the first ten are
// written and the rest counted into summaries, the last at the close.
TEST_F(SessionTest, FloodOfEmptyFramesIsBanishedWithFewLogLines) {
  network::ServerCounters counters;
  OpenWith(std::make_shared<protocol::CommandHandler>(
      network::ReceiveLimitFilter(recorder_.Handler(), 60, 100)));
  loop_.Run([&] { session_->SetCounters(&counters); });
  // Fails part way once the session has closed the connection.
  peer_.TryWrite(std::string(400000, '~'));
  ASSERT_TRUE(recorder_.WaitCode(protocol::kLogout)) << "the flood was never banished";
  EXPECT_TRUE(peer_.WaitClosed());
  ASSERT_TRUE(ReleaseAndWaitGone());
  const std::vector<std::string> lines = log_.Lines();
  EXPECT_EQ(log_.Count("ERROR: Too short data"), 10u + log_.Count("ERROR: Too short data: "));
  EXPECT_EQ(test_support::SummarisedCount(lines, "ERROR: Too short data"), 1491u);
  EXPECT_EQ(log_.Count("INFO: Receive limit exceeded: 0: "), 10u);
  EXPECT_EQ(test_support::SummarisedCount(lines, "INFO: Receive limit exceeded"), 590u);
  EXPECT_EQ(counters.logLinesSummarised.Value(), 1491u + 590u);
  EXPECT_EQ(log_.CountMentions("INFO: Banished session: 0"), 1);
  // The flood takes well under a second: a summary of each kind a second at most, and one at
  // the close, which comes last.
  const std::size_t summaries = lines.size() - 10 - 10 - 1;
  EXPECT_GE(summaries, 2u);
  EXPECT_LE(summaries, 4u);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(" more times until the connection closed (from 127.0.0.1 port "),
            std::string::npos)
      << lines.back();
  EXPECT_EQ(recorder_.CountCode(0), 900u);
  EXPECT_EQ(recorder_.CountCode(protocol::kLogout), 1u);
}

struct RepeatCase {
  const char* name;
  int frames;
  std::size_t fullLines;
  // The count of the summary at the close; 0 for none.
  std::uint64_t summarised;
};
void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.name; }

class SessionRepeatTest : public SessionTest, public ::testing::WithParamInterface<RepeatCase> {};

// Below the limits: a few bad frames log exactly as they always did, one line each; from the
// eleventh on they are counted, and the close writes the one summary line.
TEST_P(SessionRepeatTest, FirstTenLinesAreWrittenAndTheRestSummarisedAtTheClose) {
  const RepeatCase& c = GetParam();
  Open();
  std::string frames;
  for (int i = 0; i < c.frames; ++i) frames += "~";
  // A last command shows that every frame before it was handled.
  peer_.Write(frames + "z~");
  ASSERT_TRUE(recorder_.WaitCode('z'));
  peer_.Close();
  ASSERT_TRUE(recorder_.WaitCode(protocol::kLogout));
  ASSERT_TRUE(ReleaseAndWaitGone());
  const std::vector<std::string> lines = log_.Lines();
  ASSERT_GE(lines.size(), c.fullLines);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + c.fullLines),
            std::vector<std::string>(c.fullLines, "ERROR: Too short data"));
  // Only summaries follow (a slow machine may see one of a second before the close's).
  EXPECT_EQ(lines.size() - c.fullLines, log_.Count("ERROR: Too short data: "));
  EXPECT_EQ(test_support::SummarisedCount(lines, "ERROR: Too short data"), c.summarised);
  if (c.summarised != 0) {
    EXPECT_NE(lines.back().find(" more times until the connection closed (from 127.0.0.1 port "),
              std::string::npos)
        << lines.back();
  } else {
    EXPECT_EQ(lines.size(), c.fullLines);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionRepeatTest,
                         ::testing::Values(RepeatCase{"One", 1, 1, 0},
                                           RepeatCase{"Nine", 9, 9, 0},
                                           RepeatCase{"Ten", 10, 10, 0},
                                           RepeatCase{"Eleven", 11, 10, 1},
                                           RepeatCase{"FiveHundred", 500, 10, 490}),
                         [](const ::testing::TestParamInfo<RepeatCase>& info) {
                           return info.param.name;
                         });

// A connection that goes on sending bad frames gets a summary a second while it stays open,
// each standing for the lines since the one before.
TEST_F(SessionTest, RepeatsAreSummarisedOnceASecondWhileTheConnectionStaysOpen) {
  Open();
  peer_.Write(std::string(30, '~') + "z~");
  ASSERT_TRUE(recorder_.WaitCode('z'));
  ASSERT_TRUE(log_.WaitFor("ERROR: Too short data: 20 more times in the last second (from "
                           "127.0.0.1 port ",
                           1, 3s));
  // The next ones are counted afresh.
  peer_.Write("~~~~~z~");
  ASSERT_TRUE(recorder_.WaitCount(30 + 1 + 5 + 1));
  ASSERT_TRUE(log_.WaitFor("ERROR: Too short data: 5 more times in the last second", 1, 3s));
  EXPECT_EQ(log_.Count("ERROR: Too short data"), 10u + 2u);
  EXPECT_EQ(log_.Lines().size(), 10u + 2u);
  EXPECT_EQ(test_support::SummarisedCount(log_.Lines(), "ERROR: Too short data"), 25u);
}

// --- Holding commands ------------------------------------------------------------------------

enum class WhileHeld { Nothing, WriteError, Close };

struct HoldCase {
  const char* name;
  WhileHeld event;
  std::vector<std::string> afterResume;  // code byte then body, "\x01" the closure
};
void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class SessionHoldTest : public SessionTest, public ::testing::WithParamInterface<HoldCase> {};

// An answer made off the loop holds the session's later commands; the closure waits too.
TEST_P(SessionHoldTest, LaterCommandsWaitForResumeAndKeepTheirOrder) {
  Open([this](const protocol::Command& command) {
    if (command.header() == 'h') session_->HoldCommands();
  });
  peer_.Write("h~a~b~");
  ASSERT_TRUE(recorder_.WaitCount(1));
  switch (GetParam().event) {
    case WhileHeld::Nothing:
      break;
    case WhileHeld::WriteError:
      loop_.Run([&] {
        session_->Socket().shutdown(tcp::socket::shutdown_send);
        session_->Send(protocol::Command(protocol::kJsonMessageDelivery, "x"));
      });
      break;
    case WhileHeld::Close:
      loop_.Run([&] { session_->Close(); });
      break;
  }
  if (GetParam().event != WhileHeld::Close) peer_.Write("c~");
  // Steps run in posting order: the write step of the Send above has run by now.
  loop_.Run([] {});
  EXPECT_EQ(Commands(), std::vector<std::string>{"h"});
  EXPECT_TRUE(loop_.Run([&] { return session_->IsOpen(); }));

  loop_.Run([&] { session_->ResumeCommands(); });
  std::vector<std::string> expected = {"h"};
  expected.insert(expected.end(), GetParam().afterResume.begin(), GetParam().afterResume.end());
  ASSERT_TRUE(recorder_.WaitCount(expected.size()));
  if (GetParam().event == WhileHeld::Nothing) {
    peer_.Write("d~");
    expected.push_back("d");
    ASSERT_TRUE(recorder_.WaitCount(expected.size())) << "reading goes on after the resume";
  }
  EXPECT_EQ(Commands(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionHoldTest,
    ::testing::Values(HoldCase{"FramesWaitInOrder", WhileHeld::Nothing, {"a", "b", "c"}},
                      // As without a hold, reading goes on after a write error.
                      HoldCase{"WriteErrorReportedAfterTheFramesReadBeforeIt",
                               WhileHeld::WriteError, {"a", "b", "\x01", "c"}},
                      HoldCase{"ClosedWhileHeldDropsTheFramesAndReportsOnce", WhileHeld::Close,
                               {"\x01"}}),
    [](const auto& info) { return std::string(info.param.name); });

// What others send a session while its answer is made off the loop waits for that answer, in
// its place before it, beyond the hold of other deferred output: a storm of logins would
// otherwise cost a write per waiting session every few milliseconds. A resume without an answer
// lets it out at once, and without any resume it still goes out on its own.
enum class Answer { Sent, ResumedWithout, Never };

struct HeldFanOutCase {
  const char* name;
  Answer answer;
};
void PrintTo(const HeldFanOutCase& c, std::ostream* os) { *os << c.name; }

class SessionHeldFanOutTest : public SessionTest,
                              public ::testing::WithParamInterface<HeldFanOutCase> {};

TEST_P(SessionHeldFanOutTest, WaitsForTheAnswerAndArrivesInSendOrder) {
  Open([this](const protocol::Command& command) {
    if (command.header() == 'h') session_->HoldCommands();
  });
  peer_.Write("h~");
  ASSERT_TRUE(recorder_.WaitCount(1));
  std::vector<std::string> expected;
  loop_.Run([&] {
    network::Session* const receivers[] = {session_.get()};
    for (const char* body : {"first", "second"}) {
      const std::string payload =
          protocol::PreparePayload(protocol::Command(protocol::kJsonMessageDelivery, body));
      network::Session::SendPreparedBatch(receivers, 1, payload);
      expected.push_back(std::string("\x15") + body);
    }
  });
  static_assert(3 * network::OutputFlush::kDeferHold < network::OutputFlush::kAnswerHold);
  EXPECT_EQ(peer_.ReadFrame(3 * network::OutputFlush::kDeferHold), std::nullopt)
      << "written before the answer";
  if (GetParam().answer != Answer::Never) {
    loop_.Run([&] {
      if (GetParam().answer == Answer::Sent) {
        session_->Send(protocol::Command(protocol::kLoginAccepted, "answer"));
        expected.push_back(std::string("\x05") + "answer");
      }
      session_->ResumeCommands();
    });
  }
  for (const std::string& frame : expected) {
    EXPECT_EQ(peer_.ReadFrame(), std::optional<std::string>(frame));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionHeldFanOutTest,
                         ::testing::Values(HeldFanOutCase{"WithTheAnswer", Answer::Sent},
                                           HeldFanOutCase{"ResumedWithoutAnAnswer",
                                                          Answer::ResumedWithout},
                                           HeldFanOutCase{"NeverResumed", Answer::Never}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Receive buffer bound --------------------------------------------------------------------

struct BufferBoundCase {
  const char* name;
  std::size_t undelimited;
  bool closed;
};
void PrintTo(const BufferBoundCase& c, std::ostream* os) { *os << c.name; }

class SessionBufferBoundTest : public SessionTest,
                               public ::testing::WithParamInterface<BufferBoundCase> {};

TEST_P(SessionBufferBoundTest, ClosesAPeerThatNeverEndsAFrame) {
  Open();
  const std::string bytes(GetParam().undelimited, 'x');
  if (GetParam().closed) {
    peer_.TryWrite(bytes);
    ASSERT_TRUE(recorder_.WaitCode(protocol::kLogout));
    EXPECT_TRUE(peer_.WaitClosed());
    EXPECT_EQ(log_.CountMentions("bytes without a frame delimiter"), 1);
  } else {
    peer_.Write(bytes);
    peer_.Write("~");
    const auto command = recorder_.WaitCode('x');
    ASSERT_TRUE(command);
    EXPECT_EQ(command->body.size(), bytes.size() - 1);
    EXPECT_TRUE(loop_.Run([&] { return session_->IsOpen(); }));
    EXPECT_EQ(log_.CountMentions("bytes without a frame delimiter"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionBufferBoundTest,
    ::testing::Values(BufferBoundCase{"AtTheBoundKept", network::Session::kReceiveBufferLimit, false},
                      BufferBoundCase{"OneByteOverClosed", network::Session::kReceiveBufferLimit + 1, true},
                      BufferBoundCase{"FarOverClosed", 3 * network::Session::kReceiveBufferLimit, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A bad frame or command costs that frame only ------------------------------------------

struct BadFrameCase {
  const char* name;
  std::string frame;
  std::string errorText;
};
void PrintTo(const BadFrameCase& c, std::ostream* os) { *os << c.name; }

class SessionBadFrameTest : public SessionTest, public ::testing::WithParamInterface<BadFrameCase> {};

TEST_P(SessionBadFrameTest, LogsDropsAndReadsOn) {
  Open([](const protocol::Command& command) {
    if (command.header() == 't') throw std::runtime_error("handler cannot take this");
  });
  peer_.Write(GetParam().frame + "~ab~");
  const auto next = recorder_.WaitCode('a');
  ASSERT_TRUE(next) << "the frame after the bad one is still handled";
  EXPECT_EQ(next->body, "b");
  EXPECT_TRUE(loop_.Run([&] { return session_->IsOpen(); }));
  const auto errors = log_.CountMentions("ERROR: ");
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(log_.CountMentions(GetParam().errorText), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionBadFrameTest,
    ::testing::Values(BadFrameCase{"LoneEscapeByte", "}", "Dropped a frame of 1 bytes"},
                      BadFrameCase{"MalformedCompressedBlock", std::string("\xF0\x00\x40zz", 5),
                                   "Dropped a frame of 5 bytes"},
                      BadFrameCase{"CompressedWithoutLength", std::string("\xF0", 1),
                                   "Dropped a frame of 1 bytes"},
                      BadFrameCase{"HandlerRaises", "tx", "handler cannot take this"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Traffic counters ------------------------------------------------------------------------

TEST_F(SessionTest, ReceiveCounterDecaysAndRateUsesAtLeastFifteenSeconds) {
  Open();
  // Escaped bytes count, the delimiter does not.
  peer_.Write("a" + std::string(995, 'b') + "}^}]~");
  ASSERT_TRUE(recorder_.WaitCount(1));
  EXPECT_EQ(loop_.Run([&] { return session_->ReceiveCounter(); }), 1000);
  EXPECT_DOUBLE_EQ(loop_.Run([&] { return session_->ReceiveRate(); }), 1000.0 / 15);
  clock_.Set(40);
  peer_.Write("c" + std::string(9, 'd') + "~");
  ASSERT_TRUE(recorder_.WaitCount(2));
  EXPECT_EQ(loop_.Run([&] { return session_->ReceiveCounter(); }), 505);
  EXPECT_EQ(loop_.Run([&] { return session_->ReceiveWindowStart(); }), 20);
  EXPECT_DOUBLE_EQ(loop_.Run([&] { return session_->ReceiveRate(); }), 505.0 / 20);
}


// A frame is charged its wire bytes, and a compressed one at least the plain form it carries
// (code byte and body), as if it had come uncompressed.
enum class Charged { WireBytes, PlainForm };

struct ChargeCase {
  const char* name;
  // The frame without its delimiter, made with the peer's half of the session's cipher.
  std::function<std::string(crypto::SessionCipher&)> frame;
  Charged charged;
};
void PrintTo(const ChargeCase& c, std::ostream* os) { *os << c.name; }

// A chat message of `size` body bytes that the encoder squeezes to a few hundred.
protocol::Command ChatOf(std::size_t size) {
  return protocol::Command(protocol::kJsonMessage,
                           "{\"t\":\"" + std::string(size - 8, 'a') + "\"}");
}

std::string Unterminated(std::string frame) {
  frame.pop_back();
  return frame;
}

class SessionChargeTest : public SessionTest, public ::testing::WithParamInterface<ChargeCase> {};

TEST_P(SessionChargeTest, CountsTheWireOrWhatTheFrameCarries) {
  Open();
  crypto::SessionCipher peerCipher(session_->Cipher().Key(), session_->Cipher().Iv());
  const std::string frame = GetParam().frame(peerCipher);
  peer_.Write(frame + "~");
  ASSERT_TRUE(recorder_.WaitCount(1)) << "nothing was delivered";
  const std::size_t carried = 1 + recorder_.All()[0].body.size();
  const std::int32_t counted = loop_.Run([&] { return session_->ReceiveCounter(); });
  if (GetParam().charged == Charged::WireBytes) {
    // An empty frame counts its delimiter.
    EXPECT_EQ(counted, static_cast<std::int32_t>(std::max<std::size_t>(frame.size(), 1)));
  } else {
    ASSERT_LT(frame.size() * 10, carried) << "the row needs a well-squeezed frame";
    EXPECT_EQ(counted, static_cast<std::int32_t>(carried));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionChargeTest,
    ::testing::Values(
        ChargeCase{"Plain",
                   [](crypto::SessionCipher& c) {
                     return Unterminated(protocol::EncodeFrame(
                         protocol::Command(protocol::kJsonMessage, "{\"t\":\"hi\"}"), c, false));
                   },
                   Charged::WireBytes},
        // Too short to be compressed; stuffing doubles it on the wire.
        ChargeCase{"PlainStuffed",
                   [](crypto::SessionCipher& c) {
                     return Unterminated(protocol::EncodeFrame(
                         protocol::Command(protocol::kJsonMessage, std::string(90, '~')), c,
                         false));
                   },
                   Charged::WireBytes},
        // Long but incompressible: sent plain, and charged as such.
        ChargeCase{"PlainIncompressible",
                   [](crypto::SessionCipher& c) {
                     std::mt19937 random(7);
                     std::string body(4000, '\0');
                     for (auto& b : body) b = static_cast<char>(random());
                     const std::string frame = Unterminated(protocol::EncodeFrame(
                         protocol::Command(protocol::kJsonMessage, body), c, false));
                     EXPECT_NE(static_cast<unsigned char>(frame[0]), protocol::kCompressedMarker);
                     return frame;
                   },
                   Charged::WireBytes},
        ChargeCase{"Encrypted",
                   [](crypto::SessionCipher& c) {
                     return Unterminated(protocol::EncodeFrame(
                         protocol::Command(protocol::kJsonMessage, std::string(99, 'x')), c, true));
                   },
                   Charged::WireBytes},
        ChargeCase{"Compressed",
                   [](crypto::SessionCipher& c) {
                     return Unterminated(protocol::EncodeFrame(ChatOf(65000), c, false));
                   },
                   Charged::PlainForm},
        ChargeCase{"CompressedAtTheLargestLength",
                   [](crypto::SessionCipher& c) {
                     return Unterminated(protocol::EncodeFrame(ChatOf(65534), c, false));
                   },
                   Charged::PlainForm},
        ChargeCase{"EncryptedCompressed",
                   [](crypto::SessionCipher& c) {
                     return Unterminated(protocol::EncodeFrame(ChatOf(20000), c, true));
                   },
                   Charged::PlainForm},
        // Unreadable frames are charged as they came, whatever length they claim.
        ChargeCase{"UnreadableClaimingTheLargestLength",
                   [](crypto::SessionCipher&) { return std::string("\xF0\xFF\xFFzz", 5); },
                   Charged::WireBytes},
        ChargeCase{"Empty", [](crypto::SessionCipher&) { return std::string(); },
                   Charged::WireBytes}),
    [](const auto& info) { return std::string(info.param.name); });

// A squeezed frame is one frame for the decay rule too: counted once, halved once.
TEST_F(SessionTest, CompressedFrameLongAfterTheWindowStartDecaysOnce) {
  Open();
  crypto::SessionCipher peerCipher(session_->Cipher().Key(), session_->Cipher().Iv());
  clock_.Set(80);
  peer_.Write(protocol::EncodeFrame(ChatOf(20000), peerCipher, false));
  ASSERT_TRUE(recorder_.WaitCount(1));
  const auto carried = static_cast<std::int32_t>(1 + recorder_.All()[0].body.size());
  EXPECT_EQ(loop_.Run([&] { return session_->ReceiveCounter(); }), carried / 2);
  EXPECT_EQ(loop_.Run([&] { return session_->ReceiveWindowStart(); }), 40);
}

// Squeezed chat messages behind the real filter with the default limits (window counted as
// 15 s): judged by what they carry, not by the few hundred bytes each takes on the wire.
enum class Verdict { Passed, Dropped, Banished };

struct SqueezedChatCase {
  const char* name;
  std::size_t bodySize;
  int messages;
  Verdict verdict;
};
void PrintTo(const SqueezedChatCase& c, std::ostream* os) { *os << c.name; }

class SessionSqueezedChatTest : public SessionTest,
                                public ::testing::WithParamInterface<SqueezedChatCase> {};

TEST_P(SessionSqueezedChatTest, IsJudgedByWhatItCarries) {
  OpenWith(std::make_shared<protocol::CommandHandler>(
      network::ReceiveLimitFilter(recorder_.Handler(), 60, 100)));
  crypto::SessionCipher cipher(session_->Cipher().Key(), session_->Cipher().Iv());
  std::string frames;
  for (int i = 0; i < GetParam().messages; ++i) {
    frames += protocol::EncodeFrame(ChatOf(GetParam().bodySize), cipher, false);
  }
  ASSERT_EQ(static_cast<unsigned char>(frames[0]), protocol::kCompressedMarker);
  peer_.TryWrite(frames);
  const auto messages = static_cast<std::size_t>(GetParam().messages);
  switch (GetParam().verdict) {
    case Verdict::Passed:
      ASSERT_TRUE(recorder_.WaitCount(messages));
      EXPECT_EQ(recorder_.CountCode(protocol::kJsonMessage), messages);
      EXPECT_EQ(log_.CountMentions("INFO: "), 0);
      break;
    case Verdict::Dropped:
      ASSERT_TRUE(WaitOn(loop_.Io(), [&] {
        return log_.CountMentions("INFO: Receive limit exceeded: 0: ") == GetParam().messages;
      })) << "the messages were not dropped";
      EXPECT_TRUE(loop_.Run([&] { return session_->IsOpen(); }));
      EXPECT_EQ(recorder_.All().size(), 0u);
      EXPECT_EQ(log_.CountMentions("INFO: Banished"), 0);
      break;
    case Verdict::Banished:
      ASSERT_TRUE(recorder_.WaitCode(protocol::kLogout)) << "the session was never banished";
      EXPECT_TRUE(peer_.WaitClosed());
      ASSERT_TRUE(ReleaseAndWaitGone());
      EXPECT_EQ(recorder_.CountCode(protocol::kJsonMessage), 0u);
      EXPECT_EQ(log_.CountMentions("INFO: Banished session: 0"), 1);
      EXPECT_EQ(log_.Lines().size(), 1u);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionSqueezedChatTest,
    ::testing::Values(
        // 801 bytes carried: 53 bytes/s.
        SqueezedChatCase{"SmallMessagePasses", 800, 1, Verdict::Passed},
        // 1,201 bytes carried: 80 bytes/s, over the first limit only.
        SqueezedChatCase{"LargerMessageIsDropped", 1200, 1, Verdict::Dropped},
        // Each carries 65,001 bytes; the three together take under 1,000 bytes on the wire.
        SqueezedChatCase{"LargestMessagesBanish", 65000, 3, Verdict::Banished}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlm::transport_test
