#pragma once
// Moves the test process into a scratch working directory of its own before any test runs.
// The logger names its file after the second it was opened, under ./log/, so test processes
// that CTest starts side by side in one directory would otherwise share a log file and read
// each other's lines. The directory goes when the process ends, after the logger has closed.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace test_support {

class ScratchWorkingDirectory {
 public:
  ScratchWorkingDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vlm_test_cwd_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr || ::chdir(pattern.c_str()) != 0) {
      throw std::runtime_error("cannot enter a scratch directory");
    }
    path_ = pattern;
  }
  ~ScratchWorkingDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchWorkingDirectory(const ScratchWorkingDirectory&) = delete;
  ScratchWorkingDirectory& operator=(const ScratchWorkingDirectory&) = delete;

 private:
  std::filesystem::path path_;
};

// Constructed before main, so before the logger's first use; destroyed after it.
inline const ScratchWorkingDirectory kScratchWorkingDirectory;

}  // namespace test_support
