#include "json/reader.hpp"

#include <optional>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace vlm::json {

namespace {

using rapidjson::SizeType;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// RapidJSON, even when it keeps numbers as text, refuses those beyond a double's range.
bool TooBigForRapidJson(std::string_view number) {
  rapidjson::MemoryStream stream(number.data(), number.size());
  rapidjson::BaseReaderHandler<> ignored;
  rapidjson::Reader reader;
  return reader.Parse<rapidjson::kParseNumbersAsStringsFlag>(stream, ignored).Code() ==
         rapidjson::kParseErrorNumberTooBig;
}

// The lenient reading's text for RapidJSON: each \u escape of half a surrogate pair and each
// number beyond a double's range has a stand-in of its own length (\uFFFD; 0.00...0), so offsets
// stay, and a stand-in number gives back its own text (why: docs/design.md, "json/"). Outside
// valid JSON a string's ends may be misjudged; RapidJSON refuses such text anyway.
class LenientText {
 public:
  explicit LenientText(std::string_view text) : original_(text) {
    std::size_t i = 0;
    while (i < text.size()) {
      if (text[i] == '"') {
        i = SkipString(i + 1);
      } else if (text[i] == '-' || IsDigit(text[i])) {
        i = SkipNumber(i);
      } else {
        ++i;
      }
    }
  }
  LenientText(const LenientText&) = delete;
  LenientText& operator=(const LenientText&) = delete;

  std::string_view Text() const { return copy_ ? std::string_view(*copy_) : original_; }

  // The number as written where RapidJSON read `read`, ending at `end`. Numbers come in order.
  std::string_view NumberEndingAt(std::size_t end, std::string_view read) {
    if (next_ == standInEnds_.size() || standInEnds_[next_] != end) return read;
    ++next_;
    return original_.substr(end - read.size(), read.size());
  }

 private:
  // From just after a string's opening quote to just after its closing one.
  std::size_t SkipString(std::size_t i) {
    while (i < original_.size() && original_[i] != '"') {
      unsigned code = 0;
      unsigned low = 0;
      if (original_[i] != '\\') {
        ++i;
      } else if (!UnicodeEscape(i, code)) {
        i += 2;  // another escape, which RapidJSON judges
      } else if (code >= 0xD800 && code <= 0xDBFF && UnicodeEscape(i + 6, low) && low >= 0xDC00 &&
                 low <= 0xDFFF) {
        i += 12;
      } else {
        if (code >= 0xD800 && code <= 0xDFFF) Write(i + 2, "FFFD");
        i += 6;
      }
    }
    return i + 1;
  }

  // Whether \u and four hex digits stand at i, and the code they give.
  bool UnicodeEscape(std::size_t i, unsigned& code) const {
    if (i + 6 > original_.size() || original_[i] != '\\' || original_[i + 1] != 'u') {
      return false;
    }
    code = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      const char c = original_[k];
      const unsigned digit = IsDigit(c)                ? static_cast<unsigned>(c - '0')
                             : (c >= 'a' && c <= 'f') ? static_cast<unsigned>(c - 'a' + 10)
                             : (c >= 'A' && c <= 'F') ? static_cast<unsigned>(c - 'A' + 10)
                                                      : 16u;
      if (digit == 16u) return false;
      code = code << 4 | digit;
    }
    return true;
  }

  // Past one number as JSON writes it; a malformed one is left for RapidJSON to refuse.
  std::size_t SkipNumber(std::size_t start) {
    const std::string_view t = original_;
    const auto digits = [&t](std::size_t i) {
      while (i < t.size() && IsDigit(t[i])) ++i;
      return i;
    };
    std::size_t i = t[start] == '-' ? start + 1 : start;
    if (i == t.size() || !IsDigit(t[i])) return i;
    i = t[i] == '0' ? i + 1 : digits(i);
    if (i < t.size() && t[i] == '.') {
      if (i + 1 == t.size() || !IsDigit(t[i + 1])) return i;
      i = digits(i + 1);
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      std::size_t k = i + 1;
      if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
      if (k == t.size() || !IsDigit(t[k])) return i;
      i = digits(k);
    }
    const std::string_view number = t.substr(start, i - start);
    // Too big means at least five characters ("1e309"), room for "0." and a zero or more.
    if (TooBigForRapidJson(number)) {
      Write(start, "0." + std::string(number.size() - 2, '0'));
      standInEnds_.push_back(i);
    }
    return i;
  }

