#pragma once
// The lines of a log file from a starting offset on, without their time stamp.
#include <cstdint>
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

// What the summary lines of a repeated line stand for: the sum of N over the lines (without
// time stamps) that start with "TEXT: N more times".
inline std::uint64_t SummarisedCount(const std::vector<std::string>& lines,
                                     const std::string& text) {
  const std::string start = text + ": ";
  std::uint64_t total = 0;
  for (const std::string& line : lines) {
    if (line.compare(0, start.size(), start) != 0) continue;
    const std::size_t more = line.find(" more times ", start.size());
    if (more == std::string::npos) continue;
    total += std::stoull(line.substr(start.size(), more - start.size()));
  }
  return total;
}

inline std::size_t FileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<std::size_t>(in.tellg()) : 0;
}

}  // namespace vlm::test_support
