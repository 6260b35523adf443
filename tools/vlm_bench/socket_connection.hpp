#pragma once
// A non-blocking TCP connection on an EventLoop: connect, write what was queued as the socket
// takes it, hand every read to the subclass. A failure closes it and is reported once.
#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/vlm_bench/event_loop.hpp"

namespace vlm::bench {

class SocketConnection : public Pollable {
 public:
  SocketConnection(EventLoop& loop, const sockaddr_in& address);
  ~SocketConnection() override;
  SocketConnection(const SocketConnection&) = delete;
  SocketConnection& operator=(const SocketConnection&) = delete;

  // Starts the connect; OnConnected follows, or OnFailed.
  void Connect();
  // Closes without reporting anything; the object may be destroyed once the loop's current
  // Poll has returned.
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  bool Failed() const { return failed_; }
  const std::string& FailureText() const { return failure_; }

  // When the read that brought the bytes now being handled returned: a delivery's latency ends
  // there, not after this thread has decoded whatever came before it in the same read.
  std::chrono::steady_clock::time_point ReadAt() const { return readAt_; }

  int Fd() const override { return fd_; }
  void OnEvents(std::uint32_t events) override;

 protected:
  // Queues bytes. Outside OnEvents they are written at once; inside, once the reads of this
  // readiness are handled, so that the answers to a batch of frames leave in one send.
  void Write(const std::string& bytes);
  void Fail(const std::string& why);

  virtual void OnConnected() = 0;
  virtual void OnBytes(const char* data, std::size_t length) = 0;
  // After Fail closed the connection.
  virtual void OnFailed() {}

 private:
  void Flush();
  void WatchWrites(bool on);

  EventLoop& loop_;
  sockaddr_in address_;
  int fd_ = -1;
  bool connecting_ = false;
  bool watchingWrites_ = false;
  bool handlingEvents_ = false;
  bool failed_ = false;
  std::string failure_;
  std::string out_;
  std::size_t outStart_ = 0;
  std::chrono::steady_clock::time_point readAt_;
};

}  // namespace vlm::bench
