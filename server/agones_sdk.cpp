/*
 * Tells a sidecar on the loopback address about the game server's state, health and players over
 * HTTP. Queued calls go one at a time: Enqueue appends, SendNext starts the head, and HandleAnswer
 * removes it or leaves it for another try. Health pings bypass the queue on a timer of their own,
 * and Shutdown blocks on a private loop. Handlers left on the shared loop hold a weak reference to
 * alive_ and do nothing once the object is gone. The queue and the flags have no lock, so the
 * loop's thread must be their only user while it runs.
 */
#include "server/agones_sdk.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/format.hpp>

#include "logging/logger.hpp"

namespace vlm::server {

namespace http = boost::beast::http;

namespace {

constexpr int kShutdownAttempts = 3;
constexpr std::chrono::milliseconds kShutdownRetry(300);

bool IsSuccess(unsigned status) { return status >= 200 && status < 300; }

std::string PlayerBody(std::int32_t userId) {
  return "{\"playerID\": \"" + std::to_string(userId) + "\"}";
}

}  // namespace

// Holds what one exchange needs while its asynchronous steps run. Each handler keeps a shared
// pointer to it, so it lives until the last handler is done.
struct AgonesSdk::HttpExchange {
  explicit HttpExchange(boost::asio::io_context& io) : stream(io) {}
  boost::beast::tcp_stream stream;
  http::request<http::string_body> request;
  http::response<http::string_body> response;
  boost::beast::flat_buffer buffer;
};

std::optional<std::uint16_t> AgonesSdk::PortFromEnvironment() {
  const char* text = std::getenv("AGONES_SDK_HTTP_PORT");
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const unsigned long port = std::strtoul(text, &end, 10);
  // Text after the digits voids the whole value: "80x" gives no port, and neither does 0 or 65536.
  if (*end != '\0' || port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

AgonesSdk::AgonesSdk(boost::asio::io_context& io, std::uint16_t port)
    : AgonesSdk(io, port, Timing()) {}

AgonesSdk::AgonesSdk(boost::asio::io_context& io, std::uint16_t port, Timing timing)
    : io_(io), port_(port), timing_(timing), healthTimer_(io), retryTimer_(io) {}

AgonesSdk::~AgonesSdk() = default;

void AgonesSdk::Start(std::int32_t capacity) {
  Enqueue({"Ready", http::verb::post, "/ready", "{}"});
  // Queued ahead of the player calls, so tracking_ is settled by the time the first of those
  // reaches the head.
  SetPlayerCapacity(capacity);
  // With a zero delay the first ping goes out as soon as the loop runs, not from inside this call.
  healthTimer_.expires_after(std::chrono::milliseconds(0));
  healthTimer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](
                              const boost::system::error_code& error) {
    if (!error && !alive.expired()) Ping();
  });
}

void AgonesSdk::SetPlayerCapacity(std::int32_t capacity) {
  if (tracking_ == Tracking::kOff) return;
  Enqueue({"SetPlayerCapacity", http::verb::put, "/alpha/player/capacity",
           "{\"count\": " + std::to_string(capacity) + "}"});
}

void AgonesSdk::PlayerConnect(std::int32_t userId) {
  Enqueue(
      {"PlayerConnect", http::verb::post, "/alpha/player/connect", PlayerBody(userId), userId});
}

void AgonesSdk::PlayerDisconnect(std::int32_t userId) {
  // The head of the queue has been tried (or is under way) and may have reached the sidecar;
  // any call behind it has not, so a PlayerConnect there can go with its PlayerDisconnect.
  if (!queue_.empty()) {
    // With Ready at the head and the PlayerConnect of user 7 behind it, a disconnect of 7 erases
    // that entry and queues nothing. With that PlayerConnect at the head, the disconnect is queued
    // after it.
    const auto waiting = std::find_if(std::next(queue_.begin()), queue_.end(), [&](const Call& c) {
      return c.player == userId && c.kind == "PlayerConnect";
    });
    if (waiting != queue_.end()) {
      queue_.erase(waiting);
      return;
    }
  }
  Enqueue({"PlayerDisconnect", http::verb::post, "/alpha/player/disconnect", PlayerBody(userId),
           userId});
}

void AgonesSdk::Shutdown() {
  const Call call{"Shutdown", http::verb::post, "/shutdown", "{}"};
  for (int attempt = 1; attempt <= kShutdownAttempts; ++attempt) {
    // The server's loop has ended; this exchange gets a loop of its own.
    boost::asio::io_context io;
    boost::system::error_code result;
    unsigned status = 0;
    Transfer(io, call, [&](const boost::system::error_code& error, unsigned answer) {
      result = error;
      status = answer;
    });
    // Returns once the exchange has no work left, so the handler has filled result and status
    // while both are still in scope.
    io.run();
    if (!result && IsSuccess(status)) {
      logging::LogInfo("Agones SDK: Shutdown sent");
      return;
    }
    // Any answer ends the attempts, even a refusal. Only a transport error is tried again.
    if (!result) {
      Failed(call.kind, (boost::format("the sidecar answered %d") % status).str());
      return;
    }
    Failed(call.kind, result.message());
    if (attempt < kShutdownAttempts) std::this_thread::sleep_for(kShutdownRetry);
  }
}

void AgonesSdk::Enqueue(Call call) {
  queue_.push_back(std::move(call));
  SendNext();
}

void AgonesSdk::SendNext() {
  // sending_ keeps a single queued call in flight, so an Enqueue during an exchange only appends.
  // The loop goes round again only after dropping a player call because tracking is off.
  while (!sending_ && !queue_.empty()) {
    const Call& call = queue_.front();
    const bool player = call.kind == "PlayerConnect" || call.kind == "PlayerDisconnect";
    if (player && tracking_ == Tracking::kOff) {
      queue_.pop_front();
      continue;
    }
    sending_ = true;
    Transfer(io_, call,
             [this, alive = std::weak_ptr<bool>(alive_)](const boost::system::error_code& error,
                                                         unsigned status) {
               if (!alive.expired()) HandleAnswer(error, status);
             });
  }
}

void AgonesSdk::HandleAnswer(const boost::system::error_code& error, unsigned status) {
  sending_ = false;
  // A copy, since pop_front destroys the original while its kind is still needed.
  const Call call = queue_.front();
  if (error) {
    // The sidecar may start after the game server, or restart: the same call again, later.
    Failed(call.kind, error.message());
    // The failed call stays at the head. sending_ is already false, so a call enqueued during this
    // wait tries the head again at once. If the timer fires during that exchange, SendNext does
    // nothing; if the exchange fails first, setting the timer anew cancels the old wait.
    retryTimer_.expires_after(timing_.retry);
    retryTimer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](
                               const boost::system::error_code& waitError) {
      if (!waitError && !alive.expired()) SendNext();
    });
    return;
  }
  queue_.pop_front();
  if (IsSuccess(status)) {
    Succeeded(call.kind);
    if (call.kind == "SetPlayerCapacity") tracking_ = Tracking::kOn;
  } else if (call.kind == "SetPlayerCapacity") {
    // Player calls already waiting are not removed here; SendNext drops them as they reach the
    // head.
    tracking_ = Tracking::kOff;
    logging::LogInfo(
        "Agones SDK: the sidecar refused the player capacity (%d); player tracking is off", status);
  } else {
    // It would refuse the same call again.
    Failed(call.kind, (boost::format("the sidecar answered %d") % status).str());
  }
  SendNext();
}

