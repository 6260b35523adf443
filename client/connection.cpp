#include "client/connection.hpp"

#include <poll.h>

#include <cerrno>

#include <algorithm>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "client/errors.hpp"
#include "network/frame_codec.hpp"

namespace client {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A server never sends frames anywhere near this; a stream without a delimiter for this long
// is not our protocol.
constexpr std::size_t kMaxBufferedBytes = 16 * 1024 * 1024;

milliseconds Remaining(Clock::time_point deadline) {
  return std::max(milliseconds(0),
                  std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

}  // namespace

Connection::Connection()
    : socket_(io_),
      placeholderCipher_(std::make_unique<SessionCipher>(std::string(16, '\0'),
                                                         std::string(16, '\0'))) {}

Connection::~Connection() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void Connection::Connect(const std::string& host, std::uint16_t port, milliseconds timeout) {
  using boost::asio::ip::tcp;
  const Clock::time_point deadline = Clock::now() + timeout;
  boost::system::error_code error;
  tcp::resolver resolver(io_);
  const tcp::resolver::results_type endpoints =
      resolver.resolve(tcp::v4(), host, std::to_string(port), error);
  if (error) {
    throw boost::system::system_error(error, "resolve " + host);
  }

  bool done = false;
  error = boost::asio::error::host_not_found;
  boost::asio::async_connect(socket_, endpoints,
                             [&](const boost::system::error_code& result, const tcp::endpoint&) {
                               error = result;
                               done = true;
                             });
  io_.restart();
  io_.run_for(Remaining(deadline));
  if (!done) {
    boost::system::error_code ignored;
    socket_.close(ignored);
    io_.restart();
    io_.run();
    throw Timeout("connect to " + host + ":" + std::to_string(port) + " timed out");
  }
  if (error) {
    throw boost::system::system_error(error, "connect to " + host + ":" + std::to_string(port));
  }
  socket_.set_option(tcp::no_delay(true), error);
  connectedAt_ = Clock::now();
  ended_ = false;
  inbound_.clear();
}

void Connection::SetSessionKey(const std::string& key, const std::string& iv) {
  cipher_ = std::make_unique<SessionCipher>(key, iv);
}

void Connection::Send(const network::Command& command) {
  if (!socket_.is_open()) {
    throw ConnectionClosed("not connected");
  }
  SessionCipher& cipher = cipher_ ? *cipher_ : *placeholderCipher_;
  const std::string frame =
      network::EncodeFrame(command, cipher, encryptOutgoing_ && cipher_ != nullptr);

  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - connectedAt_);
  const std::int64_t wait = pacer_.WaitSeconds(elapsed.count(), frame.size());
  if (wait > 0) {
    const Clock::time_point until = connectedAt_ + elapsed + std::chrono::seconds(wait);
    if (pacingNotice_) {
      pacingNotice_(Remaining(until));
    }
    std::this_thread::sleep_until(until);
  }
  pacer_.Sent(elapsed.count() + wait, frame.size());

  if (observer_) {
    observer_(Direction::kSent, command, frame);
  }
  boost::system::error_code error;
  boost::asio::write(socket_, boost::asio::buffer(frame), error);
  if (error) {
    ended_ = true;
    throw ConnectionClosed("the connection was closed (" + error.message() + ")");
  }
}

std::optional<network::Command> Connection::TakeBufferedFrame() {
  for (;;) {
    const std::size_t end = inbound_.find(network::kDelimiter);
    if (end == std::string::npos) {
      return std::nullopt;
    }
    const std::string frame = inbound_.substr(0, end);
    inbound_.erase(0, end + 1);
    if (frame.empty()) {
      continue;
    }
    // The marker byte is never escaped, so the raw first byte tells.
    if (static_cast<unsigned char>(frame[0]) == network::kEncryptedMarker && !cipher_) {
      throw ProtocolError("the server sent an encrypted frame before the key exchange");
    }
    std::optional<network::Command> command;
    try {
      command.emplace(network::DecodeFrame(frame, cipher_ ? *cipher_ : *placeholderCipher_));
    } catch (const std::exception& error) {
      throw ProtocolError(std::string("undecodable frame from the server: ") + error.what());
    }
    if (observer_) {
      observer_(Direction::kReceived, *command, frame + network::kDelimiter);
    }
    return command;
  }
}

bool Connection::WaitReadable(milliseconds timeout) {
  // A signal handled meanwhile (a timer, a terminal resize) interrupts poll even under
  // SA_RESTART; the wait goes on for what is left of the timeout.
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    pollfd descriptor{socket_.native_handle(), POLLIN, 0};
    const int ready = ::poll(&descriptor, 1, static_cast<int>(Remaining(deadline).count()));
    if (ready >= 0 || errno != EINTR) return ready > 0;
  }
}

bool Connection::ReadSome() {
  char buffer[65536];
  boost::system::error_code error;
  const std::size_t n = socket_.read_some(boost::asio::buffer(buffer), error);
  inbound_.append(buffer, n);
  if (error) {
    ended_ = true;
    return false;
  }
  if (inbound_.size() > kMaxBufferedBytes && inbound_.find(network::kDelimiter) == std::string::npos) {
    throw ProtocolError("the server sent over 16 MiB without a frame delimiter");
  }
  return true;
}

std::optional<network::Command> Connection::Receive(milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    if (std::optional<network::Command> command = TakeBufferedFrame()) {
      return command;
    }
    if (ended_ || !socket_.is_open()) {
      throw ConnectionClosed("the server closed the connection");
    }
    if (!WaitReadable(Remaining(deadline))) {
      return std::nullopt;
    }
    ReadSome();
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
  while (!ended_ && Remaining(deadline).count() > 0 && WaitReadable(Remaining(deadline))) {
    try {
      ReadSome();
    } catch (const ProtocolError&) {
      break;
    }
    inbound_.clear();
  }
  socket_.close(ignored);
  ended_ = true;
}

bool Connection::IsOpen() const { return socket_.is_open() && !ended_; }

int Connection::NativeHandle() { return socket_.native_handle(); }

bool Connection::HasBufferedFrame() const {
  return inbound_.find(network::kDelimiter) != std::string::npos;
}

std::string Connection::RemoteAddress() const {
  boost::system::error_code error;
  const auto endpoint = socket_.remote_endpoint(error);
  return error ? std::string() : endpoint.address().to_string() + ":" +
                                     std::to_string(endpoint.port());
}

}  // namespace client
