#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <locale>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "config/listen_address.hpp"
#include "json/reader.hpp"
#include "protocol/version.hpp"

namespace vlm::config {

namespace {

using JsonValue = json::Value;
using JsonSyntaxError = json::SyntaxError;

const char kDefaultServerName[] = "VLM Server";
// "stage:" and the town's name in Shift-JIS: the bytes the clients display as they are.
const char kDefaultStage[] = "stage:\x83\x6E\x83\x8B\x83\x4A\x83\x5B\x92\xAC";
constexpr std::int32_t kDefaultCapacity = 20;
constexpr std::int32_t kDefaultLoginTimeoutSeconds = 60;
constexpr std::int32_t kDefaultTcpKeepaliveSeconds = 120;
// A server browser asks a few times a minute, a script maybe every second: neither comes near.
constexpr std::int32_t kDefaultStatusAnswersPerSecond = 20;
constexpr std::int32_t kDefaultStatusAnswerBurst = 40;
const char kDefaultLogDirectory[] = "log";
// server_name and stage go into every status record and StageInfo.
constexpr std::size_t kMaxAnsweredTextBytes = 4096;
const char kDefaultBindAddress[] = "0.0.0.0";


// A whole decimal number in the classic locale, white space around it allowed. Extracting into
// a wide signed type first keeps "-1" from wrapping round into an unsigned member.
template <typename T>
std::optional<T> ToNumber(const std::string& text) {
  // For std::uint16_t, "8080" gives 8080, "-1" and "70000" fail the range check, and "80.5" fails
  // the end check because ".5" is left over.
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  long long value = 0;
  in >> value;
  // Text without a leading number, empty text included, and values too big for long long end here.
  if (in.fail()) {
    return std::nullopt;
  }
  in >> std::ws;
  // Skipping white space at the end of the text may set the fail bit too, so only the end-of-text
  // bit is tested.
  if (!in.eof()) {
    return std::nullopt;
  }
  if (value < static_cast<long long>(std::numeric_limits<T>::min()) ||
      value > static_cast<long long>(std::numeric_limits<T>::max())) {
    return std::nullopt;
  }
  return static_cast<T>(value);
}

// Digits with an optional sign, white space around them: a whole number, whatever its size.
bool IsWholeNumber(const std::string& text) {
  // Only the wording of ReadNumber's warning depends on this; the value itself comes from
  // ToNumber.
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t digits = i;
  while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  // A lone sign or blank text has no digit and would otherwise pass.
  if (i == digits) return false;
  while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  return i == n;
}

// Bytes as a JSON string: quotes, backslashes and control characters escaped, every other byte
// as it stands (the log is a byte string, like the settings).
std::string Quoted(const std::string& bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
    // Bytes such as 0x83 may be negative as plain char; as unsigned they are not below 0x20 and
    // stay unescaped.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A value as a warning names it: scalars as written, containers by their kind.
std::string Shown(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::kString:
      return Quoted(value.text);
    case JsonValue::Kind::kArray:
      return "an array";
    case JsonValue::Kind::kObject:
      return "an object";
    // Numbers, true, false and null carry their own spelling in text.
    default:
      return value.text;
  }
}

const char* KindName(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::Kind::kNull:
      return "null";
    case JsonValue::Kind::kFalse:
    case JsonValue::Kind::kTrue:
      return "a literal";
    case JsonValue::Kind::kNumber:
      return "a number";
    case JsonValue::Kind::kString:
      return "a string";
    case JsonValue::Kind::kArray:
      return "an array";
    case JsonValue::Kind::kObject:
      return "an object";
  }
  return "a value";
}

// Tries the text whatever the value's kind, so the string "8080" serves as well as the number
// 8080. On failure the member is left alone and the warning prints it as the default, which holds
// because Parse starts from a fresh Config and reads a key once at most.
template <typename T>
void ReadNumber(const char* key, const JsonValue& value, T& member,
                std::vector<std::string>& warnings) {
  if (const std::optional<T> number = ToNumber<T>(value.text)) {
    member = *number;
    return;
  }
  std::string reason;
  if (value.kind == JsonValue::Kind::kNumber || value.kind == JsonValue::Kind::kString) {
    // 70000 for port is reported as out of range (0 to 65535), 80.5 as not a whole number.
    reason = IsWholeNumber(value.text)
                 ? "is out of range (" + std::to_string(std::numeric_limits<T>::min()) + " to " +
                       std::to_string(std::numeric_limits<T>::max()) + ")"
                 : "is not a whole number";
  } else {
    reason = "is not a number";
  }
  warnings.push_back(Quoted(key) + ": " + Shown(value) + " " + reason + "; the default " +
                     std::to_string(member) + " is used");
}

// A present key always wins, also with an empty text (an empty string, an array, an object).
void ReadText(const char* key, const JsonValue& value, std::string& member,
              std::vector<std::string>& warnings) {
  // The number 5 becomes "5" without a warning; true becomes "true" and an array the empty text,
  // both with one.
  member = value.text;
  if (value.kind != JsonValue::Kind::kString && value.kind != JsonValue::Kind::kNumber) {
    warnings.push_back(Quoted(key) + ": " + Shown(value) + " is not a string; the text " +
                       Quoted(value.text) + " is used");
  }
}

// A text every answer of its kind carries: the status record must fit one datagram and
// StageInfo one frame, so a longer one is refused for the default.
void ReadBoundedText(const char* key, const JsonValue& value, std::string& member,
                     std::vector<std::string>& warnings) {
  if (value.text.size() <= kMaxAnsweredTextBytes) {
    ReadText(key, value, member, warnings);
    return;
  }
  warnings.push_back(Quoted(key) + ": a text of " + std::to_string(value.text.size()) +
                     " bytes is longer than " + std::to_string(kMaxAnsweredTextBytes) +
                     " bytes; the default " + Quoted(member) + " is used");
}

// Empty (off), or where the endpoint can listen; anything else turns it off.
void ReadMetricsAddress(const char* key, const JsonValue& value, std::string& member,
                        std::vector<std::string>& warnings) {
  const bool scalar =
      value.kind == JsonValue::Kind::kString || value.kind == JsonValue::Kind::kNumber;
  if (scalar && (value.text.empty() || ParseMetricsAddress(value.text))) {
    member = value.text;
    return;
  }
  member.clear();
  warnings.push_back(Quoted(key) + ": " + Shown(value) +
                     " is not PORT or IPV4:PORT; the metrics endpoint is off");
}

// An IPv4 or IPv6 address as text; anything else keeps every IPv4 address.
void ReadBindAddress(const char* key, const JsonValue& value, std::string& member,
                     std::vector<std::string>& warnings) {
  if (value.kind == JsonValue::Kind::kString &&
      (IsIpv4Address(value.text) || IsIpv6Address(value.text))) {
    member = value.text;
    return;
  }
  warnings.push_back(Quoted(key) + ": " + Shown(value) +
                     " is not an IPv4 or IPv6 address; the default " + Quoted(member) +
                     " is used");
}

// The values of an array's elements or an object's members, in file order; a nested
// container contributes the empty text, a plain value no pattern at all.
void ReadPatterns(const char* key, const JsonValue& value, std::vector<std::string>& member,
                  std::vector<std::string>& warnings) {
  if (value.kind == JsonValue::Kind::kObject) {
    warnings.push_back(Quoted(key) +
                       ": an object, not an array; the values of its members are the patterns");
  } else if (value.kind != JsonValue::Kind::kArray) {
    // Plain values have no members, so the loop below then adds nothing.
    warnings.push_back(Quoted(key) + ": " + Shown(value) +
                       " is not an array; no address is blocked");
  }
  std::size_t position = 0;
  for (const auto& element : value.members) {
    // Positions start at 1 and plain elements count too: for ["a", []] the warning names element
    // 2.
    ++position;
    member.push_back(element.second.text);
    const JsonValue::Kind kind = element.second.kind;
    if (kind == JsonValue::Kind::kArray || kind == JsonValue::Kind::kObject) {
      warnings.push_back(Quoted(key) + ": element " + std::to_string(position) + " is " +
                         KindName(kind) +
                         ", not a string; it is the empty pattern, which blocks nothing");
    }
  }
}

std::string ShowPatterns(const std::vector<std::string>& patterns) {
  std::string out = "[";
  for (const std::string& pattern : patterns) {
    // More than the opening bracket means a pattern has been written; even an empty one adds its
    // two quotes.
    if (out.size() > 1) out += ", ";
    out += Quoted(pattern);
  }
  return out + "]";
}

// Edits (insert, delete, replace one character) from one text to the other, ignoring case.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  // One row of the Levenshtein table is enough. Before pass i, row[j] is the distance from the
  // first i - 1 characters of a to the first j of b, and the pass replaces it with the distance
  // for i characters. "prt" to "port" gives 1; "prot" to "port" gives 2, since a swap costs two
  // edits.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is the diagonal of the next column, so it must be saved before it is
      // overwritten.
      const std::size_t above = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      // In order: delete a character of a, insert one of b, or keep or replace one along the
      // diagonal.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string UnknownKeyWarning(const std::string& name, const std::vector<std::string>& known) {
  std::string warning = "Unknown key " + Quoted(name) + " is ignored";
  const std::string* nearest = nullptr;
  std::size_t best = std::numeric_limits<std::size_t>::max();
  for (const std::string& key : known) {
    const std::size_t distance = EditDistance(name, key);
    // Strictly less, so on a tie the earlier key stays: receive_limit_3 is one edit from both
    // limits and suggests receive_limit_1.
    if (distance < best) {
      best = distance;
      nearest = &key;
    }
  }
  // Close enough to be a slip of the keyboard: two edits, or a quarter of a long key.
  if (nearest != nullptr && best <= std::max<std::size_t>(2, nearest->size() / 4)) {
    // For port the bound is max(2, 1) = 2; for login_timeout_seconds, 21 characters long, it is 5.
    warning += "; did you mean " + Quoted(*nearest) + "?";
  }
  return warning;
}

}  // namespace

