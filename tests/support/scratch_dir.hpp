#pragma once
// Moves the test process into a scratch working directory of its own before any test runs.
// The logger names its file after the second it was opened, under ./log/, so test processes
// that CTest starts side by side in one directory would otherwise share a log file and read
// each other's lines. The directory goes when the process ends, after the logger has closed.
#include <unistd.h>

#include <stdexcept>

#include "tests/support/temp_dir.hpp"

namespace test_support {

class ScratchWorkingDirectory {
 public:
  ScratchWorkingDirectory() {
    if (::chdir(dir_.Path().c_str()) != 0) {
      throw std::runtime_error("cannot enter a scratch directory");
    }
  }

 private:
  const TempDir dir_;
};

// Constructed before main, so before the logger's first use; destroyed after it.
inline const ScratchWorkingDirectory kScratchWorkingDirectory;

}  // namespace test_support
