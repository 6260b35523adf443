#include "client/json.hpp"

#include <cstdio>
#include <map>
#include <set>

#include "client/text.hpp"

namespace vlm::client {
namespace {

// Deeper nesting than any message needs; the bound keeps hostile input off the stack.
constexpr int kMaxDepth = 128;

class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {}

  JsonValue Document() {
    JsonValue value = Value(0);
    SkipSpace();
    if (pos_ != text_.size()) {
      Fail("unexpected text after the value");
    }
    return value;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    throw JsonError("JSON: " + what + " at offset " + std::to_string(pos_));
  }

  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool Consume(const char* word) {
    const std::string w(word);
    if (text_.compare(pos_, w.size(), w) == 0) {
      pos_ += w.size();
      return true;
    }
    return false;
  }

  JsonValue Value(int depth) {
    if (depth > kMaxDepth) {
      Fail("nested too deeply");
    }
    SkipSpace();
    if (pos_ >= text_.size()) {
      Fail("unexpected end");
    }
    const char c = text_[pos_];
    if (c == '{') {
      return ObjectValue(depth);
    }
    if (c == '[') {
      return ArrayValue(depth);
    }
    if (c == '"') {
      return JsonValue::String(StringValue());
    }
    if (Consume("true")) {
      return JsonValue::Bool(true);
    }
    if (Consume("false")) {
      return JsonValue::Bool(false);
    }
    if (Consume("null")) {
      return JsonValue::Null();
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      return JsonValue::Number(NumberText());
    }
    Fail(std::string("unexpected character '") + c + "'");
  }

  JsonValue ObjectValue(int depth) {
    ++pos_;
    JsonValue object = JsonValue::Object();
    SkipSpace();
    if (Consume("}")) {
      return object;
    }
    for (;;) {
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != '"') {
        Fail("expected a member name");
      }
      std::string key = StringValue();
      SkipSpace();
      if (!Consume(":")) {
        Fail("expected ':'");
      }
      object.Add(key, Value(depth + 1));
      SkipSpace();
      if (Consume(",")) {
        continue;
      }
      if (Consume("}")) {
        return object;
      }
      Fail("expected ',' or '}'");
    }
  }

  JsonValue ArrayValue(int depth) {
    ++pos_;
    JsonValue array = JsonValue::Array();
    SkipSpace();
    if (Consume("]")) {
      return array;
    }
    for (;;) {
      array.Items().push_back(Value(depth + 1));
      SkipSpace();
      if (Consume(",")) {
        continue;
      }
      if (Consume("]")) {
        return array;
      }
      Fail("expected ',' or ']'");
    }
  }

  std::string NumberText() {
    const std::size_t start = pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
        ++pos_;
      }
      return pos_ - from;
    };
    if (text_[pos_] == '-') {
      ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      Fail("bad number");
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) {
        Fail("bad number");
      }
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
        ++pos_;
      }
      if (digits() == 0) {
        Fail("bad number");
      }
    }
    return text_.substr(start, pos_ - start);
  }

  unsigned Hex4() {
    if (pos_ + 4 > text_.size()) {
      Fail("short \\u escape");
    }
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        Fail("bad \\u escape");
      }
    }
    return value;
  }

  static void AppendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // Raw bytes pass through as they are: texts need not be UTF-8.
  std::string StringValue() {
    ++pos_;
    std::string out;
    for (;;) {
      if (pos_ >= text_.size()) {
        Fail("unterminated string");
      }
      const char c = text_[pos_++];
      if (c == '"') {
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        Fail("control character in a string");
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) {
        Fail("unterminated string");
      }
      const char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned code = Hex4();
          if (code >= 0xD800 && code <= 0xDBFF && text_.compare(pos_, 2, "\\u") == 0) {
            const std::size_t save = pos_;
            pos_ += 2;
            const unsigned low = Hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;
            }
          }
          if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;  // a lone surrogate has no UTF-8 form
          }
          AppendUtf8(out, code);
          break;
        }
        default:
          Fail("bad escape");
      }
    }
  }

  const std::string& text_;
  std::size_t pos_ = 0;
};

// A string literal of the bytes, escaping only what JSON requires (and DEL): every other byte,
// whatever its encoding, stands for itself.
// With c1 set, UTF-8 text is expected and its C1 controls (U+0080 to U+009F, which many
// terminals obey) are escaped too; a JSON reader gets the same characters back.
std::string QuoteBytes(const std::string& bytes, bool c1 = false) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    const auto byte = static_cast<unsigned char>(c);
    if (c1 && byte == 0xC2 && i + 1 < bytes.size() &&
        static_cast<unsigned char>(bytes[i + 1]) <= 0x9F) {
      char escape[7];
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned char>(bytes[++i]));
      out += escape;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          char escape[7];
          std::snprintf(escape, sizeof escape, "\\u%04X", byte);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// The names an object is written with in UTF-8 output. A name that is not UTF-8 is written as
