#include "client/connection.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "client/errors.hpp"
#include "client/host_port.hpp"
#include "protocol/frame_codec.hpp"
#include "protocol/traffic_counter.hpp"

namespace vlm::client {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds Remaining(Clock::time_point deadline) {
  return std::max(milliseconds(0),
                  std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

}  // namespace

Connection::Connection()
    : socket_(io_),
      placeholderCipher_(
          std::make_unique<crypto::SessionCipher>(std::string(16, '\0'), std::string(16, '\0'))) {}

Connection::~Connection() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void Connection::Connect(const std::string& host, std::uint16_t port, milliseconds timeout) {
  using boost::asio::ip::tcp;
  const Clock::time_point deadline = Clock::now() + timeout;
  const std::string where = FormatHostPort(host, port);
  boost::system::error_code error;
  tcp::resolver resolver(io_);
  const tcp::resolver::results_type endpoints = resolver.resolve(
      IsIpv6Literal(host) ? tcp::v6() : tcp::v4(), host, std::to_string(port), error);
  if (error) {
    throw boost::system::system_error(error, "resolve " + host);
  }

  bool done = false;
  bool interrupted = false;
  error = boost::asio::error::host_not_found;
  // The interrupt ends the connect by closing the socket, which completes it as aborted.
  std::optional<boost::asio::posix::stream_descriptor> wake;
  if (interruptFd_ >= 0) {
    wake.emplace(io_, ::dup(interruptFd_));
    wake->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                     [&](const boost::system::error_code& result) {
                       if (result) return;
                       interrupted = true;
                       boost::system::error_code ignored;
                       socket_.close(ignored);
                     });
  }
  boost::asio::async_connect(socket_, endpoints,
                             [&](const boost::system::error_code& result, const tcp::endpoint&) {
                               error = result;
                               done = true;
                               if (wake) wake->cancel();
                             });
  io_.restart();
  io_.run_for(Remaining(deadline));
  const bool timedOut = !done;
  if (timedOut) {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  // Lets the aborted operations complete, so that nothing refers to this frame's locals later.
  if (wake) wake->cancel();
  io_.restart();
  io_.run();
  if (interrupted) {
    throw Interrupted("interrupted while connecting to " + where);
  }
  if (timedOut) {
    throw Timeout("connect to " + where + " timed out");
  }
  if (error) {
    throw boost::system::system_error(error, "connect to " + where);
  }
  socket_.set_option(tcp::no_delay(true), error);
  connectedAt_ = Clock::now();
  lastScheduled_ = 0;
  queue_.clear();
  framesWritten_ = 0;
  ended_ = false;
  inbound_.clear();
  inboundStart_ = 0;
}

void Connection::SetSessionKey(const std::string& key, const std::string& iv) {
  cipher_ = std::make_unique<crypto::SessionCipher>(key, iv);
}

std::int64_t Connection::Elapsed() const {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - connectedAt_).count();
}

// The marker byte the cipher layer adds and the delimiter.
std::size_t Connection::WireLength(const std::string& payload) const {
  return payload.size() + (Encrypting() ? 1 : 0) + 1;
}

milliseconds Connection::QueueWait(const protocol::Command& command) const {
  const std::int64_t from = std::max(Elapsed(), lastScheduled_);
  const std::size_t charged =
      protocol::FrameCharge(WireLength(protocol::PreparePayload(command)), command.body().size());
  const std::int64_t at = from + pacer_.WaitSeconds(from, charged);
  return Remaining(connectedAt_ + std::chrono::seconds(at));
}

milliseconds Connection::Queue(const protocol::Command& command) {
  if (!socket_.is_open()) {
    throw ConnectionClosed("not connected");
  }
  crypto::SessionCipher& cipher = cipher_ ? *cipher_ : *placeholderCipher_;
  std::string frame = protocol::EncodeFrame(command, cipher, Encrypting());
  // The budget is taken now, at the second the frame will leave, so that frames queued after
  // it are reckoned with it.
  const std::int64_t from = std::max(Elapsed(), lastScheduled_);
  const std::size_t charged = protocol::FrameCharge(frame.size(), command.body().size());
  const std::int64_t at = from + pacer_.WaitSeconds(from, charged);
  pacer_.Sent(at, charged);
  lastScheduled_ = at;
  const Clock::time_point due = connectedAt_ + std::chrono::seconds(at);
  queue_.push_back({command, std::move(frame), due});
  return Remaining(due);
}

std::optional<milliseconds> Connection::SendDue() {
  while (!queue_.empty()) {
    const QueuedFrame& next = queue_.front();
    if (next.due > Clock::now()) {
      // Rounded up, so that a caller waiting this long finds the frame due.
      return std::chrono::ceil<milliseconds>(next.due - Clock::now());
    }
    if (observer_) {
      observer_(Direction::kSent, next.command, next.frame);
    }
    boost::system::error_code error;
    boost::asio::write(socket_, boost::asio::buffer(next.frame), error);
    queue_.pop_front();
    if (error) {
      ended_ = true;
      throw ConnectionClosed("the connection was closed (" + error.message() + ")");
    }
    ++framesWritten_;
  }
  return std::nullopt;
}

void Connection::Send(const protocol::Command& command) {
  const milliseconds wait = Queue(command);
  if (wait.count() > 0 && pacingNotice_) {
    pacingNotice_(wait);
  }
  while (const std::optional<milliseconds> next = SendDue()) {
    Pause(*next);
  }
}

bool Connection::InterruptPending() const {
  if (interruptFd_ < 0) {
    return false;
  }
  pollfd descriptor{interruptFd_, POLLIN, 0};
  return ::poll(&descriptor, 1, 0) > 0;
}

void Connection::Pause(milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    if (InterruptPending()) {
      throw Interrupted("interrupted while waiting to send");
    }
    const milliseconds left = Remaining(deadline);
    if (left.count() <= 0) {
      return;
    }
    pollfd descriptor{interruptFd_, POLLIN, 0};
    ::poll(&descriptor, interruptFd_ >= 0 ? 1 : 0, static_cast<int>(left.count()));
  }
}

