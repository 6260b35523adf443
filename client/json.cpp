#include "client/json.hpp"

#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include "client/text.hpp"
#include "json/reader.hpp"

namespace vlm::client {
namespace {

// Deeper nesting than any message needs; the bound keeps hostile input off the stack.
constexpr json::Options kClientReading{128, true};

JsonValue FromRead(json::Value&& value) {
  switch (value.kind) {
    case json::Value::Kind::kNull: return JsonValue::Null();
    case json::Value::Kind::kFalse: return JsonValue::Bool(false);
    case json::Value::Kind::kTrue: return JsonValue::Bool(true);
    case json::Value::Kind::kNumber: return JsonValue::Number(value.text);
    case json::Value::Kind::kString: return JsonValue::String(std::move(value.text));
    case json::Value::Kind::kArray: {
      std::vector<JsonValue> items;
      items.reserve(value.members.size());
      for (auto& element : value.members) items.push_back(FromRead(std::move(element.second)));
      return JsonValue::Array(std::move(items));
    }
    case json::Value::Kind::kObject: {
      JsonValue object = JsonValue::Object();
      for (auto& member : value.members) {
        object.Add(member.first, FromRead(std::move(member.second)));
      }
      return object;
    }
  }
  return JsonValue::Null();
}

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
        // Bytes from 0x80 up are copied unchanged here; the unsigned copy keeps them out of the
        // control range.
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

// Appends to out rather than returning pieces, so nested values share one buffer. It recurses once
// per level of nesting. The bytes flag passes down unchanged, so a whole tree is written in one
// mode.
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
      // Byte mode needs no made-up names: it writes members as they stand, repeated names
      // included.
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

// The text is not checked, and Write copies it out verbatim, so a caller must pass a valid JSON
// number.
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

// Searches in insertion order, so the first of several members with the same name is found. The
// pointer refers into this value; adding members may invalidate it.
const JsonValue* JsonValue::Find(const std::string& key) const {
  for (const auto& member : members_) {
    if (member.first == key) {
      return &member.second;
    }
  }
  return nullptr;
}

// Appends without looking for the key, which is how the parser preserves repeated names. The
// returned reference may not survive the next addition.
JsonValue& JsonValue::Add(const std::string& key, JsonValue value) {
  members_.emplace_back(key, std::move(value));
  return members_.back().second;
}

// Replaces the first member with this name in place, keeping its position and leaving later
// duplicates alone; an unknown name goes to the end.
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

// Strings that are not UTF-8 keep their exact bytes here, so the result itself need not be UTF-8.
std::string JsonValue::SerializeBytes() const {
  std::string out;
  Write(*this, true, out);
  return out;
}

JsonValue ParseJson(const std::string& text) {
  try {
    return FromRead(json::Read(text, kClientReading));
  } catch (const json::SyntaxError& error) {
    throw JsonError(error.what());
  }
}

// Conversion comes first because the escaping of C1 controls relies on UTF-8 input: in other
// encodings C2 may be a character by itself.
std::string JsonQuote(const std::string& bytes) { return QuoteBytes(ToUtf8(bytes), true); }

}  // namespace vlm::client
