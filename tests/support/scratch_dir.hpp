#pragma once
// Moves the test process into a scratch working directory of its own before any test runs.
// The logger names its file after the second it was opened, under ./log/, so test processes
// that CTest starts side by side in one directory would otherwise share a log file and read
// each other's lines. The directory goes when the process ends, after the logger has closed,
// unless a test failed: then its log stays for reading.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "tests/support/temp_dir.hpp"

namespace vlm::test_support {

class ScratchWorkingDirectory {
 public:
  ScratchWorkingDirectory() {
    if (::chdir(dir_.Path().c_str()) != 0) {
      throw std::runtime_error("cannot enter a scratch directory");
    }
    ::testing::AddGlobalTestEnvironment(new FailureNote(failed_));
  }
  ~ScratchWorkingDirectory() {
    if (!failed_) return;
    dir_.Keep();
    std::fprintf(stderr, "test logs kept in %s\n", dir_.Path().c_str());
  }

 private:
  // The outcome is noted when the last test is done; by exit time the tests are gone.
  class FailureNote : public ::testing::Environment {
   public:
    explicit FailureNote(bool& failed) : failed_(failed) {}
    void TearDown() override { failed_ = ::testing::UnitTest::GetInstance()->Failed(); }

   private:
    bool& failed_;
  };

  TempDir dir_;
  bool failed_ = false;
};

// Constructed before main, so before the logger's first use; destroyed after it.
inline ScratchWorkingDirectory kScratchWorkingDirectory;

}  // namespace vlm::test_support
