#pragma once
// One TCP connection: splits the stream into frames, hands decoded commands to the handler,
// writes sent frames in order through its queue, and reports its closure once (Command::Closure).
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/config.hpp"
#include "crypto/session_cipher.hpp"
#include "logging/clock.hpp"
#include "network/bad_input_log.hpp"
#include "network/server_counters.hpp"
#include "network/session_timer.hpp"
#include "protocol/command.hpp"

namespace vlm::network {

class OutputFlush;
class ReadBuffer;
class Session;

// The user the game has on a connection, 0 for none: the transport names it in its log lines
// and knows no users otherwise.
using UserLookup = std::function<std::int32_t(const Session&)>;

// Bounds on the encoded bytes waiting for a session's socket, from the moment they are sent: a
// peer that lets more than hardBytes pile up, or more than softBytes for softSeconds on end, is
// cut off. 0 or less is no such bound; softSeconds 0 or less cuts off at once past softBytes.
struct OutputLimits {
  std::int64_t hardBytes = config::Config::kDefaultOutputLimitHardBytes;
  std::int64_t softBytes = config::Config::kDefaultOutputLimitSoftBytes;
  std::int64_t softSeconds = config::Config::kDefaultOutputLimitSoftSeconds;

  static OutputLimits Of(const config::Config& config) {
    return {config.OutputLimitHardBytes(), config.OutputLimitSoftBytes(),
            config.OutputLimitSoftSeconds()};
  }
};

// How soon a sent frame goes to the socket. A deferrable one (a notice the client acts on at
// leisure) keeps its place in the session's queue but waits for the session's next write, at
// most OutputFlush::kDeferHold.
enum class Urgency { kPrompt, kDeferrable };

class Session : public std::enable_shared_from_this<Session> {
 public:
  // A peer may keep this many bytes buffered without a delimiter; one byte more closes it.
  static constexpr std::size_t kReceiveBufferLimit = 1024 * 1024;
  // How long output that is still being written may take once the peer has ended its side of
  // the connection; then the connection is closed with it unwritten.
  static constexpr std::chrono::seconds kEndedPeerLinger{10};

  explicit Session(boost::asio::io_context& io,
                   logging::SecondsClock clock = logging::MonotonicSeconds);
  virtual ~Session();

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  virtual void Start() {}
  // Closes the socket; a pending read then completes and reports the closure.
  virtual void Close();

  // Encodes now, writes later from the event loop, in call order.
  void Send(const protocol::Command& command);
  // The same for a payload already made by PreparePayload: a fan-out compresses once and only
  // encrypts and escapes per receiver. Given plainFrame, EscapeFrame(payload), a session that
  // does not encrypt takes those bytes as they are.
  void SendPrepared(std::string_view payload, std::string_view plainFrame = {},
                    Urgency urgency = Urgency::kPrompt);
  // SendPrepared on each of sessions[0, count), in order, the encrypting ones sealed together:
  // their outgoing streams advance side by side over the payload. A session listed twice gets
  // the frame twice, as with two calls.
  static void SendPreparedBatch(Session* const* sessions, std::size_t count,
                                std::string_view payload, std::string_view plainFrame = {},
                                Urgency urgency = Urgency::kPrompt);
  // Blocking write for a refusal before the session is started; a failure goes to stdout.
  void SendNow(const protocol::Command& command);

  // Commands that arrive from now on wait, unread, until ResumeCommands, and so does the
  // closure report; other sessions go on meanwhile. For an answer made off the event loop.
  // Meanwhile fan-outs reach the session as deferrable and wait for its answer (at most
  // OutputFlush::kAnswerHold): they go out with it.
  void HoldCommands();
  // Hands the waiting commands to the handler in order, then reads on.
  void ResumeCommands();

  void SetHandler(std::shared_ptr<protocol::CommandHandler> handler);
  // Frames, bytes and cut-offs are counted there from now on; the counters must outlive the
  // session.
  void SetCounters(ServerCounters* counters) { counters_ = counters; }
  void SetOutputLimits(const OutputLimits& limits) { outputLimits_ = limits; }
  // Encoded bytes sent and not yet taken by the socket, the write in flight included.
  std::size_t OutputWaiting() const { return sendQueue_.size() + writeBuffer_.size(); }
  void EnableEncryption();
  bool Encrypts() const { return encrypt_; }
  crypto::SessionCipher& Cipher() { return cipher_; }
  boost::asio::ip::tcp::socket& Socket() { return socket_; }

  // Log lines name the connection's user through users from now on; it must outlive the
  // session.
  void SetUserLookup(const UserLookup* users) { users_ = users; }
  // The user that lookup names, 0 without one.
  std::int32_t User() const;
  // Closes the connection, with one line naming its address, unless EndLoginDeadline comes
  // within timeout: a connection that never registers would hold a capacity slot for ever.
  // Called again (after a Logout) it starts a new deadline.
  void StartLoginDeadline(std::chrono::seconds timeout);
  void EndLoginDeadline();
  bool IsOpen() const { return open_; }
  // False once the connection is closed or cut off: frames sent to it are never written.
  bool TakesFrames() const { return open_ && !cutOff_ && socket_.is_open(); }
  std::string RemoteAddress() const { return remoteAddress_; }
  // Received bytes per second over the current window, which counts as at least 15 seconds.
  double ReceiveRate() const;

