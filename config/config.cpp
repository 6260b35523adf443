#include "config/config.hpp"

#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>

// The JSON parser's headers still use the global bind placeholders.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace {

namespace pt = boost::property_tree;
namespace json_detail = boost::property_tree::json_parser::detail;

constexpr std::uint16_t kDefaultPort = 39390;
const char kDefaultServerName[] = "VLM Server";
// "stage:" and the town's name in Shift-JIS: the bytes the clients display as they are.
const char kDefaultStage[] = "stage:\x83\x6E\x83\x8B\x83\x4A\x83\x5B\x92\xAC";
constexpr std::int32_t kDefaultCapacity = 20;
constexpr std::int32_t kDefaultReceiveLimit1 = 60;
constexpr std::int32_t kDefaultReceiveLimit2 = 100;

// The stock reader insists on UTF-8 inside strings and rejects the whole file otherwise, so a
// stage written in Shift-JIS would silently cost every setting. This encoding passes every byte
// of 0x80 and above through unchanged; control characters stay malformed, as JSON has them.
struct ByteStringEncoding : json_detail::utf8_utf8_encoding {
  template <typename Iterator, typename Sentinel, typename TranscodedFn, typename EncodingErrorFn>
  void transcode_codepoint(Iterator& cur, Sentinel, TranscodedFn transcoded_fn,
                           EncodingErrorFn error_fn) const {
    const unsigned char c = static_cast<unsigned char>(*cur);
    ++cur;
    if (c < 0x20) {
      error_fn();
    }
    transcoded_fn(static_cast<char>(c));
  }

  template <typename Iterator, typename Sentinel, typename EncodingErrorFn>
  void skip_codepoint(Iterator& cur, Sentinel end, EncodingErrorFn error_fn) const {
    transcode_codepoint(cur, end, [](char) {}, error_fn);
  }
};

pt::ptree ReadJson(std::istream& json) {
  json_detail::standard_callbacks<pt::ptree> callbacks;
  ByteStringEncoding encoding;
  json_detail::read_json_internal(std::istreambuf_iterator<char>(json),
                                  std::istreambuf_iterator<char>(), encoding, callbacks,
                                  std::string());
  pt::ptree tree;
  tree.swap(callbacks.output());
  return tree;
}

// The first child of that name: with a key written twice, the first occurrence counts.
const pt::ptree* FindFirst(const pt::ptree& tree, const std::string& key) {
  for (const auto& child : tree) {
    if (child.first == key) {
      return &child.second;
    }
  }
  return nullptr;
}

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

template <typename T>
void ReadNumber(const pt::ptree& tree, const std::string& key, T& member) {
  if (const pt::ptree* child = FindFirst(tree, key)) {
    if (const std::optional<T> value = ToNumber<T>(child->data())) {
      member = *value;
    }
  }
}

void ReadText(const pt::ptree& tree, const std::string& key, std::string& member) {
  if (const pt::ptree* child = FindFirst(tree, key)) {
    member = child->data();
  }
}

}  // namespace

Config::Config()
    : port_(kDefaultPort),
      serverName_(kDefaultServerName),
      stage_(kDefaultStage, sizeof(kDefaultStage) - 1),
      capacity_(kDefaultCapacity),
      receiveLimit1_(kDefaultReceiveLimit1),
      receiveLimit2_(kDefaultReceiveLimit2) {}

Config Config::Load(const std::string& fileName) {
  std::ifstream file(fileName, std::ios::in | std::ios::binary);
  if (!file) {
    return Config();
  }
  return Parse(file);
}

Config Config::Parse(std::istream& json) {
  pt::ptree tree;
  try {
    tree = ReadJson(json);
  } catch (const std::exception&) {
    // A partly read file is never used: every member keeps its default.
    return Config();
  }

  Config config;
  ReadNumber(tree, "port", config.port_);
  ReadText(tree, "server_name", config.serverName_);
  ReadText(tree, "stage", config.stage_);
  ReadNumber(tree, "capacity", config.capacity_);
  ReadNumber(tree, "receive_limit_1", config.receiveLimit1_);
  ReadNumber(tree, "receive_limit_2", config.receiveLimit2_);
  ReadText(tree, "metrics_address", config.metricsAddress_);
  if (const pt::ptree* patterns = FindFirst(tree, "blocking_address_patterns")) {
    for (const auto& element : *patterns) {
      config.blockingAddressPatterns_.push_back(element.second.data());
    }
  }
  return config;
}
