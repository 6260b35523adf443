#include "config/config.hpp"

#include <algorithm>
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

#include "json/reader.hpp"
#include "protocol/version.hpp"

namespace vlm::config {

namespace {

using JsonValue = json::Value;
using JsonSyntaxError = json::SyntaxError;
JsonValue ReadJson(std::string_view text) { return json::Read(text); }

const char kDefaultServerName[] = "VLM Server";
// "stage:" and the town's name in Shift-JIS: the bytes the clients display as they are.
const char kDefaultStage[] = "stage:\x83\x6E\x83\x8B\x83\x4A\x83\x5B\x92\xAC";
constexpr std::int32_t kDefaultCapacity = 20;
constexpr std::int32_t kDefaultLoginTimeoutSeconds = 60;
const char kDefaultLogDirectory[] = "log";

const char kAllDefaults[] = "every setting takes its default";

// A whole decimal number in the classic locale, white space around it allowed. Extracting into
// a wide signed type first keeps "-1" from wrapping round into an unsigned member.
template <typename T>
std::optional<T> ToNumber(const std::string& text) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  long long value = 0;
  in >> value;
  if (in.fail()) {
    return std::nullopt;
  }
  in >> std::ws;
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
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t digits = i;
  while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == digits) return false;
  while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  return i == n;
}

// Bytes as a JSON string: quotes, backslashes and control characters escaped, every other byte
// as it stands (the log is a byte string, like the settings).
std::string Quoted(const std::string& bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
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

template <typename T>
void ReadNumber(const char* key, const JsonValue& value, T& member,
                std::vector<std::string>& warnings) {
  if (const std::optional<T> number = ToNumber<T>(value.text)) {
    member = *number;
    return;
  }
  std::string reason;
  if (value.kind == JsonValue::Kind::kNumber || value.kind == JsonValue::Kind::kString) {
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
  member = value.text;
  if (value.kind != JsonValue::Kind::kString && value.kind != JsonValue::Kind::kNumber) {
    warnings.push_back(Quoted(key) + ": " + Shown(value) + " is not a string; the text " +
                       Quoted(value.text) + " is used");
  }
}

// The values of an array's elements or an object's members, in file order; a nested
// container contributes the empty text, a plain value no pattern at all.
void ReadPatterns(const char* key, const JsonValue& value, std::vector<std::string>& member,
                  std::vector<std::string>& warnings) {
  if (value.kind == JsonValue::Kind::kObject) {
    warnings.push_back(Quoted(key) +
                       ": an object, not an array; the values of its members are the patterns");
  } else if (value.kind != JsonValue::Kind::kArray) {
    warnings.push_back(Quoted(key) + ": " + Shown(value) +
                       " is not an array; no address is blocked");
  }
  std::size_t position = 0;
  for (const auto& element : value.members) {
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
    if (out.size() > 1) out += ", ";
    out += Quoted(pattern);
  }
  return out + "]";
}

// Edits (insert, delete, replace one character) from one text to the other, ignoring case.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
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
    if (distance < best) {
      best = distance;
      nearest = &key;
    }
  }
  // Close enough to be a slip of the keyboard: two edits, or a quarter of a long key.
  if (nearest != nullptr && best <= std::max<std::size_t>(2, nearest->size() / 4)) {
    warning += "; did you mean " + Quoted(*nearest) + "?";
  }
  return warning;
}

}  // namespace

struct Config::Key {
  const char* name;
  // Sets the member from the value, under the fall-back rules, and says what it could not use.
  void (*read)(const char* name, const JsonValue& value, Config& config,
               std::vector<std::string>& warnings);
  std::string (*show)(const Config& config);
};