struct Config::Key {
  const char* name;
  // Whether a reload (SIGHUP) applies a new value at once or it waits for a restart.
  ConfigChange change;
  // Sets the member from the value, under the fall-back rules, and says what it could not use.
  void (*read)(const char* name, const JsonValue& value, Config& config,
               std::vector<std::string>& warnings);
  std::string (*show)(const Config& config);
};

const std::vector<Config::Key>& Config::Keys() {
  using Warnings = std::vector<std::string>;
  static const std::vector<Key> keys = {
      {"port", ConfigChange::kRestart,
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadNumber(k, v, c.port_, w);
       },
       [](const Config& c) { return std::to_string(c.port_); }},
      {"server_name", ConfigChange::kLive,
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadBoundedText(k, v, c.serverName_, w);
       },
       [](const Config& c) { return Quoted(c.serverName_); }},
      {"stage", ConfigChange::kLive,
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadBoundedText(k, v, c.stage_, w);
       },
       [](const Config& c) { return Quoted(c.stage_); }},
      {"capacity", ConfigChange::kLive,
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadNumber(k, v, c.capacity_, w);
       },
       [](const Config& c) { return std::to_string(c.capacity_); }},
      {"receive_limit_1", ConfigChange::kLive,
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadNumber(k, v, c.receiveLimit1_, w);
       },
       [](const Config& c) { return std::to_string(c.receiveLimit1_); }},
      {"receive_limit_2", ConfigChange::kLive,
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadNumber(k, v, c.receiveLimit2_, w);
       },
       [](const Config& c) { return std::to_string(c.receiveLimit2_); }},
      {"login_timeout_seconds", ConfigChange::kLive,
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadNumber(k, v, c.loginTimeoutSeconds_, w);
       },
       [](const Config& c) { return std::to_string(c.loginTimeoutSeconds_); }},
      {"tcp_keepalive_seconds", ConfigChange::kLive,
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadNumber(k, v, c.tcpKeepaliveSeconds_, w);
       },
       [](const Config& c) { return std::to_string(c.tcpKeepaliveSeconds_); }},
      {"max_connections_per_address", ConfigChange::kLive,
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadNumber(k, v, c.maxConnectionsPerAddress_, w);
       },
       [](const Config& c) { return std::to_string(c.maxConnectionsPerAddress_); }},
      {"status_answers_per_second", ConfigChange::kLive,
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadNumber(k, v, c.statusAnswersPerSecond_, w);
       },
       [](const Config& c) { return std::to_string(c.statusAnswersPerSecond_); }},
      {"status_answer_burst", ConfigChange::kLive,
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadNumber(k, v, c.statusAnswerBurst_, w);
       },
       [](const Config& c) { return std::to_string(c.statusAnswerBurst_); }},
      {"output_limit_hard_bytes", ConfigChange::kLive,
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadNumber(k, v, c.outputLimitHardBytes_, w);
       },
       [](const Config& c) { return std::to_string(c.outputLimitHardBytes_); }},
      {"output_limit_soft_bytes", ConfigChange::kLive,
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadNumber(k, v, c.outputLimitSoftBytes_, w);
       },
       [](const Config& c) { return std::to_string(c.outputLimitSoftBytes_); }},
      {"output_limit_soft_seconds", ConfigChange::kLive,
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadNumber(k, v, c.outputLimitSoftSeconds_, w);
       },
       [](const Config& c) { return std::to_string(c.outputLimitSoftSeconds_); }},
      {"blocking_address_patterns", ConfigChange::kLive,
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadPatterns(k, v, c.blockingAddressPatterns_, w);
       },
       [](const Config& c) { return ShowPatterns(c.blockingAddressPatterns_); }},
      {"metrics_address", ConfigChange::kRestart,
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadMetricsAddress(k, v, c.metricsAddress_, w);
       },
       [](const Config& c) { return Quoted(c.metricsAddress_); }},
      {"log_directory", ConfigChange::kRestart,
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadText(k, v, c.logDirectory_, w);
       },
       [](const Config& c) { return Quoted(c.logDirectory_); }},
      {"bind_address", ConfigChange::kRestart,
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadBindAddress(k, v, c.bindAddress_, w);
       },
       [](const Config& c) { return Quoted(c.bindAddress_); }},
      {"pid_file", ConfigChange::kRestart,
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadText(k, v, c.pidFile_, w);
       },
       [](const Config& c) { return Quoted(c.pidFile_); }},
  };
  return keys;
}

