#include "config/json_reader.hpp"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace vlm::config {

namespace {

// Builds the value tree while the reader walks the text. The reader runs iteratively (its own
// stack on the heap), and this handler refuses to open a container past the bound, so the
// depth of both is limited.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  bool Null() { return Scalar(JsonValue::Kind::kNull, "null"); }
  bool Bool(bool value) {
    return value ? Scalar(JsonValue::Kind::kTrue, "true") : Scalar(JsonValue::Kind::kFalse, "false");
  }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    return Scalar(JsonValue::Kind::kNumber, std::string(text, length));
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return Scalar(JsonValue::Kind::kString, std::string(text, length));
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    key_.assign(text, length);
    return true;
  }
  bool StartObject() { return Open(JsonValue::Kind::kObject); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(JsonValue::Kind::kArray); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  bool TooDeep() const { return tooDeep_; }
  JsonValue TakeRoot() { return std::move(root_); }

 private:
  JsonValue& Place(JsonValue::Kind kind, std::string text) {
    JsonValue* target = &root_;
    if (!open_.empty()) {
      auto& members = open_.back()->members;
      members.emplace_back(open_.back()->kind == JsonValue::Kind::kObject ? std::move(key_)
                                                                          : std::string(),
                           JsonValue());
      key_.clear();
      target = &members.back().second;
    }
    target->kind = kind;
    target->text = std::move(text);
    return *target;
  }
  bool Scalar(JsonValue::Kind kind, std::string text) {
    Place(kind, std::move(text));
    return true;
  }
  bool Open(JsonValue::Kind kind) {
    if (open_.size() >= static_cast<std::size_t>(kJsonMaxDepth)) {
      tooDeep_ = true;
      return false;
    }
    // Only the innermost open container grows, so these pointers stay valid.
    open_.push_back(&Place(kind, std::string()));
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  JsonValue root_;
  std::vector<JsonValue*> open_;
  std::string key_;
  bool tooDeep_ = false;
};

// Follows the nesting only as deep as the named member's children and keeps nothing but their
// texts; the depth bound is TreeBuilder's.
class ChildTextCollector
    : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ChildTextCollector> {
 public:
  explicit ChildTextCollector(std::string_view member) : member_(member) {}

  bool Null() { return Scalar("null"); }
  bool Bool(bool value) { return Scalar(value ? "true" : "false"); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    return Scalar(std::string_view(text, length));
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return Scalar(std::string_view(text, length));
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    // Keys at depth 1 are the top-level object's members.
    if (depth_ == 1 && state_ == State::kLooking && std::string_view(text, length) == member_) {
      state_ = State::kNext;
    }
    return true;
  }
  bool StartObject() { return Open(); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  bool TooDeep() const { return tooDeep_; }
  std::vector<std::string> TakeTexts() { return std::move(texts_); }

 private:
  enum class State {
    kLooking,    // the member has not come yet
    kNext,       // its name was just read: the next value is the member
    kChildren,   // inside the member's container, whose children are at depth 2
    kDone,       // the member has been read; later ones of that name do not count
  };

  bool Scalar(std::string_view text) {
    if (state_ == State::kNext) {
      state_ = State::kDone;
    } else if (state_ == State::kChildren && depth_ == 2) {
      texts_.emplace_back(text);
    }
    return true;
  }
  bool Open() {
    if (depth_ >= kJsonMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    if (state_ == State::kNext) {
      state_ = State::kChildren;
    } else if (state_ == State::kChildren && depth_ == 2) {
      texts_.emplace_back();
    }
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    if (state_ == State::kChildren && depth_ == 1) state_ = State::kDone;
    return true;
  }

  std::string_view member_;
  State state_ = State::kLooking;
  int depth_ = 0;
  std::vector<std::string> texts_;
  bool tooDeep_ = false;
};

// Walks the text with the handler; raises JsonSyntaxError where it is not one JSON value.
template <typename Handler>
void Parse(std::string_view text, Handler& handler) {
  // The memory stream reports its end as a zero byte; a zero byte inside the text is caught
  // below by comparing where reading stopped with the text's length.
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  // No encoding validation: bytes of strings are copied as they stand.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
  if (result.IsError()) {
    const std::string reason =
        handler.TooDeep() ? "nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels"
                          : rapidjson::GetParseError_En(result.Code());
    throw JsonSyntaxError(reason, result.Offset());
  }
  if (stream.Tell() != text.size()) {
    throw JsonSyntaxError("a zero byte in the text", stream.Tell());
  }
}

}  // namespace

const JsonValue* JsonValue::Find(std::string_view name) const {
  for (const auto& member : members) {
    if (member.first == name) return &member.second;
  }
  return nullptr;
}

JsonSyntaxError::JsonSyntaxError(const std::string& reason, std::size_t offset)
    : std::runtime_error("malformed JSON at byte " + std::to_string(offset) + ": " + reason),
      reason_(reason),
      offset_(offset) {}

JsonValue ReadJson(std::string_view text) {
  TreeBuilder builder;
  Parse(text, builder);
  return builder.TakeRoot();
}

std::vector<std::string> ReadJsonChildTexts(std::string_view text, std::string_view member) {
  ChildTextCollector collector(member);
  Parse(text, collector);
  return collector.TakeTexts();
}

}  // namespace vlm::config
