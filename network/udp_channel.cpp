// The server's UDP socket: datagrams in to the datagram handler, datagrams out.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/format.hpp>

#include "logging/logger.hpp"
#include "network/server.hpp"

namespace vlm::network {
namespace {

// The destinations of datagrams that came back as errors, taken from the socket's error queue,
// where the system keeps them if the socket asked for it (IP_RECVERR, IPV6_RECVERR); empty
// otherwise.
std::vector<boost::asio::ip::address> TakeErrorDestinations(boost::asio::ip::udp::socket& socket) {
  // Bounds the work of one error; the queue itself is bounded by the socket's buffer.
  constexpr int kMaxTaken = 1024;
  std::vector<boost::asio::ip::address> destinations;
  for (int i = 0; i < kMaxTaken; ++i) {
    sockaddr_storage name{};
    char data[64];
    char control[512];
    iovec part{data, sizeof data};
    msghdr message{};
    message.msg_name = &name;
    message.msg_namelen = sizeof name;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(socket.native_handle(), &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    if (name.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&name);
      destinations.emplace_back(boost::asio::ip::address_v4(ntohl(v4->sin_addr.s_addr)));
    } else if (name.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&name);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), v6->sin6_addr.s6_addr, bytes.size());
      destinations.emplace_back(boost::asio::ip::address_v6(bytes));
    } else {
      destinations.emplace_back();
    }
  }
  return destinations;
}

bool QueuesErrors(boost::asio::ip::udp::socket& socket) {
  int on = 0;
  socklen_t length = sizeof on;
  boost::system::error_code ignored;
  const bool v6 = socket.local_endpoint(ignored).address().is_v6();
  return ::getsockopt(socket.native_handle(), v6 ? IPPROTO_IPV6 : IPPROTO_IP,
                      v6 ? IPV6_RECVERR : IP_RECVERR, &on, &length) == 0 &&
         on != 0;
}

}  // namespace

void Server::StartReceive() {
  udpSocket_.async_receive_from(
      boost::asio::buffer(udpBuffer_), udpSender_,
      [this](const boost::system::error_code& error, std::size_t bytes) {
        HandleReceiveFrom(error, bytes);
      });
}

void Server::HandleReceiveFrom(const boost::system::error_code& error, std::size_t bytes) {
  if (bytes > 0 && datagramHandler_) {
    datagramHandler_(std::string_view(udpBuffer_.data(), bytes), udpSender_);
  }
  if (error) {
    // A closed socket has nothing more to receive; any other error (an ICMP reply to one of
    // our own sends, for one) says nothing about the next datagram, so status answers go on.
    if (error == boost::asio::error::operation_aborted || !udpSocket_.is_open()) {
      logging::LogError("%s", error.message());
      return;
    }
    LogReceiveError(error);
  }
  StartReceive();
}

void Server::LogReceiveError(const boost::system::error_code& error) {
  constexpr std::int64_t kLinePeriodSeconds = 60;
  // Answers to forged sources come back as errors from those sources: a line each would let
  // anyone fill the disk.
  std::vector<boost::asio::ip::address> sources = TakeErrorDestinations(udpSocket_);
  if (sources.empty()) {
    // A socket that queues its errors reported this one with one taken before: an error that
    // arrives while the queue is taken out reports itself once more.
    if (QueuesErrors(udpSocket_)) return;
    sources.emplace_back();
  }
  const std::int64_t now = clock_();
  for (const boost::asio::ip::address& source : sources) {
    counters_.udpReceiveErrors.Add();
    UdpErrorLine& line = udpErrorLines_.Touch(source);
    if (line.made && now - line.at < kLinePeriodSeconds && now >= line.at) {
      ++line.unlogged;
      continue;
    }
    const std::string destination =
        source.is_unspecified() ? std::string("an unknown address") : source.to_string();
    if (line.unlogged > 0) {
      logging::LogError((boost::format("%s (UDP to %s; %d more since the last line)") % error.message() %
                destination % line.unlogged)
                   .str());
    } else {
      logging::LogError((boost::format("%s (UDP to %s)") % error.message() % destination).str());
    }
    line = UdpErrorLine{true, now, 0};
  }
}

void Server::SendDatagram(std::string bytes, boost::asio::ip::udp::endpoint destination) {
  // An IPv6 socket reaches an IPv4 peer at its mapped address.
  if (udpIpv6_ && destination.address().is_v4()) {
    destination.address(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped,
                                                         destination.address().to_v4()));
  }
  boost::asio::post(io_, [this, bytes = std::move(bytes), destination]() mutable {
    auto buffer = std::make_shared<std::string>(std::move(bytes));
    // As before a session's write: the lines logged so far go out now.
    logging::Logger::Instance().FlushSoon();
    // Datagrams are best effort: a failed or short send is not reported.
    udpSocket_.async_send_to(boost::asio::buffer(*buffer), destination,
                             [buffer](const boost::system::error_code&, std::size_t) {});
  });
}

}  // namespace vlm::network
