#pragma once
// A property of the code under test that an input broke. The fuzzer's entry point turns it into
// a crash (so the input is kept); the regression replay reports it as a test failure.
#include <stdexcept>
#include <string>

namespace vlm::fuzz {

class CheckFailure : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

inline void Check(bool holds, const std::string& what) {
  if (!holds) throw CheckFailure(what);
}

}  // namespace vlm::fuzz