  void Write(std::size_t at, std::string_view bytes) {
    if (!copy_) copy_.emplace(original_);
    copy_->replace(at, bytes.size(), bytes);
  }

  std::string_view original_;
  std::optional<std::string> copy_;
  std::vector<std::size_t> standInEnds_;
  std::size_t next_ = 0;
};

// One reading of one text: what RapidJSON is given, the depth bound and the numbers' texts, for
// the handler that walks it.
class Reading {
 public:
  Reading(std::string_view text, const Options& options) : options_(options) {
    if (options.lenient) lenient_.emplace(text);
    source_ = lenient_ ? lenient_->Text() : text;
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

  // Whether a value may stand inside `level` open arrays and objects; a refusal ends the reading
  // as too deep.
  bool Admits(std::size_t level, bool container) {
    const auto bound = static_cast<std::size_t>(options_.maxDepth);
    const bool admitted = level < bound || (level == bound && (options_.lenient || !container));
    tooDeep_ = tooDeep_ || !admitted;
    return admitted;
  }

  // A number's text as written.
  std::string_view NumberText(const char* text, SizeType length) {
    const std::string_view read(text, length);
    return lenient_ ? lenient_->NumberEndingAt(stream_->Tell(), read) : read;
  }

  // Walks the text with the handler; raises SyntaxError where it is not one JSON value.
  template <typename Handler>
  void Run(Handler& handler) {
    // The memory stream reports its end as a zero byte; a zero byte inside the text is caught
    // below by comparing where reading stopped with the text's length.
    rapidjson::MemoryStream stream(source_.data(), source_.size());
    stream_ = &stream;
    rapidjson::Reader reader;
    // Iterative: the reader's own stack is on the heap. No encoding validation: bytes of strings
    // are copied as they stand.
    constexpr unsigned kFlags =
        rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
    const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
    stream_ = nullptr;
    if (result.IsError()) {
      const std::string reason =
          tooDeep_ ? "nesting deeper than " + std::to_string(options_.maxDepth) + " levels"
                   : rapidjson::GetParseError_En(result.Code());
      throw SyntaxError(reason, result.Offset());
    }
    if (stream.Tell() != source_.size()) {
      throw SyntaxError("a zero byte in the text", stream.Tell());
    }
  }

 private:
  const Options options_;
  std::optional<LenientText> lenient_;
  std::string_view source_;
  const rapidjson::MemoryStream* stream_ = nullptr;
  bool tooDeep_ = false;
};

// Builds the value tree while the reader walks the text.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  explicit TreeBuilder(Reading& reading) : reading_(reading) {}

  bool Null() { return Scalar(Value::Kind::kNull, "null"); }
  bool Bool(bool value) {
    return value ? Scalar(Value::Kind::kTrue, "true") : Scalar(Value::Kind::kFalse, "false");
  }
  bool RawNumber(const char* text, SizeType length, bool) {
    return Scalar(Value::Kind::kNumber, std::string(reading_.NumberText(text, length)));
  }
  bool String(const char* text, SizeType length, bool) {
    return Scalar(Value::Kind::kString, std::string(text, length));
  }
  bool Key(const char* text, SizeType length, bool) {
    key_.assign(text, length);
    return true;
  }
  bool StartObject() { return Open(Value::Kind::kObject); }
  bool EndObject(SizeType) { return Close(); }
  bool StartArray() { return Open(Value::Kind::kArray); }
  bool EndArray(SizeType) { return Close(); }

