/*
 * Decides whether a new connection is accepted, refused or closed, testing the blocking patterns
 * first, then the cap per address, then the capacity. Patterns and limits are taken from the
 * configuration when the policy is built, so changed settings take effect only once
 * AdmitByConfiguration installs a new policy. The record that limits log lines sits behind a
 * shared pointer: copies of one policy share it, while a newly built policy starts with an empty
 * one.
 */
#include "server/admission_policy.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/format.hpp>

#include "logging/logger.hpp"
#include "network/address_table.hpp"
#include "server/wildcard_match.hpp"

namespace vlm::server {
namespace {

constexpr std::int64_t kCapLinePeriodSeconds = 60;
// Addresses whose last line is remembered; past that, the one refused longest ago goes.
constexpr std::size_t kCapLineAddresses = 1024;

}  // namespace

struct AdmissionPolicy::CapRefusals {
  struct Line {
    // Tells a fresh entry from one whose line was written at second 0, so an address's first
    // refusal is logged whatever the clock reads.
    bool made = false;
    std::int64_t at = 0;
    std::uint64_t unlogged = 0;
  };

  explicit CapRefusals(logging::SecondsClock clock) : clock(std::move(clock)) {}

  logging::SecondsClock clock;
  network::AddressTable<Line> lines{kCapLineAddresses};
};

AdmissionPolicy::AdmissionPolicy(const config::Config& config, network::ServerCounters& counters,
                                 logging::SecondsClock clock)
    : blockingPatterns_(config.BlockingAddressPatterns()),
      capacity_(config.Capacity()),
      maxPerAddress_(config.MaxConnectionsPerAddress()),
      counters_(&counters),
      capRefusals_(std::make_shared<CapRefusals>(std::move(clock))) {}

network::Admission AdmissionPolicy::operator()(const std::string& address,
                                               std::int32_t activeSessions,
                                               std::int32_t fromAddress) const {
  if (IsBlocked(address)) {
    counters_->connectionsBlocked.Add();
    logging::LogInfo("Blocked IP Address: %s", address);
    return network::Admission::kClose;
  }
  // A cap of 0 or less turns this check off. With a cap of 3, an address that holds 3 connections
  // is refused a fourth.
  if (maxPerAddress_ > 0 && fromAddress >= maxPerAddress_) {
    counters_->connectionsRefusedPerAddress.Add();
    LogCapRefusal(address, fromAddress);
    return network::Admission::kRefuse;
  }
  if (activeSessions >= capacity_) {
    counters_->connectionsRefused.Add();
    logging::LogInfo("Refused Session");
    return network::Admission::kRefuse;
  }
  return network::Admission::kAccept;
}

void AdmissionPolicy::LogCapRefusal(const std::string& address, std::int32_t fromAddress) const {
  // One address that keeps connecting would otherwise write a line per attempt.
  boost::system::error_code unparsed;
  // Text that does not parse gives the default address, so such refusals share one entry.
  CapRefusals::Line& line =
      capRefusals_->lines.Touch(boost::asio::ip::make_address(address, unparsed));
  const std::int64_t now = capRefusals_->clock();
  // A line written at second 100 silences refusals up to 159, and the one at 160 is logged with
  // the count of those held back. If the clock went back, a line is written at once and the period
  // restarts from the new time.
  if (line.made && now >= line.at && now - line.at < kCapLinePeriodSeconds) {
    ++line.unlogged;
    return;
  }
  std::string text = (boost::format("Refused Session from %s: %d connections from that address "
                                    "already (max_connections_per_address)") %
                      address % fromAddress)
                         .str();
  if (line.unlogged > 0) {
    text += (boost::format("; %d more refused since the last line") % line.unlogged).str();
  }
  logging::LogInfo(text);
  line = CapRefusals::Line{true, now, 0};
}

bool AdmissionPolicy::IsBlocked(const std::string& address) const {
  return std::any_of(blockingPatterns_.begin(), blockingPatterns_.end(),
                     [&address](const std::string& pattern) {
                       return WildcardMatch(pattern, address);
                     });
}

void AdmitByConfiguration(network::Server& server, const config::Config& config,
                          logging::SecondsClock clock) {
  server.SetAdmissionPolicy(AdmissionPolicy(config, server.Counters(), std::move(clock)));
}

}  // namespace vlm::server