Config::Config()
    : port_(protocol::kDefaultPort),
      serverName_(kDefaultServerName),
      stage_(kDefaultStage, sizeof(kDefaultStage) - 1),
      capacity_(kDefaultCapacity),
      receiveLimit1_(protocol::kDefaultReceiveLimit1),
      receiveLimit2_(protocol::kDefaultReceiveLimit2),
      loginTimeoutSeconds_(kDefaultLoginTimeoutSeconds),
      tcpKeepaliveSeconds_(kDefaultTcpKeepaliveSeconds),
      maxConnectionsPerAddress_(0),
      statusAnswersPerSecond_(kDefaultStatusAnswersPerSecond),
      statusAnswerBurst_(kDefaultStatusAnswerBurst),
      outputLimitHardBytes_(kDefaultOutputLimitHardBytes),
      outputLimitSoftBytes_(kDefaultOutputLimitSoftBytes),
      outputLimitSoftSeconds_(kDefaultOutputLimitSoftSeconds),
      logDirectory_(kDefaultLogDirectory),
      bindAddress_(kDefaultBindAddress) {}

std::vector<std::string> Config::KeyNames() {
  std::vector<std::string> names;
  for (const Key& key : Keys()) names.emplace_back(key.name);
  return names;
}

std::string Config::SettingsText() const {
  std::string text;
  for (const Key& key : Keys()) {
    if (!text.empty()) text += ", ";
    text += std::string(key.name) + " " + key.show(*this);
  }
  return text;
}

