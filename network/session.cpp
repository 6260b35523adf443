#include "network/session.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/format.hpp>
#include <boost/system/system_error.hpp>

#include "logging/logger.hpp"
#include "network/output_flush.hpp"
#include "protocol/commands.hpp"
#include "protocol/frame_codec.hpp"
#include "protocol/traffic_counter.hpp"

namespace vlm::network {

// One read buffer per event loop, shared by its sessions: each read is handled whole before
// the loop runs anything else, so only an unfinished frame at its end is copied into the
// session, and an idle session holds no read buffer of its own.
class ReadBuffer : public boost::asio::execution_context::service {
 public:
  static constexpr std::size_t kSize = 64 * 1024;
  inline static boost::asio::execution_context::id id;

  explicit ReadBuffer(boost::asio::execution_context& context) : service(context) {}
  char* Data() { return bytes_.data(); }

 private:
  void shutdown() override {}

  std::array<char, kSize> bytes_{};
};

Session::Session(boost::asio::io_context& io, logging::SecondsClock clock)
    : io_(io),
      socket_(io),
      clock_(std::move(clock)),
      receiveWindowStart_(clock_()),
      readBuffer_(boost::asio::use_service<ReadBuffer>(io)),
      outputFlush_(boost::asio::use_service<OutputFlush>(io)),
      deadline_(io),
      badInputLog_(boost::asio::use_service<BadInputLog>(io)) {}

Session::~Session() {
  // Counted after the closure's summaries, which is rare: the users may be gone by now.
  if (badInputSummaryDue_) WriteBadInputSummaries(true, badInputUser_);
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void Session::Close() {
  // As before a frame: the lines that explain the end go out now (the loop does not wait).
  logging::Logger::Instance().FlushSoon();
  boost::system::error_code error;
  socket_.close(error);
  if (error) throw boost::system::system_error(error, "close");
}

void Session::Send(const protocol::Command& command) {
  SendPrepared(protocol::PreparePayload(command));
}

void Session::SendPrepared(std::string_view payload, std::string_view plainFrame,
                           Urgency urgency) {
  // The connection of a cut-off peer is gone; making more frames for it only costs memory.
  if (cutOff_) return;
  const std::size_t before = sendQueue_.size();
  if (!encrypt_ && !plainFrame.empty()) {
    sendQueue_.append(plainFrame.data(), plainFrame.size());
  } else if (encrypt_) {
    // Sealed as a fan-out of one: staging the ciphertext and escaping it in one pass beats
    // encrypting and escaping in the queue (an answer, say, or the frames of a login).
    std::string* const queue = &sendQueue_;
    crypto::SessionCipher* const cipher = &cipher_;
    protocol::AppendSealedFrames(&queue, &cipher, 1, payload);
  } else {
    protocol::AppendSealedFrame(sendQueue_, payload, cipher_, false);
  }
  FinishSend(before, urgency);
}

void Session::SendPreparedBatch(Session* const* sessions, std::size_t count,
                                std::string_view payload, std::string_view plainFrame,
                                Urgency urgency) {
  // The lanes of one interleaved encryption step.
  constexpr std::size_t kBatch = crypto::CfbStream::kLanes;
  std::array<Session*, kBatch> sealing;
  std::array<std::string*, kBatch> queues;
  std::array<crypto::SessionCipher*, kBatch> ciphers;
  std::array<std::size_t, kBatch> before;
  std::size_t pending = 0;
  const auto seal = [&] {
    protocol::AppendSealedFrames(queues.data(), ciphers.data(), pending, payload);
    for (std::size_t i = 0; i < pending; ++i) {
      sealing[i]->FinishSend(before[i], sealing[i]->FanOutUrgency(urgency));
    }
    pending = 0;
  };
  for (std::size_t i = 0; i < count; ++i) {
    Session* const session = sessions[i];
    if (session->cutOff_) continue;
    if (!session->encrypt_) {
      session->SendPrepared(payload, plainFrame, session->FanOutUrgency(urgency));
      continue;
    }
    // One stream cannot be a lane twice: its first frame is sealed before the second.
    if (std::find(sealing.begin(), sealing.begin() + pending, session) !=
        sealing.begin() + pending) {
      seal();
    }
    sealing[pending] = session;
    queues[pending] = &session->sendQueue_;
    ciphers[pending] = &session->cipher_;
    before[pending] = session->sendQueue_.size();
    if (++pending == kBatch) seal();
  }
  if (pending != 0) seal();
}

Urgency Session::FanOutUrgency(Urgency urgency) const {
  // A client waiting for its answer from off the loop (its login, say) gets what the others
  // send it with that answer; in a storm of logins most sessions wait so, and writing each
  // of them per step would take the loop's core.
  return held_ ? Urgency::kDeferrable : urgency;
}

void Session::FinishSend(std::size_t before, Urgency urgency) {
  const std::size_t frameBytes = sendQueue_.size() - before;
  // Counted from here on, not from the posted step: one handler call may send a great many
  // frames to one session before the event loop gets to write any of them.
  if (OverOutputLimit()) return;
  CountSent(frameBytes);
  ScheduleWrite(urgency);
}

bool Session::OverOutputLimit() {
  const auto waiting = static_cast<std::int64_t>(OutputWaiting());
  const OutputLimits& limits = outputLimits_;
  if (limits.hardBytes > 0 && waiting > limits.hardBytes) {
    CutOff((boost::format("more than %d bytes of frames waiting to be written") %
            limits.hardBytes)
               .str());
    return true;
  }
  if (limits.softBytes <= 0 || waiting <= limits.softBytes) {
    overSoftSince_.reset();
    return false;
  }
  const std::int64_t now = clock_();
  if (!overSoftSince_) overSoftSince_ = now;
  if (now - *overSoftSince_ < limits.softSeconds) return false;
  CutOff((boost::format("more than %d bytes of frames waiting to be written for %d seconds") %
          limits.softBytes % std::max<std::int64_t>(limits.softSeconds, 0))
             .str());
  return true;
}

void Session::ScheduleWrite(Urgency urgency) {
  // The write waits for the loop's write step, which runs once the frames ready in this round
  // are handled: a fan-out of many commands costs one write per session.
  if (writePosted_) return;
  if (urgency == Urgency::kDeferrable) {
    if (deferredPosted_) return;
    if (held_) {
      // Its answer is on the way and takes this along; a write of its own now would cost the
      // loop a write per waiting session and step.
      if (awaitingPosted_) return;
      awaitingPosted_ = true;
      outputFlush_.ScheduleAwaitingAnswer(shared_from_this());
      return;
    }
    deferredPosted_ = true;
    outputFlush_.ScheduleDeferred(shared_from_this());
    return;
  }
  writePosted_ = true;
  outputFlush_.Schedule(shared_from_this());
}

void Session::SendNow(const protocol::Command& command) {
  const std::string frame = EncodeFrame(command);
  CountSent(frame.size());
  boost::system::error_code error;
  // A blocking write, whatever an earlier queued write left the socket in.
  socket_.non_blocking(false, error);
  nonBlocking_ = false;
  boost::asio::write(socket_, boost::asio::buffer(frame), error);
  if (error) logging::LogError("write: %s", error.message());
}

void Session::CountSent(std::size_t frameBytes) {
  if (counters_) {
    counters_->framesSent.Add();
    counters_->bytesSent.Add(frameBytes);
  }
}

void Session::EndLoginDeadline() {
  loginDeadlineEnded_ = true;
  if (!lingering_) deadline_.cancel();
}

std::int32_t Session::User() const { return users_ != nullptr && *users_ ? (*users_)(*this) : 0; }

void Session::StartLoginDeadline(std::chrono::seconds timeout) {
  // The timer is the linger's now, which closes the connection sooner.
  if (lingering_) return;
  loginDeadlineEnded_ = false;
  deadline_.expires_after(timeout);
  // Weak: the deadline must not keep a session alive that its connection has left.
  deadline_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    const std::shared_ptr<Session> self = weak.lock();
    if (error || !self || self->loginDeadlineEnded_ || self->lingering_ ||
        !self->socket_.is_open()) {
      return;
    }
    if (self->counters_) self->counters_->loginDeadlineClosures.Add();
    logging::LogInfo("Login timeout: closing the connection from %s", self->remoteAddress_);
    logging::Logger::Instance().FlushSoon();
    boost::system::error_code ignored;
    // The aborted read reports the closure.
    self->socket_.close(ignored);
  });
}