const std::vector<Config::Key>& Config::Keys() {
  using Warnings = std::vector<std::string>;
  static const std::vector<Key> keys = {
      {"port",
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadNumber(k, v, c.port_, w);
       },
       [](const Config& c) { return std::to_string(c.port_); }},
      {"server_name",
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadText(k, v, c.serverName_, w);
       },
       [](const Config& c) { return Quoted(c.serverName_); }},
      {"stage",
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadText(k, v, c.stage_, w);
       },
       [](const Config& c) { return Quoted(c.stage_); }},
      {"capacity",
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadNumber(k, v, c.capacity_, w);
       },
       [](const Config& c) { return std::to_string(c.capacity_); }},
      {"receive_limit_1",
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadNumber(k, v, c.receiveLimit1_, w);
       },
       [](const Config& c) { return std::to_string(c.receiveLimit1_); }},
      {"receive_limit_2",
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadNumber(k, v, c.receiveLimit2_, w);
       },
       [](const Config& c) { return std::to_string(c.receiveLimit2_); }},
      {"login_timeout_seconds",
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadNumber(k, v, c.loginTimeoutSeconds_, w);
       },
       [](const Config& c) { return std::to_string(c.loginTimeoutSeconds_); }},
      {"blocking_address_patterns",
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadPatterns(k, v, c.blockingAddressPatterns_, w);
       },
       [](const Config& c) { return ShowPatterns(c.blockingAddressPatterns_); }},
      {"metrics_address",
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadText(k, v, c.metricsAddress_, w);
       },
       [](const Config& c) { return Quoted(c.metricsAddress_); }},
      {"log_directory",
       [](const char* k, const JsonValue& v, Config& c, Warnings& w) {
         ReadText(k, v, c.logDirectory_, w);
       },
       [](const Config& c) { return Quoted(c.logDirectory_); }},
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
      logDirectory_(kDefaultLogDirectory) {}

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

Config Config::Load(const std::string& fileName, ConfigReport* report) {
  std::error_code error;
  std::string shown = std::filesystem::absolute(fileName, error).string();
  if (error) shown = fileName;
  std::ifstream file(fileName, std::ios::in | std::ios::binary);
  if (!file || std::filesystem::is_directory(fileName, error)) {
    if (report != nullptr) {
      if (!std::filesystem::exists(fileName, error)) {
        report->source = "No configuration file " + shown + ": " + kAllDefaults;
      } else {
        report->source = "No configuration read from " + shown;
        report->warnings.push_back(shown + " cannot be read; " + kAllDefaults);
      }
    }
    return Config();
  }
  if (report != nullptr) report->source = "Read the configuration from " + shown;
  return Parse(file, report);
}

Config Config::Parse(std::istream& json, ConfigReport* report) {
  ConfigReport ignored;
  std::vector<std::string>& warnings = (report != nullptr ? *report : ignored).warnings;
  JsonValue settings;
  try {
    settings = ReadJson(
        std::string(std::istreambuf_iterator<char>(json), std::istreambuf_iterator<char>()));
  } catch (const JsonSyntaxError& error) {
    // A partly read file is never used: every member keeps its default.
    std::string reason = error.Reason();
    if (!reason.empty() && reason.back() == '.') reason.pop_back();
    if (!reason.empty()) {
      reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    }
    warnings.push_back("The configuration is not valid JSON (" + reason + " at byte " +
                       std::to_string(error.Offset()) + "); " + kAllDefaults);
    return Config();
  } catch (const std::exception& error) {
    warnings.push_back(std::string("The configuration cannot be read (") + error.what() + "); " +
                       kAllDefaults);
    return Config();
  }

  Config config;
  if (settings.kind != JsonValue::Kind::kObject) {
    warnings.push_back(std::string("The configuration is ") + KindName(settings.kind) +
                       ", not an object; " + kAllDefaults);
    return config;
  }
  const std::vector<std::string> known = KeyNames();
  std::set<std::string> seen;
  std::set<std::string> repeated;
  // File order, so the warnings follow the file; with a key written twice, the first counts.
  for (const auto& [name, value] : settings.members) {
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

}  // namespace vlm::config