namespace {

// What a file of a kind other than a regular file is, for the warning.
const char* FileKindName(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

std::string SystemMessage(int error) { return std::generic_category().message(error); }

// Reads at most limit + 1 bytes of an open descriptor; false with errno on a read error.
bool ReadAtMost(int fd, std::size_t limit, std::string& text) {
  char buffer[65536];
  while (text.size() <= limit) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit + 1 - text.size()));
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// The file's bytes, or nothing with what to tell the operator in the report. Only a regular
// file, up to the bound, opened without blocking and checked as opened, so a symlink to one is
// read (why: docs/design.md, "config/").
std::optional<std::string> ReadConfigFile(const std::string& fileName, const std::string& shown,
                                          ConfigReport& report) {
  const auto refuse = [&](const std::string& why) {
    report.source = "No configuration read from " + shown;
    report.warnings.push_back(shown + " " + why + "; " + report.fallback);
    return std::nullopt;
  };
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) {
      report.source = "No configuration file " + shown + ": " + report.fallback;
      return std::nullopt;
    }
    return refuse("cannot be read (" + SystemMessage(errno) + ")");
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) return refuse("cannot be read (" + SystemMessage(errno) + ")");
  if (S_ISDIR(status.st_mode)) return refuse("cannot be read");
  if (!S_ISREG(status.st_mode)) {
    return refuse(std::string("is ") + FileKindName(status.st_mode) + ", not a regular file");
  }
  const std::string tooLarge =
      "is larger than " + std::to_string(Config::kMaxFileBytes) + " bytes";
  if (static_cast<std::uintmax_t>(status.st_size) > Config::kMaxFileBytes) return refuse(tooLarge);
  std::string text;
  if (!ReadAtMost(fd, Config::kMaxFileBytes, text)) {
    return refuse("cannot be read (" + SystemMessage(errno) + ")");
  }
  // A file that grew after the check, or one whose size the system does not report.
  if (text.size() > Config::kMaxFileBytes) return refuse(tooLarge);
  report.source = "Read the configuration from " + shown;
  return text;
}

// The byte order mark an editor on Windows may put before UTF-8 text.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