void Session::SetHandler(std::shared_ptr<protocol::CommandHandler> handler) {
  handler_ = std::move(handler);
}

void Session::EnableEncryption() { encrypt_ = true; }

double Session::ReceiveRate() const {
  return protocol::WindowRate(receiveCounter_, receiveWindowStart_, clock_());
}

bool Session::TakeBadInputLine(BadInput kind) {
  const auto k = static_cast<std::size_t>(kind);
  if (badInputWritten_[k] < kLinesInFull && badInputLog_.TakeAddressLine(remoteIp_, kind)) {
    ++badInputWritten_[k];
    return true;
  }
  ++badInputCounted_[k];
  if (counters_) counters_->logLinesSummarised.Add();
  if (!badInputSummaryDue_) {
    badInputSummaryDue_ = true;
    badInputUser_ = User();
    badInputLog_.ScheduleSummary(weak_from_this());
  }
  return false;
}

void Session::WriteBadInputSummaries(bool atClose) { WriteBadInputSummaries(atClose, User()); }

void Session::WriteBadInputSummaries(bool atClose, std::int32_t user) {
  badInputSummaryDue_ = false;
  for (std::size_t k = 0; k < kBadInputKinds; ++k) {
    if (badInputCounted_[k] == 0) continue;
    const auto kind = static_cast<BadInput>(k);
    logging::Logger::Instance().Write(
        BadInputLevel(kind),
        BadInputSummary(kind, badInputCounted_[k], atClose, remoteAddress_, remotePort_, user));
    badInputCounted_[k] = 0;
  }
}

