#pragma once
// One reader for every payload layout. Strict (the default): a value that does not fit in what
// is left raises PayloadError before anything is taken. Lenient: the shared decoders' rules,
// missing integer bytes read as zero and a string takes what remains.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vlm::protocol {

// A payload that ends inside its layout.
class PayloadError : public std::length_error {
 public:
  using std::length_error::length_error;
};

class PayloadReader {
 public:
  enum class Mode { kStrict, kLenient };

  // what names the layout in the error ("Login").
  PayloadReader(const std::string& payload, std::string what, Mode mode = Mode::kStrict);
  // rest_ points into payload_.
  PayloadReader(const PayloadReader&) = delete;
  PayloadReader& operator=(const PayloadReader&) = delete;

  void Read(char& value);
  void Read(std::int16_t& value);
  void Read(std::uint16_t& value);
  void Read(std::int32_t& value);
  void Read(std::uint32_t& value);
  void Read(std::string& value);

  template <typename Value>
  Value Take() {
    Value value{};
    Read(value);
    return value;
  }

  bool AtEnd() const { return rest_.empty(); }

 private:
  // Raises in strict mode when fewer bytes remain; lenient mode takes what there is.
  void Need(std::size_t bytes) const;

  std::string payload_;
  // What is left of payload_: each value moves its start, so a long list reads in linear time.
  std::string_view rest_;
  std::string what_;
  Mode mode_;
};

}  // namespace vlm::protocol