void AgonesSdk::Ping() {
  // A ping still under way when the next is due is not doubled; Agones counts missing pings.
  if (!pinging_) {
    pinging_ = true;
    Transfer(io_, {"Health", http::verb::post, "/health", "{}"},
             [this, alive = std::weak_ptr<bool>(alive_)](const boost::system::error_code& error,
                                                         unsigned status) {
               if (alive.expired()) return;
               pinging_ = false;
               if (error) {
                 Failed("Health", error.message());
               } else if (!IsSuccess(status)) {
                 Failed("Health", (boost::format("the sidecar answered %d") % status).str());
               } else {
                 Succeeded("Health");
               }
             });
  }
  // Set again on each pass, whether or not a ping was started, so a slow or failed ping does not
  // end the series.
  healthTimer_.expires_after(timing_.health);
  healthTimer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](
                              const boost::system::error_code& error) {
    if (!error && !alive.expired()) Ping();
  });
}

void AgonesSdk::Failed(const std::string& kind, const std::string& reason) {
  // insert reports true only for a kind not yet in the set, so repeats stay quiet until Succeeded
  // erases it.
  if (failing_.insert(kind).second) {
    logging::LogError((boost::format("Agones SDK: %s failed: %s") % kind % reason).str());
  }
}

void AgonesSdk::Succeeded(const std::string& kind) {
  if (failing_.erase(kind) != 0) logging::LogInfo("Agones SDK: %s works again", kind);
}

// Connects, writes and reads in a chain, each step started by the handler of the one before. done
// is called once: with status 0 at the first error, or with the status of the answer.
void AgonesSdk::Transfer(
    boost::asio::io_context& io, const Call& call,
    std::function<void(const boost::system::error_code&, unsigned)> done) const {
  auto exchange = std::make_shared<HttpExchange>(io);
  // The call is copied into the request, so the reference need not outlive this function; Ping and
  // its temporary rely on that.
  exchange->request = {call.method, call.target, 11};
  exchange->request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
  exchange->request.set(http::field::content_type, "application/json");
  exchange->request.body() = call.body;
  exchange->request.prepare_payload();
  // The deadline is not renewed between steps, so a slow connect leaves less time for the answer.
  // On expiry the pending step ends with an error.
  exchange->stream.expires_after(timing_.call);
  const boost::asio::ip::tcp::endpoint sidecar(boost::asio::ip::address_v4::loopback(), port_);
  exchange->stream.async_connect(sidecar, [exchange, done](const boost::system::error_code& error) {
    if (error) return done(error, 0);
    http::async_write(exchange->stream, exchange->request,
                      [exchange, done](const boost::system::error_code& error, std::size_t) {
                        if (error) return done(error, 0);
                        http::async_read(
                            exchange->stream, exchange->buffer, exchange->response,
                            [exchange, done](const boost::system::error_code& error, std::size_t) {
                              // A separate error code, so that a failed socket shutdown does not
                              // replace the result of the read.
                              boost::system::error_code ignored;
                              exchange->stream.socket().shutdown(
                                  boost::asio::ip::tcp::socket::shutdown_both, ignored);
                              done(error, error ? 0 : exchange->response.result_int());
                            });
                      });
  });
}

}  // namespace vlm::server
