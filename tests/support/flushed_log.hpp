#pragma once
// The path of this process's log file with every line written so far on disk: the logger
// writes in blocks, and the tests read the file as their record of events.
#include <string>

#include "logging/logger.hpp"

namespace test_support {

inline const std::string& FlushedLogPath() {
  Logger::Instance().Flush();
  return Logger::Instance().FilePath();
}

}  // namespace test_support
