#pragma once
// The lines this process's logger writes from the moment of construction on, without their time
// stamp ("INFO: ..." / "ERROR: ..."). The file is read through one stream opened up front, so
// reading needs no new descriptor, also while a test has used them all up. The logger writes in
// blocks, so each look at the file flushes it first.
#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.hpp"
#include "tests/support/log_lines.hpp"

namespace vlm::test_support {

class LogTail {
 public:
  LogTail() : in_(logging::Logger::Instance().FilePath(), std::ios::binary) {
    // Lines written before the tail are not its business, those still collected included.
    logging::Logger::Instance().Flush();
    in_.seekg(0, std::ios::end);
  }

  // Forgets what was logged so far.
  void Restart() {
    ReadMore();
    text_.clear();
  }

  std::vector<std::string> Lines() const {
    ReadMore();
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (std::size_t end; (end = text_.find('\n', begin)) != std::string::npos; begin = end + 1) {
      lines.push_back(WithoutTimestamp(text_.substr(begin, end - begin)));
    }
    return lines;
  }

  // Lines that start with prefix.
  std::size_t Count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const std::string& line : Lines()) n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  // Lines that contain text anywhere.
  int CountMentions(const std::string& text) const {
    int n = 0;
    for (const std::string& line : Lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  bool Has(const std::string& line) const {
    for (const std::string& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }
  bool Mentions(const std::string& text) const { return CountMentions(text) > 0; }

  // The file is the only signal the logger gives, so this polls it briefly.
  bool WaitFor(const std::string& text, int count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (CountMentions(text) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  void ReadMore() const {
    logging::Logger::Instance().Flush();
    in_.clear();
    char buffer[4096];
    while (in_.read(buffer, sizeof buffer) || in_.gcount() > 0) {
      text_.append(buffer, static_cast<std::size_t>(in_.gcount()));
    }
  }

  mutable std::ifstream in_;
  mutable std::string text_;
};

}  // namespace vlm::test_support
