#pragma once
// The fixed session key of the frame target: its seeds are encrypted with it.
#include <string>

namespace vlm::fuzz {

inline const std::string kFuzzSessionKey = "fuzz-session-key";
inline const std::string kFuzzSessionIv = "fuzz-session-iv.";

}  // namespace vlm::fuzz
