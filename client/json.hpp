#pragma once
// The client's JSON values: read by the one reader (json/reader.hpp) in its lenient reading,
// written for the wire and for the tool's output lines. Numbers keep their source text, so ids
// and values pass through exactly as written. The writer is our own, as RapidJSON's leaves DEL
// and the C1 controls unescaped.
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vlm::client {

class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class JsonValue {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  JsonValue() = default;
  static JsonValue Null() { return JsonValue(); }
  static JsonValue Bool(bool value);
  static JsonValue Number(const std::string& text);  // text must be a JSON number
  static JsonValue Number(long long value);
  static JsonValue String(std::string value);
  static JsonValue Array(std::vector<JsonValue> items = {});
  static JsonValue Object();

  Type type() const { return type_; }
  bool IsObject() const { return type_ == Type::kObject; }
  bool IsString() const { return type_ == Type::kString; }
  bool IsArray() const { return type_ == Type::kArray; }

  bool AsBool() const { return bool_; }
  // The number's text, or the string's bytes.
  const std::string& Text() const { return text_; }
  const std::vector<JsonValue>& Items() const { return items_; }
  std::vector<JsonValue>& Items() { return items_; }
  // Object members in document order, a name given twice kept twice as the parser found it;
  // Find gives the first, as the server's reader does. Set replaces the first member of that
  // name in place (or appends), Add appends.
  const std::vector<std::pair<std::string, JsonValue>>& Members() const { return members_; }
  const JsonValue* Find(const std::string& key) const;
  JsonValue& Set(const std::string& key, JsonValue value);
  JsonValue& Add(const std::string& key, JsonValue value);

  // Compact text for output lines, always UTF-8: strings that are not UTF-8 are converted as
  // client/text.hpp describes (Shift-JIS, else escaped bytes); member names that are not UTF-8
  // are written as escaped bytes, and every name is made unique within its object.
  std::string Serialize() const;
  // Compact text for the wire: every string and name byte for byte, only '"', '\' and control
  // characters escaped, so that what a user typed arrives in whatever encoding it was typed.
  std::string SerializeBytes() const;

 private:
  Type type_ = Type::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<JsonValue> items_;
  std::vector<std::pair<std::string, JsonValue>> members_;
};

// Parses one JSON value with nothing but white space after it; JsonError with the offset.
// Arrays and objects nest at most 128 levels below the top.
JsonValue ParseJson(const std::string& text);

// A JSON string literal (with quotes) of the bytes converted to UTF-8, see Serialize; C1
// controls are escaped as \u0080 to \u009F, so that the literal cannot steer a terminal.
std::string JsonQuote(const std::string& bytes);

}  // namespace vlm::client
