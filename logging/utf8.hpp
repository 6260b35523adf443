#pragma once
// UTF-8 well-formedness, for the console's copy of a log line and the client's display: one
// scanner, so both agree on what is valid.
#include <cstddef>
#include <string>

namespace vlm::logging {

// Where the sequence starting at bytes[at] ends, and whether it is well-formed UTF-8 (no
// overlong form, surrogate or code point above U+10FFFF). An ill-formed sequence ends after its
// maximal ill-formed prefix, never consuming the byte that broke it, as that byte may start
// the next sequence.
struct Utf8Sequence {
  std::size_t end;
  bool valid;
};
Utf8Sequence NextUtf8Sequence(const std::string& bytes, std::size_t at);

bool IsValidUtf8(const std::string& bytes);

// Valid UTF-8 passes unchanged, and each maximal ill-formed subsequence becomes one U+FFFD.
std::string ReplaceInvalidUtf8(const std::string& bytes);
// The same appended to out.
void AppendReplacingInvalidUtf8(std::string& out, const std::string& bytes);
// The same, and the code points a terminal obeys or breaks a line at rather than shows, the C1
// controls U+0080 to U+009F (U+009B starts an escape sequence as ESC [ does) and the line and
// paragraph separators U+2028 and U+2029, written as the text \uXXXX.
void AppendForTerminal(std::string& out, const std::string& bytes);

}  // namespace vlm::logging
