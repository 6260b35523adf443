#pragma once
// A client connection the harness drives byte by byte, for inputs that act as a hostile client:
// never blocks (a server that holds a session's reading must not hold the harness), may leave
// what the server sends unread (a small receive buffer, so output piles up on the server's
// side), and decodes and checks every frame it does read, with the session key where the
// harness knows it.
#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "crypto/session_cipher.hpp"
#include "protocol/command.hpp"

namespace vlm::fuzz {

class Peer {
 public:
  // Connects from 127.0.0.<from> to 127.0.0.1:port; with smallReceiveBuffer the kernel holds
  // only a few kB for it.
  Peer(std::uint16_t port, bool smallReceiveBuffer, std::uint8_t from = 1);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Queues input bytes, turned into wire bytes as InputStreamToWire does (Send) or as they are
  // (SendRaw), and writes what the socket takes now.
  void Send(const std::string& inputBytes);
  void SendRaw(const std::string& wireBytes);
  // Writes what the socket takes of what is queued.
  void Pump();
  // Ends the sending side once everything queued is written.
  void EndSending();
  // Closes at once, whatever is queued or unread.
  void Abort();
  // Reads and checks what has arrived, without waiting.
  void ReadAvailable();
  // Writes what is queued, ends the sending side and reads until the server closes; raises
  // CheckFailure if that takes longer than timeout.
  void Finish(std::chrono::seconds timeout, const std::string& stall);

  bool Closed() const { return fd_ < 0 || eof_; }
  // Bytes the server's end of this connection holds unread, found in this process by its
  // addresses: what the event loop has not taken in yet. 0 once it is gone.
  std::size_t ServerUnread();
  // Whether bytes wait to be written, or to be sent by the kernel.
  bool Pending() const;
  // Frames the input had the peer send: delimiters queued.
  std::size_t FramesSent() const { return framesSent_; }
  std::size_t FramesReceived() const { return framesReceived_; }

 private:
  void Take(const std::string& bytes);
  void Decode(std::string_view frame);

  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in local_{};
  int serverFd_ = -1;
  std::string outgoing_;
  bool endRequested_ = false;
  bool ended_ = false;
  bool eof_ = false;
  std::string incoming_;
  std::size_t framesSent_ = 0;
  std::size_t framesReceived_ = 0;
  bool keyKnown_ = false;
  bool undecodable_ = false;
  // Frames the input sends, and what it gets back: the two streams of its session.
  std::unique_ptr<crypto::SessionCipher> outgoingCipher_;
  std::unique_ptr<crypto::SessionCipher> incomingCipher_;
};

}  // namespace vlm::fuzz
