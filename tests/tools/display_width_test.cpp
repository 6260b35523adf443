/*
 * Runs DisplayWidth over a table of UTF-8 strings, one named test per row, comparing the result
 * with the terminal columns expected.
 */
#include "tools/vlm-client/output.hpp"

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

namespace vlm::cli {
namespace {

struct WidthCase {
  // Becomes the test's name suffix, so it must be unique and hold no spaces or punctuation.
  const char* name;
  std::string text;
  std::size_t columns;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const WidthCase& c, std::ostream* os) { *os << c.name; }

class DisplayWidthTest : public ::testing::TestWithParam<WidthCase> {};

TEST_P(DisplayWidthTest, CountsTerminalColumns) {
  EXPECT_EQ(DisplayWidth(GetParam().text), GetParam().columns);
}

// Undecodable bytes count one column each: "a", FF, FE, "b" give 4. That literal is split because
// "\xFEb" would read b as a hex digit.
INSTANTIATE_TEST_SUITE_P(
    Texts, DisplayWidthTest,
    ::testing::Values(WidthCase{"Empty", "", 0}, WidthCase{"Ascii", "VLM Server", 10},
                      // "stage:" and the town's name in katakana and kanji, two columns each.
                      WidthCase{"Wide", "stage:\xE3\x83\x8F\xE3\x83\xAB\xE7\x94\xBA", 12},
                      WidthCase{"Accented", "caf\xC3\xA9", 4},
                      WidthCase{"CombiningMark", "cafe\xCC\x81", 4},
                      WidthCase{"FullwidthLetter", "\xEF\xBC\xA1", 2},
                      WidthCase{"InvalidBytes", "a\xFF\xFE" "b", 4},
                      WidthCase{"TruncatedSequence", "a\xE3\x83", 3}),
    [](const ::testing::TestParamInfo<WidthCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlm::cli