// its escaped bytes, which map back to it; a name that another member already bears (the same
// name twice, or escaped bytes that read like another name) gets ~2, ~3 ... after it, so that a
// reader of the output finds every member. The first UTF-8 name of each text keeps it.
std::vector<std::string> WrittenNames(const std::vector<std::pair<std::string, JsonValue>>& members) {
  std::set<std::string> taken;
  std::vector<bool> keeps(members.size(), false);
  for (std::size_t i = 0; i < members.size(); ++i) {
    keeps[i] = logging::IsValidUtf8(members[i].first) && taken.insert(members[i].first).second;
  }
  // Suffixes below a base's next one are taken for good, so a name given k times costs k
  // probes in all, not k * k.
  std::map<std::string, int> nextSuffix;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string& raw = members[i].first;
    if (keeps[i]) {
      names.push_back(raw);
      continue;
    }
    const std::string base = logging::IsValidUtf8(raw) ? raw : EscapeBytes(raw);
    std::string name = base;
    auto next = nextSuffix.emplace(base, 2).first;
    if (taken.count(name)) {
      for (;; ++next->second) {
        name = base + "~" + std::to_string(next->second);
        if (!taken.count(name)) break;
      }
      ++next->second;
    }
    taken.insert(name);
    names.push_back(name);
  }
  return names;
}

void Write(const JsonValue& value, bool bytes, std::string& out) {
  switch (value.type()) {
    case JsonValue::Type::kNull: out += "null"; break;
    case JsonValue::Type::kBool: out += value.AsBool() ? "true" : "false"; break;
    case JsonValue::Type::kNumber: out += value.Text(); break;
    case JsonValue::Type::kString:
      out += bytes ? QuoteBytes(value.Text()) : JsonQuote(value.Text());
      break;
    case JsonValue::Type::kArray: {
      out += '[';
      bool first = true;
      for (const JsonValue& item : value.Items()) {
        if (!first) out += ',';
        first = false;
        Write(item, bytes, out);
      }
      out += ']';
      break;
    }
    case JsonValue::Type::kObject: {
      out += '{';
      const std::vector<std::pair<std::string, JsonValue>>& members = value.Members();
      const std::vector<std::string> names = bytes ? std::vector<std::string>() : WrittenNames(members);
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        out += bytes ? QuoteBytes(members[i].first) : JsonQuote(names[i]);
        out += ':';
        Write(members[i].second, bytes, out);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

JsonValue JsonValue::Bool(bool value) {
  JsonValue v;
  v.type_ = Type::kBool;
  v.bool_ = value;
  return v;
}

JsonValue JsonValue::Number(const std::string& text) {
  JsonValue v;
  v.type_ = Type::kNumber;
  v.text_ = text;
  return v;
}

JsonValue JsonValue::Number(long long value) { return Number(std::to_string(value)); }

JsonValue JsonValue::String(std::string value) {
  JsonValue v;
  v.type_ = Type::kString;
  v.text_ = std::move(value);
  return v;
}

JsonValue JsonValue::Array(std::vector<JsonValue> items) {
  JsonValue v;
  v.type_ = Type::kArray;
  v.items_ = std::move(items);
  return v;
}

JsonValue JsonValue::Object() {
  JsonValue v;
  v.type_ = Type::kObject;
  return v;
}

const JsonValue* JsonValue::Find(const std::string& key) const {
  for (const auto& member : members_) {
    if (member.first == key) {
      return &member.second;
    }
  }
  return nullptr;
}

JsonValue& JsonValue::Add(const std::string& key, JsonValue value) {
  members_.emplace_back(key, std::move(value));
  return members_.back().second;
}

JsonValue& JsonValue::Set(const std::string& key, JsonValue value) {
  for (auto& member : members_) {
    if (member.first == key) {
      member.second = std::move(value);
      return member.second;
    }
  }
  members_.emplace_back(key, std::move(value));
  return members_.back().second;
}

std::string JsonValue::Serialize() const {
  std::string out;
  Write(*this, false, out);
  return out;
}

std::string JsonValue::SerializeBytes() const {
  std::string out;
  Write(*this, true, out);
  return out;
}

JsonValue ParseJson(const std::string& text) { return Parser(text).Document(); }

std::string JsonQuote(const std::string& bytes) { return QuoteBytes(ToUtf8(bytes), true); }

}  // namespace vlm::client
