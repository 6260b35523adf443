#pragma once
// One scripted server connection on 127.0.0.1 for testing the client library on its own:
// the script runs on a thread with the accepted socket and speaks frames with the shared codec.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "crypto/session_cipher.hpp"
#include "protocol/frame_codec.hpp"

namespace vlm::testing_support {

class Peer {
 public:
  explicit Peer(boost::asio::ip::tcp::socket& socket)
      : socket_(socket),
        cipher_(std::make_unique<crypto::SessionCipher>(std::string(16, '\0'),
                                                        std::string(16, '\0'))) {}

  // The next frame without its delimiter, as it came off the wire.
  std::string ReadRawFrame() {
    boost::asio::read_until(socket_, buffer_, protocol::kDelimiter);
    std::string all(boost::asio::buffers_begin(buffer_.data()),
                    boost::asio::buffers_end(buffer_.data()));
    const std::size_t end = all.find(protocol::kDelimiter);
    buffer_.consume(end + 1);
    return all.substr(0, end);
  }
  protocol::Command Read() { return protocol::DecodeFrame(ReadRawFrame(), *cipher_); }
  void Write(const protocol::Command& command, bool encrypt = false) {
    WriteBytes(protocol::EncodeFrame(command, *cipher_, encrypt));
  }
  void WriteBytes(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
  void UseCipher(std::unique_ptr<crypto::SessionCipher> cipher) { cipher_ = std::move(cipher); }
  crypto::SessionCipher& Cipher() { return *cipher_; }
  boost::asio::ip::tcp::socket& Socket() { return socket_; }

 private:
  boost::asio::ip::tcp::socket& socket_;
  boost::asio::streambuf buffer_;
  std::unique_ptr<crypto::SessionCipher> cipher_;
};

class FakeServer {
 public:
  using Script = std::function<void(Peer&)>;

  explicit FakeServer(Script script)
      : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this, script] {
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket);
      accepted_ = true;
      Peer peer(socket);
      try {
        script(peer);
      } catch (const std::exception& error) {
        error_ = error.what();
      }
    });
  }

  ~FakeServer() { Join(); }

  // Waits for the script to end; a script still waiting for a client is released first.
  void Join() {
    if (!thread_.joinable()) return;
    if (!accepted_) {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket waker(io);
      boost::system::error_code ignored;
      waker.connect(acceptor_.local_endpoint(), ignored);
      thread_.join();
      return;
    }
    thread_.join();
  }

  unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  // What the script threw, if anything; read after Join.
  const std::string& Error() const { return error_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> accepted_{false};
  std::string error_;
  std::thread thread_;
};

}  // namespace vlm::testing_support
