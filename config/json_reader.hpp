#pragma once
// A JSON reader for config.json and chat messages: strings are byte strings (only '"' and '\'
// are special inside them, so Shift-JIS or any other encoding passes unchanged), numbers keep
// their written text, and nesting is bounded, so no input can exhaust the stack.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlm::config {

struct JsonValue {
  enum class Kind { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  // A number's digits as written, a string's bytes after escape processing, a literal's own
  // letters; empty for arrays and objects.
  std::string text;
  // Array elements (with empty names) or object members, in document order; a name written
  // twice is kept twice.
  std::vector<std::pair<std::string, JsonValue>> members;

  // The first member of that name, or null.
  const JsonValue* Find(std::string_view name) const;
};

class JsonSyntaxError : public std::runtime_error {
 public:
  JsonSyntaxError(const std::string& reason, std::size_t offset);
  // What is wrong, without the position.
  const std::string& Reason() const { return reason_; }
  // Byte offset from the start of the text where reading stopped.
  std::size_t Offset() const { return offset_; }

 private:
  std::string reason_;
  std::size_t offset_;
};

// Arrays and objects nested deeper than this make the text malformed.
constexpr int kJsonMaxDepth = 64;

// The one JSON value the whole text holds (white space around it allowed); raises
// JsonSyntaxError for anything else.
JsonValue ReadJson(std::string_view text);

// ReadJson(text).Find(member)->members' texts, in order, for a non-empty member name, without
// building the tree: the same
// checks, bounds and errors, and the texts that the direct children of the top-level object's
// first member of that name would hold (array elements or member values; a nested array or
// object gives the empty text). Empty when the text holds no object, the object no such member,
// or the member a plain value.
std::vector<std::string> ReadJsonChildTexts(std::string_view text, std::string_view member);

}  // namespace vlm::config
