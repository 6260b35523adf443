#pragma once
// A client of the Agones SDK sidecar over its local HTTP API. Agones names the sidecar's port in
// AGONES_SDK_HTTP_PORT. Calls go out from the event loop, so a stuck loop also stops the health
// pings and Agones replaces the server. A failing call is logged once per kind (until that kind
// works again) and retried while the sidecar cannot be reached; a call the sidecar answers with
// an error is logged and dropped. Nothing here stops the game.
//
// While the sidecar is away the calls wait in order. A player who leaves before their
// PlayerConnect has gone out takes that call with them and sends no PlayerDisconnect, so the
// waiting calls stay within one per player online (plus those who left while the sidecar was
// away after it had heard of them), Ready, the capacity, and the call being tried. The other
// calls cannot pile up: Ready is queued once, the capacity once at the start and once for each
// reload that changes it, a health ping is never doubled and Shutdown is not queued.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/verb.hpp>

namespace vlm::server {

class AgonesSdk {
 public:
  struct Timing {
    std::chrono::milliseconds health{2000};
    std::chrono::milliseconds retry{1000};
    // For one whole call: connect, request, answer.
    std::chrono::milliseconds call{2000};
  };

  // The port in AGONES_SDK_HTTP_PORT, or nothing when it is unset or not a port number.
  static std::optional<std::uint16_t> PortFromEnvironment();

  // The sidecar listens on 127.0.0.1:port. All calls but Shutdown run on io's event loop.
  AgonesSdk(boost::asio::io_context& io, std::uint16_t port);
  AgonesSdk(boost::asio::io_context& io, std::uint16_t port, Timing timing);
  ~AgonesSdk();

  AgonesSdk(const AgonesSdk&) = delete;
  AgonesSdk& operator=(const AgonesSdk&) = delete;

  // Queues Ready and the player capacity, and starts the health pings. The pings go out from
  // the loop's timer; the queued calls follow one another in order. Call before the loop runs,
  // once the server listens.
  void Start(std::int32_t capacity);
  // A new player capacity (a reload changed the setting); nothing is sent once the sidecar
  // refused the first one. Event-loop thread only.
  void SetPlayerCapacity(std::int32_t capacity);
  // Player tracking; nothing is sent once the sidecar refused the player capacity, which is
  // how it answers when its player tracking is off. A PlayerDisconnect cancels the player's
  // PlayerConnect instead when that is still waiting, untried. Event-loop thread only.
  void PlayerConnect(std::int32_t userId);
  void PlayerDisconnect(std::int32_t userId);
  // Once the event loop has ended: tells the sidecar to shut the game server down, blocking,
  // with a few attempts.
  void Shutdown();

 private:
  struct Call {
    std::string kind;
    boost::beast::http::verb method;
    std::string target;
    std::string body;
    // The player of a PlayerConnect or PlayerDisconnect, 0 for other calls.
    std::int32_t player = 0;
  };
  struct HttpExchange;
  enum class Tracking { kUnknown, kOn, kOff };

  void Enqueue(Call call);
  void SendNext();
  void HandleAnswer(const boost::system::error_code& error, unsigned status);
  void Ping();
  void Failed(const std::string& kind, const std::string& reason);
  void Succeeded(const std::string& kind);
  // One HTTP exchange on io; done gets the transport error or the answer's status code.
  void Transfer(boost::asio::io_context& io, const Call& call,
                std::function<void(const boost::system::error_code&, unsigned)> done) const;

  boost::asio::io_context& io_;
  std::uint16_t port_;
  Timing timing_;
  boost::asio::steady_timer healthTimer_;
  boost::asio::steady_timer retryTimer_;
  std::deque<Call> queue_;
  bool sending_ = false;
  bool pinging_ = false;
  Tracking tracking_ = Tracking::kUnknown;
  // Kinds whose failure has been logged and that have not worked since.
  std::set<std::string> failing_;
  // Completions that arrive after this object is gone find it expired.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vlm::server