void Session::ReadNext() {
  // Waits for readiness only; HandleRead reads into the shared buffer.
  socket_.async_wait(boost::asio::ip::tcp::socket::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& error) {
                       self->HandleRead(error);
                     });
}

void Session::HandleRead(const boost::system::error_code& error) {
  if (error) {
    ReportClosed();
    PeerEnded();
    return;
  }
  // Never more than one byte past the bound without a delimiter.
  const std::size_t room =
      std::min(ReadBuffer::kSize, kReceiveBufferLimit + 1 - receiveBuffer_.size());
  boost::system::error_code readError;
  MakeNonBlocking(readError);
  std::size_t size = 0;
  if (!readError) {
    size = socket_.read_some(boost::asio::buffer(readBuffer_.Data(), room), readError);
  }
  if (readError == boost::asio::error::would_block || readError == boost::asio::error::try_again) {
    ReadNext();
    return;
  }
  if (readError) {
    ReportClosed();
    PeerEnded();
    return;
  }
  HandleBytes(readBuffer_.Data(), size);
  if (held_) {
    readStopped_ = true;
    return;
  }
  if (size == room) {
    // More may be waiting, and readiness is signalled on new data only: read again after
    // the other sessions of this round.
    boost::asio::post(io_, [self = shared_from_this()] { self->HandleRead({}); });
  } else {
    ReadNext();
  }
}

void Session::HandleBytes(const char* data, std::size_t size) {
  if (held_) {
    // Kept for ResumeCommands; the read stops until then, so this grows by one read at most.
    receiveBuffer_.append(data, size);
    return;
  }
  const char* p = data;
  const char* const end = data + size;
  const auto handle = [this](std::string_view frame) {
    if (counters_) {
      counters_->framesReceived.Add();
      // The delimiter too: these count bytes on the wire.
      counters_->bytesReceived.Add(frame.size() + 1);
    }
    HandleFrame(frame);
  };
  if (!receiveBuffer_.empty()) {
    const char* delimiter = static_cast<const char*>(std::memchr(p, protocol::kDelimiter, size));
    receiveBuffer_.append(p, delimiter != nullptr ? delimiter : end);
    if (receiveBuffer_.size() > kReceiveBufferLimit) {
      CloseOverlongFrame();
      return;
    }
    if (delimiter == nullptr) return;
    handle(receiveBuffer_);
    // A frame of a megabyte leaves no megabyte behind.
    if (receiveBuffer_.capacity() > ReadBuffer::kSize) {
      std::string().swap(receiveBuffer_);
    } else {
      receiveBuffer_.clear();
    }
    p = delimiter + 1;
  }
  // A handler that held the commands leaves the rest for ResumeCommands.
  while (!held_ && socket_.is_open()) {
    const char* delimiter = static_cast<const char*>(
        std::memchr(p, protocol::kDelimiter, static_cast<std::size_t>(end - p)));
    if (delimiter == nullptr) break;
    handle(std::string_view(p, static_cast<std::size_t>(delimiter - p)));
    p = delimiter + 1;
  }
  if (!socket_.is_open()) {
    // A handler that closed the connection (a banishment, say) ends its reading: the frames
    // still buffered from it are dropped unhandled.
    const void* last = ::memrchr(p, protocol::kDelimiter, static_cast<std::size_t>(end - p));
    if (last != nullptr) p = static_cast<const char*>(last) + 1;
  }
  receiveBuffer_.append(p, end);
}

