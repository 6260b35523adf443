#pragma once
// One bench client of a Redis server, RESP through hiredis's reader and command formatter:
// a subscriber of one channel, or a publisher to it.
#include <cstdint>
#include <memory>
#include <string>

#include <hiredis/hiredis.h>

#include "tools/vlm_bench/socket_connection.hpp"

namespace vlm::bench {

class RedisSession;

class RedisListener {
 public:
  virtual ~RedisListener() = default;
  // Subscribed (subscriber) or connected (publisher).
  virtual void OnReady(RedisSession& session) = 0;
  // A published message's payload (subscriber) or a PUBLISH reply (publisher; payload empty).
  virtual void OnMessage(RedisSession& session, const char* payload, std::size_t length) = 0;
  virtual void OnFailed(RedisSession& session) = 0;
};

class RedisSession : public SocketConnection {
 public:
  enum class Role { kSubscriber, kPublisher };

  RedisSession(EventLoop& loop, const sockaddr_in& address, RedisListener& listener, Role role,
               std::string channel, std::int64_t tag);

  void Publish(const std::string& payload);
  bool Ready() const { return ready_; }
  std::int64_t Tag() const { return tag_; }

 protected:
  void OnConnected() override;
  void OnBytes(const char* data, std::size_t length) override;
  void OnFailed() override { listener_.OnFailed(*this); }

 private:
  struct ReaderFree {
    void operator()(redisReader* reader) const { redisReaderFree(reader); }
  };

  void HandleReply(const redisReply& reply);

  RedisListener& listener_;
  Role role_;
  std::string channel_;
  std::int64_t tag_;
  bool ready_ = false;
  std::unique_ptr<redisReader, ReaderFree> reader_;
};

}  // namespace vlm::bench
