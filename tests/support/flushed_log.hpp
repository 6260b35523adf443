#pragma once
// The path of this process's log file with every line written so far on disk: the logger
// writes in blocks, and the tests read the file as their record of events.
#include <string>

#include "logging/logger.hpp"

namespace vlm::test_support {

inline const std::string& FlushedLogPath() {
  logging::Logger::Instance().Flush();
  return logging::Logger::Instance().FilePath();
}

}  // namespace vlm::test_support
