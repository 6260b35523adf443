// The libFuzzer entry of one target, named at build time; a broken property is a crash, so
// libFuzzer keeps the input that broke it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "fuzz/fuzz_targets.hpp"

// The target's -max_len unless the command line gives one: whole 64 kB frames must fit.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp((*argv)[i], "-max_len=", 9) == 0) return 0;
  }
  static std::vector<char*> args;
  static std::string maxLen =
      "-max_len=" + std::to_string(vlm::fuzz::FindFuzzTarget(VLM_FUZZ_TARGET)->maxLength);
  args.assign(*argv, *argv + *argc);
  // The flag goes before any corpus directory, which libFuzzer takes from the first non-flag.
  args.insert(args.begin() + 1, maxLen.data());
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vlm::fuzz::FuzzTarget* const target = vlm::fuzz::FindFuzzTarget(VLM_FUZZ_TARGET);
  try {
    target->run(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const vlm::fuzz::CheckFailure& failure) {
    std::fprintf(stderr, "\n==CheckFailure== %s: %s\n", VLM_FUZZ_TARGET, failure.what());
    std::abort();
  }
  return 0;
}
