#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "account/account.hpp"
#include "tests/support/bytes.hpp"

namespace vlm::account {

namespace {

using test_support::FromHex;

// The trip computed by python's hashlib with the alphabet typed in again there, so neither
// the digest nor the mapping comes from the code under test.
std::string PythonTrip(const std::string& source) {
  const std::string hex = test_support::Hex(source);
  const std::string command = std::string(VLM_PYTHON) +
                              " -c 'import hashlib, sys\n"
                              "a = \"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                              ".:;@#$%&_()=*{}~+-!?[]()^/\"\n"
                              "assert len(a) == 78\n"
                              "d = hashlib.sha512(bytes.fromhex(sys.argv[1])).digest()[:20]\n"
                              "sys.stdout.write(\"\".join(a[b % 78] for b in d))' '" +
                              hex + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) {
    return "popen failed";
  }
  std::string out;
  char buffer[256];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
    out.append(buffer, n);
  }
  return out;
}

struct TripCase {
  const char* name;
  std::string source;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TripCase& c, std::ostream* os) { *os << c.name; }

class TripTest : public ::testing::TestWithParam<TripCase> {};

TEST_P(TripTest, MatchesIndependentComputation) {
  const std::string trip = MakeTrip(GetParam().source);
  EXPECT_EQ(trip.size(), 20u);
  EXPECT_EQ(trip, PythonTrip(GetParam().source));
}

INSTANTIATE_TEST_SUITE_P(Sources, TripTest,
                         ::testing::Values(TripCase{"OneByte", "a"}, TripCase{"Word", "secret"},
                                           TripCase{"ZeroAndHighBytes", FromHex("00 FF 80 7E 00 01")},
                                           TripCase{"SixtyFourBytes", std::string(64, 'x')},
                                           TripCase{"ShiftJisText", FromHex("83 65 83 58 83 67")}),
                         [](const ::testing::TestParamInfo<TripCase>& info) {
                           return std::string(info.param.name);
                         });

// Fixed vectors computed once with python3 hashlib (sha512 digest, first 20 bytes, each byte
// mod 78 into the alphabet); they pin the result even where no interpreter runs the check.
TEST(TripVectors, KnownSources) {
  EXPECT_EQ(MakeTrip("abc"), "{t:f-tSEW{L]sG{Xs(qa");
  EXPECT_EQ(MakeTrip("secret"), "HRAtWkg//lS!_$)z/Zob");
}

}  // namespace

}  // namespace vlm::account
