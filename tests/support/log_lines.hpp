#pragma once
// The lines of a log file from a starting offset on, without their time stamp.
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.hpp"

namespace vlm::test_support {

inline std::string WithoutTimestamp(const std::string& line) {
  const std::size_t mark = line.find(">  ");
  return mark == std::string::npos ? line : line.substr(mark + 3);
}

inline std::vector<std::string> ReadLines(const std::string& path, std::size_t offset = 0) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

inline std::size_t FileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<std::size_t>(in.tellg()) : 0;
}

}  // namespace vlm::test_support
