#pragma once
// The one JSON reader, for config.json, chat messages and the client's texts. Strings are byte
// strings (only '"' and '\' are special inside them, so Shift-JIS or any other encoding passes
// unchanged), numbers keep their written text, and nesting is bounded, so no input can exhaust
// the stack. Callers differ only in the bound and in how lenient the reading is (Options).
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlm::json {

struct Value {
  enum class Kind { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  // A number's digits as written, a string's bytes after escape processing, a literal's own
  // letters; empty for arrays and objects.
  std::string text;
  // Array elements (with empty names) or object members, in document order; a name written
  // twice is kept twice.
  std::vector<std::pair<std::string, Value>> members;

  // The first member of that name, or null.
  const Value* Find(std::string_view name) const;
};

class SyntaxError : public std::runtime_error {
 public:
  SyntaxError(const std::string& reason, std::size_t offset);
  // What is wrong, without the position.
  const std::string& Reason() const { return reason_; }
  // Byte offset from the start of the text where reading stopped.
  std::size_t Offset() const { return offset_; }

 private:
  std::string reason_;
  std::size_t offset_;
};

// The server's bound: config.json and chat messages.
constexpr int kMaxDepth = 64;

struct Options {
  // Arrays and objects open at once; one more makes the text malformed.
  int maxDepth = kMaxDepth;
  // The client's reading, which takes what it always has: a \u escape of half a surrogate pair
  // reads as U+FFFD, a number beyond a double's range is kept like any other, and maxDepth
  // counts the levels below the top value, so an empty array or object may open one past it.
  bool lenient = false;
};

// The one JSON value the whole text holds (white space around it allowed); raises SyntaxError
// for anything else.
Value Read(std::string_view text, const Options& options = {});

// Read(text).Find(member)->members' texts, in order, for a non-empty member name, without
// building the tree: the same checks, bounds and errors, and the texts that the direct children
// of the top-level object's first member of that name would hold (array elements or member
// values; a nested array or object gives the empty text). Empty when the text holds no object,
// the object no such member, or the member a plain value.
std::vector<std::string> ReadChildTexts(std::string_view text, std::string_view member,
                                        const Options& options = {});

}  // namespace vlm::json