  // Whether a line about this connection's bad input of kind is to be written now, as it is;
  // when not, it is counted into the summary lines (see BadInputLog).
  bool TakeBadInputLine(BadInput kind);
  // Writes a summary line for each kind counted since the last, "until the connection closed"
  // when atClose.
  void WriteBadInputSummaries(bool atClose);

 protected:
  // Runs the write steps.
  friend class OutputFlush;

  void ReadNext();
  void HandleRead(const boost::system::error_code& error);
  void HandleBytes(const char* data, std::size_t size);
  void HandleFrame(std::string_view frame);
  // Adds a frame's bytes to the receive counter under the decay rule.
  void CountReceived(std::size_t bytes);
  void DoWrite();
  void DoDeferredWrite();
  void DoAwaitedWrite();
  void HandleWrite(const boost::system::error_code& error);
  void ReportClosed();

  std::string EncodeFrame(const protocol::Command& command);
  protocol::Command DecodeFrame(std::string_view frame);

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::socket socket_;
  crypto::SessionCipher cipher_;
  bool encrypt_ = false;
  // The receive buffer: the start of a frame whose delimiter has not arrived yet. Whole frames
  // are handled straight from the read buffer that the event loop's sessions share.
  std::string receiveBuffer_;
  // The send queue: frames sealed since the last write began, back to back in Send order.
  std::string sendQueue_;
  std::shared_ptr<protocol::CommandHandler> handler_;
  std::string remoteAddress_;
  // The same address, and the port, as the transport has them.
  boost::asio::ip::address remoteIp_;
  std::uint16_t remotePort_ = 0;
  bool open_ = true;
  logging::SecondsClock clock_;
  std::int64_t receiveWindowStart_;
  std::int32_t receiveCounter_ = 0;
  std::chrono::milliseconds endedPeerLinger_ = kEndedPeerLinger;

 private:
  // For the direct reads and writes, which must never wait.
  void MakeNonBlocking(boost::system::error_code& error);
  void CloseOverlongFrame();
  void StartWrite();
  // The read side has ended: a write that cannot finish must not keep the connection for ever.
  void PeerEnded();
  void StartLinger();
  void FinishWrite();
  void Deliver(protocol::Command command);
  void CutOff(const std::string& reason);
  void CountSent(std::size_t frameBytes);
  void WriteBadInputSummaries(bool atClose, std::int32_t user);
  // Frames were appended to the send queue from `before` on: the bound, the counters and the
  // write step.
  void FinishSend(std::size_t before, Urgency urgency);
  // Cuts the session off if what waits for its socket is over a bound of outputLimits_.
  bool OverOutputLimit();
  // The urgency of a fan-out's copy for this session.
  Urgency FanOutUrgency(Urgency urgency) const;
  // Asks for the write step of this session's queue, once until it runs.
  void ScheduleWrite(Urgency urgency);
  void WriteQueued();

  // The bytes of the write in flight, taken whole from the send queue; the two buffers trade
  // places, so both keep their capacity from round to round.
  std::string writeBuffer_;
  ReadBuffer& readBuffer_;
  OutputFlush& outputFlush_;
  // True while a DoWrite step is scheduled: one per session and write step, however many frames.
  bool writePosted_ = false;
  // True while a deferred write step is scheduled.
  bool deferredPosted_ = false;
  // True while a write step for output held back until the session's answer is scheduled.
  bool awaitingPosted_ = false;
  // When a write step last wrote this session: a busy loop holds its next write until the hold
  // after that.
  std::chrono::steady_clock::time_point lastWritten_{};
  // True from the start of an asynchronous write until it completes; stays true after a failed
  // write, so later frames are only queued.
  bool writing_ = false;
  bool cutOff_ = false;
  OutputLimits outputLimits_;
  // Since when (clock_) more than the soft bound has been waiting, if it is now.
  std::optional<std::int64_t> overSoftSince_;
  bool nonBlocking_ = false;
  bool held_ = false;
  // The read loop ended at a held command and ResumeCommands restarts it.
  bool readStopped_ = false;
  bool closureHeld_ = false;
  // The login deadline, and once the peer has ended its side the linger of its output.
  SessionTimer deadline_;
  bool loginDeadlineEnded_ = false;
  bool peerEnded_ = false;
  bool lingering_ = false;
  ServerCounters* counters_ = nullptr;
  const UserLookup* users_ = nullptr;
  // Lines of each kind of bad input written in full, and those counted since the last summary;
  // the user at the first of those, for a summary the destructor writes.
  BadInputLog& badInputLog_;
  std::array<std::uint32_t, kBadInputKinds> badInputWritten_{};
  std::array<std::uint64_t, kBadInputKinds> badInputCounted_{};
  bool badInputSummaryDue_ = false;
  std::int32_t badInputUser_ = 0;
};

}  // namespace vlm::network