void Session::HoldCommands() { held_ = true; }

void Session::ResumeCommands() {
  held_ = false;
  // Output that waited for an answer which sent nothing waits no longer than other deferred
  // output from here on.
  if (!sendQueue_.empty()) ScheduleWrite(Urgency::kDeferrable);
  if (readStopped_) {
    readStopped_ = false;
    // The frames that came with and after the held one first, then the socket again.
    std::string buffered;
    buffered.swap(receiveBuffer_);
    HandleBytes(buffered.data(), buffered.size());
    if (held_) {
      readStopped_ = true;
    } else {
      // Whatever arrived meanwhile was signalled while nobody waited: read at once.
      boost::asio::post(io_, [self = shared_from_this()] { self->HandleRead({}); });
    }
  }
  if (closureHeld_ && !held_) {
    closureHeld_ = false;
    ReportClosed();
  }
}

void Session::MakeNonBlocking(boost::system::error_code& error) {
  // Each change is a system call; the mode stays once set.
  if (nonBlocking_) return;
  socket_.non_blocking(true, error);
  nonBlocking_ = !error;
}

void Session::CloseOverlongFrame() {
  // No frame can ever complete in a bounded buffer.
  logging::LogError((boost::format("Closing session from %s: more than %d bytes without a frame "
                                   "delimiter") %
                     remoteAddress_ % kReceiveBufferLimit)
                        .str());
  std::string().swap(receiveBuffer_);
  logging::Logger::Instance().FlushSoon();
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void Session::CountReceived(std::size_t bytes) {
  protocol::CountWithDecay(receiveCounter_, receiveWindowStart_, bytes, clock_());
}

// Each frame is counted once, before its command is judged: one decay step per frame.
void Session::HandleFrame(std::string_view frame) {
  if (frame.empty()) {
    // An empty frame counts its delimiter: a flood of bare delimiters raises the rate like
    // any other traffic.
    CountReceived(1);
    if (TakeBadInputLine(BadInput::kTooShortData)) logging::LogError("Too short data");
    // Judged by the receive limits as a command nothing handles (code 0), as an unreadable
    // frame is, so a flood of them is throttled and banished instead of logged for ever.
    Deliver(protocol::Command(0, std::string(), shared_from_this()));
    return;
  }
  if (!handler_) {
    CountReceived(frame.size());
    return;
  }
  std::optional<protocol::Command> command;
  try {
    command.emplace(DecodeFrame(frame));
    // 300 bytes on the wire must not pass the limits with 64 KiB for the handler to log and
    // relay.
    CountReceived(protocol::FrameCharge(frame.size(), command->body().size()));
    Deliver(std::move(*command));
  } catch (const std::exception& e) {
    if (!command) {
      CountReceived(frame.size());
      // An unreadable frame is judged by the receive limits as a command nothing handles
      // (code 0), so a flood of them is throttled and banished like any other, not logged
      // line by line for ever.
      Deliver(protocol::Command(0, std::string(), shared_from_this()));
      if (!socket_.is_open()) return;
    }
    // One bad frame or command costs that frame only, never the session or the server.
    if (TakeBadInputLine(BadInput::kDroppedFrame)) {
      logging::LogError((boost::format("Dropped a frame of %d bytes from %s: %s") % frame.size() %
                         remoteAddress_ % e.what())
                            .str());
    }
  }
}

void Session::Deliver(protocol::Command command) {
  // The handler may replace itself through SetHandler while it runs.
  const std::shared_ptr<protocol::CommandHandler> handler = handler_;
  if (handler && *handler) (*handler)(std::move(command));
}

void Session::DoWrite() {
  writePosted_ = false;
  WriteQueued();
}

void Session::DoDeferredWrite() {
  deferredPosted_ = false;
  WriteQueued();
}

void Session::DoAwaitedWrite() {
  awaitingPosted_ = false;
  WriteQueued();
}

void Session::WriteQueued() {
  if (!writing_ && !cutOff_ && !sendQueue_.empty()) StartWrite();
}

void Session::StartWrite() {
  // The lines logged before a frame go out with it rather than a period later, so whoever sees
  // the frame finds them soon; the loop never waits for the logger's writes.
  logging::Logger::Instance().FlushSoon();
  // Everything queued goes out in one write, in queue order.
  writeBuffer_.swap(sendQueue_);
  // Most writes fit the socket buffer at once: try that before paying for an asynchronous one.
  boost::system::error_code error;
  MakeNonBlocking(error);
  std::size_t written = 0;
  if (!error) written = socket_.write_some(boost::asio::buffer(writeBuffer_), error);
  if (error && error != boost::asio::error::would_block && error != boost::asio::error::try_again) {
    writing_ = true;
    HandleWrite(error);
    return;
  }
  if (written == writeBuffer_.size()) {
    FinishWrite();
    return;
  }
  writing_ = true;
  if (peerEnded_) StartLinger();
  boost::asio::async_write(
      socket_, boost::asio::buffer(writeBuffer_.data() + written, writeBuffer_.size() - written),
      [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
        self->HandleWrite(error);
      });
}

void Session::PeerEnded() {
  peerEnded_ = true;
  if (writing_) StartLinger();
}

void Session::StartLinger() {
  // Nothing counts this connection against the capacity any more, and a peer that never reads
  // again would otherwise hold it, and what it queued, until the server stops.
  if (lingering_ || !socket_.is_open()) return;
  lingering_ = true;
  deadline_.expires_after(endedPeerLinger_);
  deadline_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    const std::shared_ptr<Session> self = weak.lock();
    if (error || !self) return;
    self->lingering_ = false;
    // A write that finished meanwhile took its output along; the next one that sticks waits
    // a linger of its own.
    if (!self->writing_ || !self->socket_.is_open()) return;
    logging::LogError(
        (boost::format("Closing session of user %d from %s: its output went unread for "
                       "%d ms after the peer ended the connection") %
         self->User() % self->remoteAddress_ % self->endedPeerLinger_.count())
            .str());
    logging::Logger::Instance().FlushSoon();
    boost::system::error_code ignored;
    // The aborted write ends the last operation that holds the session.
    self->socket_.close(ignored);
  });
}

