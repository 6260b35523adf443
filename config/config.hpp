#pragma once
// The server's settings from config.json; loading never fails, anything unusable is a default.
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace vlm::config {

// What loading saw, for the log: which file it read, and one line for each thing in it that
// could not be used as written (with what was used instead).
struct ConfigReport {
  std::string source;
  std::vector<std::string> warnings;
};

class Config {
 public:
  // Every member at its built-in default.
  Config();

  // Reads the named JSON file; a missing or malformed file gives all defaults.
  static Config Load(const std::string& fileName, ConfigReport* report = nullptr);
  // The same rules, from JSON text in a stream.
  static Config Parse(std::istream& json, ConfigReport* report = nullptr);

  // The keys config.json may hold, in the order of the members.
  static std::vector<std::string> KeyNames();
  // Every setting as `key value`, comma-separated, strings quoted as in JSON.
  std::string SettingsText() const;

  std::uint16_t Port() const { return port_; }
  const std::string& ServerName() const { return serverName_; }
  const std::string& Stage() const { return stage_; }
  std::int32_t Capacity() const { return capacity_; }
  std::int32_t ReceiveLimit1() const { return receiveLimit1_; }
  std::int32_t ReceiveLimit2() const { return receiveLimit2_; }
  // Seconds a connection may stay without a registered user; 0 or less never closes one.
  std::int32_t LoginTimeoutSeconds() const { return loginTimeoutSeconds_; }
  const std::vector<std::string>& BlockingAddressPatterns() const { return blockingAddressPatterns_; }
  // "host:port" of the metrics endpoint; empty (the default) turns it off.
  const std::string& MetricsAddress() const { return metricsAddress_; }
  // Where the log file goes, relative to the working directory; empty: no file, the console only.
  const std::string& LogDirectory() const { return logDirectory_; }

 private:
  // One row of the table of keys: every key is read, listed and shown through it.
  struct Key;
  static const std::vector<Key>& Keys();

  std::uint16_t port_;
  std::string serverName_;
  std::string stage_;
  std::int32_t capacity_;
  std::int32_t receiveLimit1_;
  std::int32_t receiveLimit2_;
  std::int32_t loginTimeoutSeconds_;
  std::vector<std::string> blockingAddressPatterns_;
  std::string metricsAddress_;
  std::string logDirectory_;
};

}  // namespace vlm::config
