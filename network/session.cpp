#include "network/session.hpp"

#include <cstring>
#include <exception>
#include <iostream>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/format.hpp>
#include <boost/system/system_error.hpp>

#include "logging/logger.hpp"
#include "network/commands.hpp"
#include "network/frame_codec.hpp"
#include "network/traffic_counter.hpp"

namespace network {

Session::Session(boost::asio::io_context& io, SecondsClock clock)
    : io_(io),
      socket_(io),
      // One byte over the limit is how read_until reports a peer that never sends a delimiter.
      receiveBuffer_(kReceiveBufferLimit + 1),
      clock_(std::move(clock)),
      receiveWindowStart_(clock_()),
      sendWindowStart_(receiveWindowStart_) {}

Session::~Session() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void Session::Close() {
  boost::system::error_code error;
  socket_.close(error);
  if (error) throw boost::system::system_error(error, "close");
}

void Session::Send(const Command& command) { SendPrepared(PreparePayload(command)); }

void Session::SendPrepared(std::string payload) {
  std::string frame = SealFrame(std::move(payload), cipher_, encrypt_);
  CountWithDecay(sendCounter_, sendWindowStart_, frame.size(), clock_());
  // Frames sent before the posted step runs ride on the same post, in Send order: a fan-out
  // of many commands costs one posted step per session, not one per frame.
  posted_.push_back(std::move(frame));
  if (posted_.size() == 1) {
    boost::asio::post(io_, [self = shared_from_this()] { self->DoPostedWrites(); });
  }
}

void Session::DoPostedWrites() {
  // Sends made by the steps below start a post of their own.
  std::swap(posted_, taking_);
  for (std::string& frame : taking_) DoWrite(std::move(frame));
  taking_.clear();
  // Everything this round produced leaves in one write, after the round's input is handled.
  if (!writing_ && !cutOff_ && !sendQueue_.empty()) StartWrite();
}

void Session::SendNow(const Command& command) {
  const std::string frame = EncodeFrame(command);
  CountWithDecay(sendCounter_, sendWindowStart_, frame.size(), clock_());
  boost::system::error_code error;
  // A blocking write, whatever an earlier queued write left the socket in.
  socket_.non_blocking(false, error);
  boost::asio::write(socket_, boost::asio::buffer(frame), error);
  if (error) std::cout << "write: " << error.message() << std::endl;
}

void Session::SetHandler(std::shared_ptr<CommandHandler> handler) { handler_ = std::move(handler); }

void Session::EnableEncryption() { encrypt_ = true; }

double Session::ReceiveRate() const {
  return WindowRate(receiveCounter_, receiveWindowStart_, clock_());
}

void Session::ReadNext() {
  boost::asio::async_read_until(
      socket_, receiveBuffer_, kDelimiter,
      [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
        self->HandleRead(error);
      });
}

void Session::HandleRead(const boost::system::error_code& error) {
  if (error) {
    if (error == boost::asio::error::not_found) {
      // The buffer is full and holds no delimiter: no frame can ever complete.
      LogError((boost::format("Closing session from %s: more than %d bytes without a frame "
                              "delimiter") %
                remoteAddress_ % kReceiveBufferLimit)
                   .str());
      boost::system::error_code ignored;
      socket_.close(ignored);
    }
    ReportClosed();
    return;
  }

  const auto data = receiveBuffer_.data();
  const char* begin = static_cast<const char*>(data.data());
  const void* lastDelimiter = ::memrchr(begin, kDelimiter, data.size());
  if (lastDelimiter != nullptr) {
    const char* end = static_cast<const char*>(lastDelimiter) + 1;
    std::string frame;
    for (const char* p = begin; p != end;) {
      const char* delimiter =
          static_cast<const char*>(std::memchr(p, kDelimiter, static_cast<std::size_t>(end - p)));
      frame.assign(p, delimiter);
      CountWithDecay(receiveCounter_, receiveWindowStart_, frame.size(), clock_());
      HandleFrame(frame);
      p = delimiter + 1;
    }
    // Nothing above touches the buffer, so the bytes can stay in place until now.
    receiveBuffer_.consume(static_cast<std::size_t>(end - begin));
  }
  ReadNext();
}

void Session::HandleFrame(const std::string& frame) {
  if (frame.empty()) {
    LogError("Too short data");
    return;
  }
  if (!handler_) return;
  try {
    Deliver(DecodeFrame(frame));
  } catch (const std::exception& e) {
    // One bad frame or command costs that frame only, never the session or the server.
    LogError((boost::format("Dropped a frame of %d bytes from %s: %s") % frame.size() %
              remoteAddress_ % e.what())
                 .str());
  }
}

void Session::Deliver(Command command) {
  // The handler may replace itself through SetHandler while it runs.
  const std::shared_ptr<CommandHandler> handler = handler_;
  if (handler && *handler) (*handler)(std::move(command));
}

void Session::DoWrite(std::string frame) {
  // The connection of a cut-off peer is gone; holding more of its frames only costs memory.
  if (cutOff_) return;
  queuedBytes_ += frame.size();
  sendQueue_.push_back(std::move(frame));
  if (queuedBytes_ > kSendQueueLimit) {
    CutOff((boost::format("more than %d bytes of frames waiting to be written") %
            kSendQueueLimit)
               .str());
    return;
  }
}

void Session::StartWrite() {
  // Everything queued goes out in one gather write, in queue order.
  writeBuffers_.clear();
  for (const std::string& queued : sendQueue_) {
    writeBuffers_.emplace_back(queued.data(), queued.size());
  }
  // Most writes fit the socket buffer at once: try that before paying for an asynchronous one.
  boost::system::error_code error;
  socket_.non_blocking(true, error);
  std::size_t frames = 0;
  while (!error && frames < writeBuffers_.size()) {
    // One call takes a bounded number of buffers; loop while the socket takes more.
    std::size_t written = socket_.write_some(
        QueuedBuffers{writeBuffers_.data() + frames, writeBuffers_.data() + writeBuffers_.size()},
        error);
    while (frames < writeBuffers_.size() && written >= writeBuffers_[frames].size()) {
      written -= writeBuffers_[frames].size();
      ++frames;
    }
    if (frames < writeBuffers_.size()) writeBuffers_[frames] += written;
  }
  if (error && error != boost::asio::error::would_block && error != boost::asio::error::try_again) {
    writing_ = true;
    HandleWrite(error, 0);
    return;
  }
  if (frames == writeBuffers_.size()) {
    PopWritten(frames);
    return;
  }
  writing_ = true;
  const QueuedBuffers buffers{writeBuffers_.data() + frames,
                              writeBuffers_.data() + writeBuffers_.size()};
  boost::asio::async_write(
      socket_, buffers,
      [self = shared_from_this(), frames = writeBuffers_.size()](
          const boost::system::error_code& error, std::size_t) { self->HandleWrite(error, frames); });
}

void Session::PopWritten(std::size_t frames) {
  for (std::size_t i = 0; i < frames && !sendQueue_.empty(); ++i) {
    queuedBytes_ -= sendQueue_.front().size();
    sendQueue_.pop_front();
  }
}

void Session::HandleWrite(const boost::system::error_code& error, std::size_t frames) {
  if (error) {
    // The chain ends here; writing_ stays set so later frames are only queued.
    ReportClosed();
    return;
  }
  PopWritten(frames);
  writing_ = false;
  if (!sendQueue_.empty()) StartWrite();
}

void Session::CutOff(const std::string& reason) {
  cutOff_ = true;
  LogError((boost::format("Closing session of user %d from %s: %s") % userId_ % remoteAddress_ %
            reason)
               .str());
  boost::system::error_code ignored;
  socket_.close(ignored);
  // The aborted read and write report the closure as well; this makes it independent of them.
  ReportClosed();
}

void Session::ReportClosed() {
  if (!open_) return;
  open_ = false;
  if (!handler_) return;
  try {
    Deliver(userId_ > 0 ? Command(Logout(userId_)) : Command(Logout()));
  } catch (const std::exception& e) {
    LogError((boost::format("Handling the closure of the session from %s failed: %s") %
              remoteAddress_ % e.what())
                 .str());
  }
}

std::string Session::EncodeFrame(const Command& command) {
  return network::EncodeFrame(command, cipher_, encrypt_);
}

Command Session::DecodeFrame(const std::string& frame) {
  return network::DecodeFrame(frame, cipher_, shared_from_this());
}

}  // namespace network
