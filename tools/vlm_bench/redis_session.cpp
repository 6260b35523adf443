#include "tools/vlm_bench/redis_session.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace vlm::bench {
namespace {

std::string TakeCommand(char* command, int length) {
  // A negative length is redisFormatCommand's sign of failure; no buffer was handed over then, so
  // there is nothing to free.
  if (length < 0) throw std::bad_alloc();
  // Built from the length, since a binary payload may contain zero bytes.
  std::string bytes(command, static_cast<std::size_t>(length));
  redisFreeCommand(command);
  return bytes;
}

// Binary-safe (%b) forms of the two commands the bench sends.
std::string SubscribeCommand(const std::string& channel) {
  char* command = nullptr;
  const int length = redisFormatCommand(&command, "SUBSCRIBE %b", channel.data(), channel.size());
  return TakeCommand(command, length);
}

std::string PublishCommand(const std::string& channel, const std::string& payload) {
  char* command = nullptr;
  const int length = redisFormatCommand(&command, "PUBLISH %b %b", channel.data(), channel.size(),
                                        payload.data(), payload.size());
  return TakeCommand(command, length);
}

// The reader hands out replies as void pointers, so the deleter takes one; freeReplyObject also
// frees the nested elements of an array.
struct ReplyFree {
  void operator()(void* reply) const { freeReplyObject(reply); }
};

// Lengths are compared first, so memcmp never reads past the end of either text.
bool IsString(const redisReply& reply, const char* text) {
  return (reply.type == REDIS_REPLY_STRING || reply.type == REDIS_REPLY_STATUS) &&
         reply.len == std::strlen(text) && std::memcmp(reply.str, text, reply.len) == 0;
}

}  // namespace

RedisSession::RedisSession(EventLoop& loop, const sockaddr_in& address, RedisListener& listener,
                           Role role, std::string channel, std::int64_t tag)
    : SocketConnection(loop, address),
      listener_(listener),
      role_(role),
      channel_(std::move(channel)),
      tag_(tag),
      reader_(redisReaderCreate()) {
  if (!reader_) throw std::bad_alloc();
}

void RedisSession::Publish(const std::string& payload) {
  Write(PublishCommand(channel_, payload));
}

void RedisSession::OnConnected() {
  if (role_ == Role::kSubscriber) {
    Write(SubscribeCommand(channel_));
    return;
  }
  ready_ = true;
  listener_.OnReady(*this);
}

void RedisSession::OnBytes(const char* data, std::size_t length) {
  if (redisReaderFeed(reader_.get(), data, length) != REDIS_OK) {
    Fail("hiredis reader: out of memory");
    return;
  }
  // One read may hold several replies or only part of one, so replies are taken until none is
  // complete.
  for (;;) {
    void* raw = nullptr;
    if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) {
      Fail(std::string("bad reply from Redis: ") + reader_->errstr);
      return;
    }
    // No complete reply yet; the reader keeps the partial bytes for the next feed.
    if (raw == nullptr) return;
    const std::unique_ptr<void, ReplyFree> owned(raw);
    HandleReply(*static_cast<redisReply*>(raw));
    // Handling the reply may have closed the session, and the replies left in the reader must then
    // not reach the listener.
    if (!IsOpen()) return;
  }
}

void RedisSession::HandleReply(const redisReply& reply) {
  if (reply.type == REDIS_REPLY_ERROR) {
    Fail(std::string("Redis error: ") + std::string(reply.str, reply.len));
    return;
  }
  // A publisher sends nothing but PUBLISH, so each reply that is not an error acknowledges one
  // message; the zero length tells the listener so.
  if (role_ == Role::kPublisher) {
    listener_.OnMessage(*this, "", 0);
    return;
  }
  // Confirmations and messages are both arrays of three: the kind, the channel, then the
  // subscription count or the payload.
  if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 3) {
    Fail("unexpected reply on a subscribed connection");
    return;
  }
  const redisReply& kind = *reply.element[0];
  if (IsString(kind, "message")) {
    const redisReply& payload = *reply.element[2];
    listener_.OnMessage(*this, payload.str, payload.len);
  } else if (IsString(kind, "subscribe") && !ready_) {
    ready_ = true;
    listener_.OnReady(*this);
  }
}

}  // namespace vlm::bench
