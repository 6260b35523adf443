// A bench session must not buffer without bound when a server (or anything on that port) sends
// a stream with no frame delimiter: past the client library's limit it fails the session.
#include "tools/vlm_bench/vlm_session.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/connection.hpp"
#include "tools/vlm_bench/event_loop.hpp"

namespace vlm::bench {

namespace {

class Recorder : public vlm::bench::VlmListener {
 public:
  void OnReady(vlm::bench::VlmSession&) override {}
  void OnCommand(vlm::bench::VlmSession&, const protocol::Command&) override {}
  void OnFailed(vlm::bench::VlmSession&) override { failed = true; }
  bool failed = false;
};

TEST(VlmSession, FailsOnAStreamWithoutDelimiterPastTheLimit) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  // Sends one byte more than the limit, none of them a delimiter, then waits for the close.
  std::thread peer([listener] {
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) return;
    const std::string chunk(64 * 1024, 'a');
    std::size_t sent = 0;
    while (sent <= client::kMaxUnframedBytes) {
      const ssize_t n = ::send(connection, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char byte;
    while (::recv(connection, &byte, 1, 0) > 0) {
    }
    ::close(connection);
  });

  vlm::bench::EventLoop loop;
  Recorder recorder;
  vlm::bench::VlmSession session(loop, address, recorder, vlm::bench::Goal::kAccepted, nullptr,
                                 false, 1);
  session.Connect();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!recorder.failed && std::chrono::steady_clock::now() < deadline) loop.Poll(100);
  session.Close();
  peer.join();
  ::close(listener);

  EXPECT_TRUE(recorder.failed);
  EXPECT_EQ(session.FailureText(), "the server sent more than 16 MiB without a frame delimiter");
}

}  // namespace

}  // namespace vlm::bench
