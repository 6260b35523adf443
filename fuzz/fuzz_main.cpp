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

// The target's -max_len and -timeout unless the command line gives them: whole 64 kB frames
// must fit, and each target has its own time bound.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const vlm::fuzz::FuzzTarget* target = vlm::fuzz::FindFuzzTarget(VLM_FUZZ_TARGET);
  static std::string maxLen = "-max_len=" + std::to_string(target->maxLength);
  static std::string timeout = "-timeout=" + std::to_string(target->timeoutSeconds);
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  for (std::string* flag : {&maxLen, &timeout}) {
    const std::string name = flag->substr(0, flag->find('=') + 1);
    bool given = false;
    for (int i = 1; i < *argc; ++i) {
      if (std::strncmp((*argv)[i], name.c_str(), name.size()) == 0) given = true;
    }
    // Flags go before any corpus directory, which libFuzzer takes from the first non-flag.
    if (!given) args.insert(args.begin() + 1, flag->data());
  }
  *argc = static_cast<int>(args.size());
  args.push_back(nullptr);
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
