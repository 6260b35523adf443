// Blocking patterns against addresses: the server's matcher must agree with a plain table of
// which pattern prefixes match which text prefixes, for any bytes on either side, and finish in
// the fuzzer's time bound for the target (a pattern of tens of kB against a long text).
#include <array>
#include <bitset>
#include <cstddef>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "fuzz/fuzz_targets.hpp"
#include "fuzz/memory_watch.hpp"
#include "server/wildcard_match.hpp"

namespace vlm::fuzz {
namespace {

std::string UpToZero(const std::string& s) { return s.substr(0, s.find('\0')); }

// Bit j of matches: whether the pattern read so far matches the first j bytes of the text; a
// row per pattern byte, made with a few word operations, so long patterns stay cheap.
constexpr std::size_t kMaxText = 255;
using Row = std::bitset<kMaxText + 1>;

bool TableMatch(const std::string& patternBytes, const std::string& textBytes) {
  const std::string pattern = UpToZero(patternBytes);
  const std::string text = UpToZero(textBytes);
  Row within;
  for (std::size_t j = 0; j <= text.size(); ++j) within.set(j);
  // at[c] bit j: the text's byte j - 1 is c.
  std::array<Row, 256> at;
  for (std::size_t j = 1; j <= text.size(); ++j) at[static_cast<unsigned char>(text[j - 1])].set(j);
  Row matches;
  matches.set(0);
  for (const char p : pattern) {
    if (p == '*') {
      // Any run: every length from the first match on.
      std::size_t first = 0;
      while (first <= text.size() && !matches[first]) ++first;
      Row from;
      for (std::size_t j = first; j <= text.size(); ++j) from.set(j);
      matches = from;
    } else if (p == '?') {
      matches = (matches << 1) & within;
    } else {
      matches = (matches << 1) & at[static_cast<unsigned char>(p)];
    }
    if (matches.none()) return false;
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
