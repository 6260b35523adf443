// Every input a fuzzer once broke the code with, kept under tests/regressions/<target>/, replays
// through the same entry point as in the fuzzer, with its checks and its memory bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "fuzz/fuzz_targets.hpp"

namespace vlm::fuzz {

namespace {

namespace fs = std::filesystem;

// Replays stored fuzz inputs as parameterized tests, one for each regular file in a folder that
// bears a fuzz target's name. AllRegressions collects the files when googletest registers the
// suite, and each test looks its target up again by name, loads the bytes and hands them to the
// target's run function. A separate test walks the folders the other way round, from disk to
// target list.
const fs::path kRegressions = fs::path(VLM_SOURCE_DIR) / "tests" / "regressions";

struct Regression {
  std::string target;
  fs::path file;
};

void PrintTo(const Regression& r, std::ostream* os) {
  *os << r.target << "/" << r.file.filename().string();
}

std::vector<Regression> AllRegressions() {
  std::vector<Regression> all;
  for (const fuzz::FuzzTarget& target : fuzz::FuzzTargets()) {
    const fs::path dir = kRegressions / target.name;
    // A target without kept inputs has no folder, and directory_iterator would throw on the
    // missing path.
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.is_regular_file()) all.push_back({target.name, entry.path()});
    }
  }
  // Directory order is unspecified; sorting by path keeps the test order the same between runs and
  // machines.
  std::sort(all.begin(), all.end(),
            [](const Regression& a, const Regression& b) { return a.file < b.file; });
  return all;
}

std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class RegressionReplay : public ::testing::TestWithParam<Regression> {};

TEST_P(RegressionReplay, PassesItsTargetsChecks) {
  const fuzz::FuzzTarget* target = fuzz::FindFuzzTarget(GetParam().target);
  // ASSERT ends the test here, before the null pointer would be used.
  ASSERT_NE(target, nullptr);
  const std::string input = Read(GetParam().file);
  try {
    target->run(input);
  } catch (const fuzz::CheckFailure& failure) {
    FAIL() << GetParam().file << ": " << failure.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Kept, RegressionReplay, ::testing::ValuesIn(AllRegressions()),
                         [](const ::testing::TestParamInfo<Regression>& info) {
                           // googletest takes only letters, digits and underscores, so "a-b.json"
                           // becomes "a_b_json". Names must stay unique: "a-b" and "a.b" under one
                           // target would collide.
                           std::string name =
                               info.param.target + "_" + info.param.file.filename().string();
                           std::replace_if(
                               name.begin(), name.end(),
                               [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                               '_');
                           return name;
                         });
// With no kept inputs ValuesIn is empty, which googletest would otherwise report as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RegressionReplay);

// A kept input in a folder no target reads would never replay.
TEST(Regressions, EveryFolderNamesATarget) {
  if (!fs::is_directory(kRegressions)) return;
  for (const auto& entry : fs::directory_iterator(kRegressions)) {
    if (!entry.is_directory()) continue;
    EXPECT_NE(fuzz::FindFuzzTarget(entry.path().filename().string()), nullptr)
        << entry.path() << " is not the name of a fuzz target";
  }
}

}  // namespace

}  // namespace vlm::fuzz
