#pragma once
#include <string>

namespace vlm::server {

// Whole-string, case-sensitive match; '*' is any run of characters (also none), '?' exactly
// one. Both strings end at their first zero byte.
bool WildcardMatch(const std::string& pattern, const std::string& text);

}  // namespace vlm::server
