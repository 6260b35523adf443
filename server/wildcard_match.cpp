#include "server/wildcard_match.hpp"

namespace vlm::server {

// Greedy matching with one backtrack point: on a mismatch after a '*', the star is made to
// swallow one more character of the text and matching resumes right after it.
bool WildcardMatch(const std::string& pattern, const std::string& text) {
  const char* p = pattern.c_str();
  const char* t = text.c_str();

  while (*t != '\0' && *p != '*') {
    if (*p != *t && *p != '?') return false;
    ++p;
    ++t;
  }

  const char* patternMark = nullptr;
  const char* textMark = nullptr;
  while (*t != '\0') {
    if (*p == '*') {
      if (*++p == '\0') return true;
      patternMark = p;
      textMark = t + 1;
    } else if (*p == *t || *p == '?') {
      ++p;
      ++t;
    } else {
      p = patternMark;
      t = textMark++;
    }
  }

  while (*p == '*') ++p;
  return *p == '\0';
}

}  // namespace vlm::server