void Session::HandleWrite(const boost::system::error_code& error) {
  if (error) {
    // The chain ends here; writing_ stays set so later frames are only queued.
    ReportClosed();
    return;
  }
  writing_ = false;
  FinishWrite();
  if (!sendQueue_.empty()) StartWrite();
}

void Session::FinishWrite() {
  // A burst's worth of buffer is not kept for the rest of a session's life.
  constexpr std::size_t kKeptCapacity = 64 * 1024;
  if (writeBuffer_.capacity() > kKeptCapacity) {
    std::string().swap(writeBuffer_);
  } else {
    writeBuffer_.clear();
  }
  // What waits now is what was sent since the write began.
  if (static_cast<std::int64_t>(sendQueue_.size()) <= outputLimits_.softBytes) {
    overSoftSince_.reset();
  }
}

void Session::CutOff(const std::string& reason) {
  cutOff_ = true;
  if (counters_) counters_->sendQueueCutOffs.Add();
  logging::LogError(
      (boost::format("Closing session of user %d from %s: %s") % User() % remoteAddress_ % reason)
          .str());
  logging::Logger::Instance().FlushSoon();
  boost::system::error_code ignored;
  socket_.close(ignored);
  // Frames not yet handed to a write are dropped now; those a write points into stay until it
  // completes.
  std::string().swap(sendQueue_);
  // Reported from the event loop, not from inside the Send that may run in the middle of a
  // fan-out to other sessions; the aborted read and write report it as well, which makes no
  // second report.
  boost::asio::post(io_, [self = shared_from_this()] { self->ReportClosed(); });
}

void Session::ReportClosed() {
  if (!open_) return;
  // Told after the commands that came before it.
  if (held_) {
    closureHeld_ = true;
    return;
  }
  // Before the closure's own lines, while the connection's user is still known.
  if (badInputSummaryDue_) WriteBadInputSummaries(true);
  open_ = false;
  if (!handler_) return;
  try {
    Deliver(protocol::Command::Closure(weak_from_this()));
  } catch (const std::exception& e) {
    logging::LogError((boost::format("Handling the closure of the session from %s failed: %s") %
                       remoteAddress_ % e.what())
                          .str());
  }
}

std::string Session::EncodeFrame(const protocol::Command& command) {
  return protocol::EncodeFrame(command, cipher_, encrypt_);
}

protocol::Command Session::DecodeFrame(std::string_view frame) {
  return protocol::DecodeFrame(frame, cipher_, shared_from_this());
}

}  // namespace vlm::network
