// Address patterns: whole-string matching with '*' and '?', no other syntax.
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "server/wildcard_match.hpp"

namespace vlm::server {

namespace {

// Checks WildcardMatch() against tables of patterns, texts and expected results. A single
// parameterised test body does the comparison, and three tables feed it: addresses, patterns that
// need backtracking, and strings with embedded zero bytes. Pattern and text are std::string so
// that a case can carry bytes beyond a zero.
struct MatchCase {
  std::string pattern;
  std::string text;
  bool matches;
};
void PrintTo(const MatchCase& c, std::ostream* os) {
  const auto shown = [](const std::string& s) {
    std::string out;
    // A zero byte is written as \0, since printed raw it would be invisible in the name of the
    // case.
    for (char ch : s) out += ch == '\0' ? std::string("\\0") : std::string(1, ch);
    return out;
  };
  *os << "pattern '" << shown(c.pattern) << "' text '" << shown(c.text) << "'";
}

class WildcardMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(WildcardMatchTest, Matches) {
  const auto& c = GetParam();
  EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.matches)
      << "pattern \"" << c.pattern << "\" text \"" << c.text << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, WildcardMatchTest,
    ::testing::Values(MatchCase{"192.168.*", "192.168.0.5", true},
                      MatchCase{"192.168.*", "192.168.10.20", true},
                      MatchCase{"192.168.*", "192.169.0.5", false},
                      MatchCase{"10.0.0.?", "10.0.0.7", true},
                      MatchCase{"10.0.0.?", "10.0.0.17", false},
                      MatchCase{"*.1", "192.168.0.1", true},
                      MatchCase{"*.1", "10.0.0.1", true},
                      MatchCase{"*.1", "10.0.0.11", false},
                      MatchCase{"*", "127.0.0.1", true},
                      MatchCase{"", "127.0.0.1", false},
                      MatchCase{"192.168.000.5", "192.168.0.5", false},
                      MatchCase{"127.0.0.*", "127.0.0.1", true},
                      MatchCase{"127.0.0.2?", "127.0.0.1", false},
                      MatchCase{"127.0.0.1", "127.0.0.1", true},
                      MatchCase{"127.0.0.1", "127.0.0.10", false},
                      MatchCase{"127.0.0.10", "127.0.0.1", false}));

// A '*' may have to take more than its first try. For "*aab" on "aaab", an empty '*' matches "aa"
// and then meets 'a' instead of 'b', so '*' must take the first 'a' and the rest starts over.
// "a*a" fails on "a" because one character cannot serve both ends.
INSTANTIATE_TEST_SUITE_P(
    Backtracking, WildcardMatchTest,
    ::testing::Values(MatchCase{"a*b*c", "axxbyyc", true},
                      MatchCase{"a*b*c", "axxbyy", false},
                      MatchCase{"*ab", "aab", true},
                      MatchCase{"*ab", "abab", true},
                      MatchCase{"*aab", "aaab", true},
                      MatchCase{"a*a", "a", false},
                      MatchCase{"*?", "", false},
                      MatchCase{"?*", "x", true},
                      MatchCase{"a**", "a", true},
                      MatchCase{"***", "", true},
                      MatchCase{"", "", true},
                      MatchCase{"?", "", false},
                      MatchCase{"*.*.*.*", "1.2.3.4", true},
                      MatchCase{"*.*.*.*", "1.2.3", false},
                      MatchCase{"A*", "a1", false}));

// Both strings end at their first zero byte.
INSTANTIATE_TEST_SUITE_P(
    ZeroBytes, WildcardMatchTest,
    ::testing::Values(MatchCase{std::string("127.0.0.1\0xyz", 13), "127.0.0.1", true},
                      MatchCase{"127.0.0.1", std::string("127.0.0.1\0junk", 14), true},
                      MatchCase{std::string("\0*", 2), "anything", false},
                      MatchCase{"*", std::string("\0abc", 4), true}));

}  // namespace

}  // namespace vlm::server
