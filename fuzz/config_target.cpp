// Config::Load on a file of arbitrary bytes: never fails, never holds on to much, and reads the
// file exactly as it reads the same text from a stream.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "config/config.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/fuzz_targets.hpp"
#include "fuzz/memory_watch.hpp"

namespace vlm::fuzz {
namespace {

// One scratch file per process, rewritten for every input.
const std::string& ScratchFile() {
  static const std::string path = [] {
    std::string pattern = "/tmp/vlm-fuzz-config-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    return pattern;
  }();
  return path;
}

bool Same(const config::Config& a, const config::Config& b) {
  return a.Port() == b.Port() && a.ServerName() == b.ServerName() && a.Stage() == b.Stage() &&
         a.Capacity() == b.Capacity() && a.ReceiveLimit1() == b.ReceiveLimit1() &&
         a.ReceiveLimit2() == b.ReceiveLimit2() &&
         a.BlockingAddressPatterns() == b.BlockingAddressPatterns();
}

}  // namespace

void FuzzConfig(const std::string& input) {
  MemoryWatch watch;
  {
    std::ofstream file(ScratchFile(), std::ios::binary | std::ios::trunc);
    file.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  const config::Config loaded = config::Config::Load(ScratchFile());
  std::istringstream text(input);
  Check(Same(loaded, config::Config::Parse(text)), "the file and the same text as a stream differ");
}

}  // namespace vlm::fuzz