Config Config::Load(const std::string& fileName, ConfigReport* report) {
  std::error_code error;
  std::string shown = std::filesystem::absolute(fileName, error).string();
  if (error) shown = fileName;
  ConfigReport ignored;
  const std::optional<std::string> text =
      ReadConfigFile(fileName, shown, report != nullptr ? *report : ignored);
  if (!text) return Config();
  return ParseText(*text, report);
}

Config Config::Parse(std::istream& json, ConfigReport* report) {
  return ParseText(
      std::string(std::istreambuf_iterator<char>(json), std::istreambuf_iterator<char>()), report);
}

Config Config::ParseText(std::string_view text, ConfigReport* report) {
  ConfigReport ignored;
  std::vector<std::string>& warnings = (report != nullptr ? *report : ignored).warnings;
  const std::string& fallback = (report != nullptr ? *report : ignored).fallback;
  // Skipped, not refused: a file saved by a Windows editor must not lose every setting.
  std::size_t skipped = 0;
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    skipped = kByteOrderMark.size();
    text.remove_prefix(skipped);
  }
  JsonValue settings;
  try {
    settings = json::Read(text);
  } catch (const JsonSyntaxError& error) {
    // A partly read file is never used: every member keeps its default.
    std::string reason = error.Reason();
    if (!reason.empty() && reason.back() == '.') reason.pop_back();
    if (!reason.empty()) {
      reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    }
    warnings.push_back("The configuration is not valid JSON (" + reason + " at byte " +
                       std::to_string(error.Offset() + skipped) + "); " + fallback);
    return Config();
  } catch (const std::exception& error) {
    warnings.push_back(std::string("The configuration cannot be read (") + error.what() + "); " +
                       fallback);
    return Config();
  }

  if (settings.kind != JsonValue::Kind::kObject) {
    warnings.push_back(std::string("The configuration is ") + KindName(settings.kind) +
                       ", not an object; " + fallback);
    return Config();
  }
  return ParseMembers(std::move(settings), warnings);
}

Config Config::ParseMembers(JsonValue object, std::vector<std::string>& warnings) {
  Config config;
  config.file_ = std::make_shared<const JsonValue>(std::move(object));
  const std::vector<std::string> known = KeyNames();
  std::set<std::string> seen;
  std::set<std::string> repeated;
  // File order, so the warnings follow the file; with a key written twice, the first counts.
  for (const auto& [name, value] : config.file_->members) {
    if (!seen.insert(name).second) {
      if (std::find(known.begin(), known.end(), name) != known.end() &&
          repeated.insert(name).second) {
        warnings.push_back("Key " + Quoted(name) +
                           " is given more than once; the first value counts");
      }
      continue;
    }
    const auto key = std::find_if(Keys().begin(), Keys().end(),
                                  [&name = name](const Key& k) { return name == k.name; });
    if (key == Keys().end()) {
      warnings.push_back(UnknownKeyWarning(name, known));
      continue;
    }
    key->read(key->name, value, config, warnings);
  }
  return config;
}

ConfigChange Config::ChangeOf(const std::string& name) {
  for (const Key& key : Keys()) {
    if (name == key.name) return key.change;
  }
  return ConfigChange::kRestart;
}

ConfigReload Config::Reloaded(const Config& running, const Config& fresh) {
  if (!fresh.FromFile()) return ConfigReload{running, {}, {}};
  // One object of the new file's live members and the running file's others, read as at a
  // start (docs/design.md, "config/").
  JsonValue merged;
  merged.kind = JsonValue::Kind::kObject;
  for (const auto& member : fresh.file_->members) {
    if (ChangeOf(member.first) == ConfigChange::kLive) merged.members.push_back(member);
  }
  if (running.FromFile()) {
    for (const auto& member : running.file_->members) {
      if (ChangeOf(member.first) == ConfigChange::kRestart) merged.members.push_back(member);
    }
  }
  std::vector<std::string> ignored;
  ConfigReload reload{ParseMembers(std::move(merged), ignored), {}, {}};
  for (const Key& key : Keys()) {
    const std::string before = key.show(running);
    if (key.change == ConfigChange::kLive) {
      const std::string after = key.show(reload.settings);
      if (after != before) {
        reload.applied.push_back(std::string(key.name) + " " + after + " (was " + before + ")");
      }
    } else {
      const std::string wanted = key.show(fresh);
      if (wanted != before) {
        reload.needRestart.push_back(std::string(key.name) + " " + wanted + " (running with " +
                                     before + ")");
      }
    }
  }
  return reload;
}
}  // namespace vlm::config
