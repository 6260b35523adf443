#pragma once
// The server's settings from config.json; loading never fails, anything unusable is a default.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::json {
struct Value;
}  // namespace vlm::json

namespace vlm::config {

// What loading saw, for the log: which file it read, and one line for each thing in it that
// could not be used as written (with what was used instead).
struct ConfigReport {
  std::string source;
  std::vector<std::string> warnings;
  // What the lines say happens when the file as a whole cannot be used: at a start every
  // setting takes its default, at a reload the running settings stay.
  std::string fallback = "every setting takes its default";
};

struct ConfigReload;

// Whether a new value of a key takes effect when the server re-reads config.json while it runs
// (kLive: for the connections that come after it), or only at the next start (kRestart).
enum class ConfigChange { kLive, kRestart };

class Config {
 public:
  // A room's output to one client is kilobytes a second: a client a quarter of a megabyte
  // behind for ten seconds, or a megabyte at any moment, has stopped reading.
  static constexpr std::int32_t kDefaultOutputLimitHardBytes = 1024 * 1024;
  static constexpr std::int32_t kDefaultOutputLimitSoftBytes = 256 * 1024;
  static constexpr std::int32_t kDefaultOutputLimitSoftSeconds = 10;

  // Every member at its built-in default.
  Config();

  // A config.json larger than this is not read.
  static constexpr std::size_t kMaxFileBytes = 1024 * 1024;

  // Reads the named JSON file; a missing or malformed file gives all defaults, and so does
  // anything but a regular file (a symlink to one is read) and a file over kMaxFileBytes. A
  // UTF-8 byte order mark before the JSON is skipped.
  static Config Load(const std::string& fileName, ConfigReport* report = nullptr);
  // The same rules, from JSON text in a stream.
  static Config Parse(std::istream& json, ConfigReport* report = nullptr);

  // The keys config.json may hold, in the order of the members.
  static std::vector<std::string> KeyNames();
  // How a key's change takes effect; kRestart for a name that is no key.
  static ConfigChange ChangeOf(const std::string& key);

  // True when the settings come from a file read whole: readable, valid JSON, an object. A
  // missing or unusable file gives the defaults, and a reload from it changes nothing.
  bool FromFile() const { return file_ != nullptr; }

  // What re-reading config.json while the server runs gives (see ConfigReload).
  static ConfigReload Reloaded(const Config& running, const Config& fresh);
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
  // Seconds within which a connection whose peer is gone without a word is closed, found by
  // TCP keepalive probes; 0 or less sends none.
  std::int32_t TcpKeepaliveSeconds() const { return tcpKeepaliveSeconds_; }
  // Connections admitted at once from one address; 0 or less admits any number.
  std::int32_t MaxConnectionsPerAddress() const { return maxConnectionsPerAddress_; }
  // Status queries answered per second to one source address, after a burst of
  // StatusAnswerBurst; 0 or less answers every query.
  std::int32_t StatusAnswersPerSecond() const { return statusAnswersPerSecond_; }
  std::int32_t StatusAnswerBurst() const { return statusAnswerBurst_; }
  // A session's output that waits to be written: more than OutputLimitHardBytes closes the
  // connection at once, more than OutputLimitSoftBytes for OutputLimitSoftSeconds on end
  // closes it too. 0 or less: no such bound (soft seconds 0 or less: at once).
  std::int32_t OutputLimitHardBytes() const { return outputLimitHardBytes_; }
  std::int32_t OutputLimitSoftBytes() const { return outputLimitSoftBytes_; }
  std::int32_t OutputLimitSoftSeconds() const { return outputLimitSoftSeconds_; }
  const std::vector<std::string>& BlockingAddressPatterns() const { return blockingAddressPatterns_; }
  // "host:port" of the metrics endpoint; empty (the default) turns it off.
  const std::string& MetricsAddress() const { return metricsAddress_; }
  // Where the log file goes, relative to the working directory; empty: no file, the console only.
  const std::string& LogDirectory() const { return logDirectory_; }
  // The address the game's TCP and UDP sockets are bound to: an IPv4 or IPv6 address as text,
  // "0.0.0.0" (the default) for every IPv4 address, "::" for every address of both families.
  const std::string& BindAddress() const { return bindAddress_; }
  // Where the server writes its process id while it runs; empty (the default) writes none.
  const std::string& PidFile() const { return pidFile_; }

 private:
  // One row of the table of keys: every key is read, listed and shown through it.
  struct Key;
  static const std::vector<Key>& Keys();
  static Config ParseText(std::string_view text, ConfigReport* report);
  static Config ParseMembers(json::Value object, std::vector<std::string>& warnings);

  std::uint16_t port_;
  std::string serverName_;
  std::string stage_;
  std::int32_t capacity_;
  std::int32_t receiveLimit1_;
  std::int32_t receiveLimit2_;
  std::int32_t loginTimeoutSeconds_;
  std::int32_t tcpKeepaliveSeconds_;
  std::int32_t maxConnectionsPerAddress_;
  std::int32_t statusAnswersPerSecond_;
  std::int32_t statusAnswerBurst_;
  std::int32_t outputLimitHardBytes_;
  std::int32_t outputLimitSoftBytes_;
  std::int32_t outputLimitSoftSeconds_;
  std::vector<std::string> blockingAddressPatterns_;
  std::string metricsAddress_;
  std::string logDirectory_;
  std::string bindAddress_;
  std::string pidFile_;
  // The top-level object the settings were read from, for a reload to take the keys that wait
  // for a restart from; shared, since every copy of a Config holds the same.
  std::shared_ptr<const json::Value> file_;
};

// The running settings with every live key as the new file has it, and every other key as it
// is (the new value waits for a restart). When the new settings are not FromFile, nothing
// changes. Each text is "key value (was value)" for an applied change, "key value (running with
// value)" for one that needs a restart, in the order of the keys.
struct ConfigReload {
  Config settings;
  std::vector<std::string> applied;
  std::vector<std::string> needRestart;
};

}  // namespace vlm::config
