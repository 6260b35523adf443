// Blocking patterns against addresses: the server's matcher must agree with a plain table of
// which pattern prefixes match which text prefixes, for any bytes on either side, and finish in
// the fuzzer's time bound for the target (a pattern of tens of kB against a long text).
#include <cstddef>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "fuzz/fuzz_targets.hpp"
#include "fuzz/memory_watch.hpp"
#include "server/wildcard_match.hpp"

namespace vlm::fuzz {
namespace {

std::string UpToZero(const std::string& s) { return s.substr(0, s.find('\0')); }

// matches[j]: whether the pattern read so far matches the first j bytes of the text.
bool TableMatch(const std::string& patternBytes, const std::string& textBytes) {
  const std::string pattern = UpToZero(patternBytes);
  const std::string text = UpToZero(textBytes);
  std::vector<bool> matches(text.size() + 1, false);
  matches[0] = true;
  for (const char p : pattern) {
    std::vector<bool> next(text.size() + 1, false);
    if (p == '*') {
      // Any run: every length from the first match on.
      bool seen = false;
      for (std::size_t j = 0; j <= text.size(); ++j) {
        seen = seen || matches[j];
        next[j] = seen;
      }
    } else {
      for (std::size_t j = 1; j <= text.size(); ++j) {
        next[j] = matches[j - 1] && (p == '?' || p == text[j - 1]);
      }
    }
    matches.swap(next);
  }
  return matches[text.size()];
}

}  // namespace

void FuzzMatching(const std::string& input) {
  if (input.empty()) return;
  MemoryWatch watch;
  // Byte 0 the text's length: an address is short, a pattern from config.json need not be.
  const std::size_t textLength = static_cast<unsigned char>(input[0]);
  const std::string text = input.substr(1, textLength);
  const std::string pattern = input.size() > 1 + textLength ? input.substr(1 + textLength) : "";
  Check(server::WildcardMatch(pattern, text) == TableMatch(pattern, text),
        "the pattern matcher and the table disagree");
}

}  // namespace vlm::fuzz