std::optional<protocol::Command> Connection::TakeBufferedFrame() {
  for (;;) {
    const std::size_t end = inbound_.find(protocol::kDelimiter, inboundStart_);
    if (end == std::string::npos) {
      return std::nullopt;
    }
    const std::string frame = inbound_.substr(inboundStart_, end - inboundStart_);
    inboundStart_ = end + 1;
    if (frame.empty()) {
      continue;
    }
    // The marker byte is never escaped, so the raw first byte tells.
    if (static_cast<unsigned char>(frame[0]) == protocol::kEncryptedMarker && !cipher_) {
      throw ProtocolError("the server sent an encrypted frame before the key exchange");
    }
    std::optional<protocol::Command> command;
    try {
      command.emplace(protocol::DecodeFrame(frame, cipher_ ? *cipher_ : *placeholderCipher_));
    } catch (const std::exception& error) {
      throw ProtocolError(std::string("undecodable frame from the server: ") + error.what());
    }
    if (observer_) {
      observer_(Direction::kReceived, *command, frame + protocol::kDelimiter);
    }
    return command;
  }
}

bool Connection::WaitReadable(milliseconds timeout) {
  // A signal handled meanwhile (a timer, a terminal resize) interrupts poll even under
  // SA_RESTART; the wait goes on for what is left of the timeout. SIGINT and SIGTERM reach the
  // interrupt descriptor, which ends the wait.
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    pollfd descriptors[2] = {{socket_.native_handle(), POLLIN, 0}, {interruptFd_, POLLIN, 0}};
    const int ready = ::poll(descriptors, interruptFd_ >= 0 ? 2 : 1,
                             static_cast<int>(Remaining(deadline).count()));
    if (ready > 0 && (descriptors[1].revents & POLLIN)) {
      throw Interrupted("interrupted while waiting for the server");
    }
    if (ready >= 0 || errno != EINTR) return ready > 0;
  }
}

bool Connection::ReadSome() {
  char buffer[65536];
  boost::system::error_code error;
  const std::size_t n = socket_.read_some(boost::asio::buffer(buffer), error);
  // Taken frames leave once per read: erasing each from the front moved the rest of the buffer
  // for every frame, quadratic in the frames one read brings.
  inbound_.erase(0, inboundStart_);
  inboundStart_ = 0;
  inbound_.append(buffer, n);
  if (error) {
    ended_ = true;
    return false;
  }
  if (inbound_.size() > kMaxUnframedBytes &&
      inbound_.find(protocol::kDelimiter) == std::string::npos) {
    throw ProtocolError("the server sent over 16 MiB without a frame delimiter");
  }
  return true;
}

std::optional<protocol::Command> Connection::Receive(milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  bool read = false;
  for (;;) {
    if (std::optional<protocol::Command> command = TakeBufferedFrame()) {
      return command;
    }
    if (ended_ || !socket_.is_open()) {
      throw ConnectionClosed("the server closed the connection");
    }
    // A socket kept readable by bytes that complete no command (bare delimiters, say) would
    // otherwise hold the caller for as long as the server goes on.
    if (read && Clock::now() >= deadline) {
      return std::nullopt;
    }
    if (!WaitReadable(Remaining(deadline))) {
      return std::nullopt;
    }
    ReadSome();
    read = true;
  }
}

void Connection::Close(milliseconds timeout) {
  if (!socket_.is_open()) {
    return;
  }
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  // The server reads to our end of stream and then closes; until then what it sent is dropped.
  const Clock::time_point deadline = Clock::now() + timeout;
  try {
    while (!ended_ && Remaining(deadline).count() > 0 && WaitReadable(Remaining(deadline))) {
      ReadSome();
      inbound_.clear();
      inboundStart_ = 0;
    }
  } catch (const ProtocolError&) {
    // What the server says now is dropped anyway; the close goes on.
  } catch (const Interrupted&) {
    // Asked to stop: close without waiting any longer.
  }
  socket_.close(ignored);
  ended_ = true;
}

bool Connection::IsOpen() const { return socket_.is_open() && !ended_; }

int Connection::NativeHandle() { return socket_.native_handle(); }

bool Connection::HasBufferedFrame() const {
  return inbound_.find(protocol::kDelimiter, inboundStart_) != std::string::npos;
}

std::string Connection::RemoteAddress() const {
  boost::system::error_code error;
  const auto endpoint = socket_.remote_endpoint(error);
  return error ? std::string() : FormatHostPort(endpoint.address().to_string(), endpoint.port());
}

}  // namespace vlm::client
