#include "config/config.hpp"

#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>

#include "config/json_reader.hpp"

namespace {

constexpr std::uint16_t kDefaultPort = 39390;
const char kDefaultServerName[] = "VLM Server";
// "stage:" and the town's name in Shift-JIS: the bytes the clients display as they are.
const char kDefaultStage[] = "stage:\x83\x6E\x83\x8B\x83\x4A\x83\x5B\x92\xAC";
constexpr std::int32_t kDefaultCapacity = 20;
constexpr std::int32_t kDefaultReceiveLimit1 = 60;
constexpr std::int32_t kDefaultReceiveLimit2 = 100;
constexpr std::int32_t kDefaultLoginTimeoutSeconds = 60;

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

// With a key written twice, the first occurrence counts.
template <typename T>
void ReadNumber(const JsonValue& settings, const char* key, T& member) {
  if (const JsonValue* value = settings.Find(key)) {
    if (const std::optional<T> number = ToNumber<T>(value->text)) {
      member = *number;
    }
  }
}

// A present key always wins, also with an empty text (an empty string, an array, an object).
void ReadText(const JsonValue& settings, const char* key, std::string& member) {
  if (const JsonValue* value = settings.Find(key)) {
    member = value->text;
  }
}

}  // namespace

Config::Config()
    : port_(kDefaultPort),
      serverName_(kDefaultServerName),
      stage_(kDefaultStage, sizeof(kDefaultStage) - 1),
      capacity_(kDefaultCapacity),
      receiveLimit1_(kDefaultReceiveLimit1),
      receiveLimit2_(kDefaultReceiveLimit2),
      loginTimeoutSeconds_(kDefaultLoginTimeoutSeconds) {}

Config Config::Load(const std::string& fileName) {
  std::ifstream file(fileName, std::ios::in | std::ios::binary);
  if (!file) {
    return Config();
  }
  return Parse(file);
}

Config Config::Parse(std::istream& json) {
  JsonValue settings;
  try {
    settings = ReadJson(
        std::string(std::istreambuf_iterator<char>(json), std::istreambuf_iterator<char>()));
  } catch (const std::exception&) {
    // A read error or malformed text: a partly read file is never used, every member keeps
    // its default.
    return Config();
  }

  Config config;
  if (settings.kind != JsonValue::Kind::kObject) {
    return config;
  }
  ReadNumber(settings, "port", config.port_);
  ReadText(settings, "server_name", config.serverName_);
  ReadText(settings, "stage", config.stage_);
  ReadNumber(settings, "capacity", config.capacity_);
  ReadNumber(settings, "receive_limit_1", config.receiveLimit1_);
  ReadNumber(settings, "receive_limit_2", config.receiveLimit2_);
  ReadNumber(settings, "login_timeout_seconds", config.loginTimeoutSeconds_);
  // The values of an array's elements or an object's members, in file order; a nested
  // container contributes the empty text, a plain value no pattern at all.
  if (const JsonValue* patterns = settings.Find("blocking_address_patterns")) {
    for (const auto& element : patterns->members) {
      config.blockingAddressPatterns_.push_back(element.second.text);
    }
  }
  return config;
}
