#pragma once
// The one exception type of the SDK's implementation: a VLM_E_* code and its message, which the
// C interface turns into its return value and the handle's error text.
#include <stdexcept>
#include <string>

namespace vlm::client::sdk {

class ApiError : public std::runtime_error {
 public:
  ApiError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

}  // namespace vlm::client::sdk