  Value TakeRoot() { return std::move(root_); }

 private:
  // The new value's place, or null where it would stand too deep.
  Value* Place(Value::Kind kind, std::string text) {
    if (!reading_.Admits(open_.size(), kind == Value::Kind::kArray || kind == Value::Kind::kObject)) {
      return nullptr;
    }
    Value* target = &root_;
    if (!open_.empty()) {
      auto& members = open_.back()->members;
      members.emplace_back(
          open_.back()->kind == Value::Kind::kObject ? std::move(key_) : std::string(), Value());
      key_.clear();
      target = &members.back().second;
    }
    target->kind = kind;
    target->text = std::move(text);
    return target;
  }
  bool Scalar(Value::Kind kind, std::string text) {
    return Place(kind, std::move(text)) != nullptr;
  }
  bool Open(Value::Kind kind) {
    Value* container = Place(kind, std::string());
    if (container == nullptr) return false;
    // Only the innermost open container grows, so these pointers stay valid.
    open_.push_back(container);
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  Reading& reading_;
  Value root_;
  std::vector<Value*> open_;
  std::string key_;
};

// Follows the nesting only as deep as the named member's children and keeps nothing but their
// texts.
class ChildTextCollector
    : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ChildTextCollector> {
 public:
  ChildTextCollector(Reading& reading, std::string_view member)
      : reading_(reading), member_(member) {}

  bool Null() { return Scalar("null"); }
  bool Bool(bool value) { return Scalar(value ? "true" : "false"); }
  bool RawNumber(const char* text, SizeType length, bool) {
    return Scalar(reading_.NumberText(text, length));
  }
  bool String(const char* text, SizeType length, bool) {
    return Scalar(std::string_view(text, length));
  }
  bool Key(const char* text, SizeType length, bool) {
    // Keys at depth 1 are the top-level object's members.
    if (depth_ == 1 && state_ == State::kLooking && std::string_view(text, length) == member_) {
      state_ = State::kNext;
    }
    return true;
  }
  bool StartObject() { return Open(); }
  bool EndObject(SizeType) { return Close(); }
  bool StartArray() { return Open(); }
  bool EndArray(SizeType) { return Close(); }

  std::vector<std::string> TakeTexts() { return std::move(texts_); }

 private:
  enum class State {
    kLooking,    // the member has not come yet
    kNext,       // its name was just read: the next value is the member
    kChildren,   // inside the member's container, whose children are at depth 2
    kDone,       // the member has been read; later ones of that name do not count
  };

  bool Scalar(std::string_view text) {
    if (!reading_.Admits(depth_, false)) return false;
    if (state_ == State::kNext) {
      state_ = State::kDone;
    } else if (state_ == State::kChildren && depth_ == 2) {
      texts_.emplace_back(text);
    }
    return true;
  }
  bool Open() {
    if (!reading_.Admits(depth_, true)) return false;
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

  Reading& reading_;
  std::string_view member_;
  State state_ = State::kLooking;
  std::size_t depth_ = 0;
  std::vector<std::string> texts_;
};

}  // namespace

const Value* Value::Find(std::string_view name) const {
  for (const auto& member : members) {
    if (member.first == name) return &member.second;
  }
  return nullptr;
}

SyntaxError::SyntaxError(const std::string& reason, std::size_t offset)
    : std::runtime_error("malformed JSON at byte " + std::to_string(offset) + ": " + reason),
      reason_(reason),
      offset_(offset) {}

Value Read(std::string_view text, const Options& options) {
  Reading reading(text, options);
  TreeBuilder builder(reading);
  reading.Run(builder);
  return builder.TakeRoot();
}

std::vector<std::string> ReadChildTexts(std::string_view text, std::string_view member,
                                        const Options& options) {
  Reading reading(text, options);
  ChildTextCollector collector(reading, member);
  reading.Run(collector);
  return collector.TakeTexts();
}

}  // namespace vlm::json
