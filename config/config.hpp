#pragma once
// The server's settings from config.json; loading never fails, anything unusable is a default.
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

class Config {
 public:
  // Every member at its built-in default.
  Config();

  // Reads the named JSON file; a missing or malformed file gives all defaults.
  static Config Load(const std::string& fileName);
  // The same rules, from JSON text in a stream.
  static Config Parse(std::istream& json);

  std::uint16_t Port() const { return port_; }
  const std::string& ServerName() const { return serverName_; }
  const std::string& Stage() const { return stage_; }
  std::int32_t Capacity() const { return capacity_; }
  std::int32_t ReceiveLimit1() const { return receiveLimit1_; }
  std::int32_t ReceiveLimit2() const { return receiveLimit2_; }
  // Seconds a connection may stay without a registered user; 0 or less never closes one.
  std::int32_t LoginTimeoutSeconds() const { return loginTimeoutSeconds_; }
  const std::vector<std::string>& BlockingAddressPatterns() const { return blockingAddressPatterns_; }

 private:
  std::uint16_t port_;
  std::string serverName_;
  std::string stage_;
  std::int32_t capacity_;
  std::int32_t receiveLimit1_;
  std::int32_t receiveLimit2_;
  std::int32_t loginTimeoutSeconds_;
  std::vector<std::string> blockingAddressPatterns_;
};
