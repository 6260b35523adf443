#pragma once
// The process-wide log: every line goes to the console and to ./log/log_<start time>.txt.
// A control byte in a message is written as \xNN, so no message makes more than its one line.
// Lines are collected and written in blocks, at the latest kFlushPeriod after they were
// written, at every Flush and when the logger is destroyed at exit; two threads writing never
// interleave within a line. A file of that name left by an earlier start is appended to, after a
// line marking the new start. Reopen lets logrotate move the file away without losing a line.
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <boost/format.hpp>

namespace vlm::logging {

class Logger {
 public:
  static constexpr std::chrono::milliseconds kFlushPeriod{100};
  // Collected text that is written at once, without waiting for the period.
  static constexpr std::size_t kBlockBytes = 64 * 1024;

  static Logger& Instance();
  virtual ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Write(const std::string& prefix, const std::string& message);
  // Every line written so far reaches the console and the file before this returns.
  void Flush();
  // Writes what was collected to the current file, closes it and opens the same path again for
  // appending, creating it if it was moved away. Returns false when it cannot be opened: the file
  // then takes no lines, as after a failed open at start, and the console still gets them all.
  bool Reopen();

  // Renders the message with Boost.Format first; a rendering error propagates, nothing is written.
  template <typename... Args>
  void WriteFormat(const std::string& prefix, const std::string& format, const Args&... args) {
    boost::format f(format);
    (f % ... % args);
    Write(prefix, f.str());
  }

  // The log file's path, "./log/log_YYYY-MM-DDTHH_MM_SS.txt".
  const std::string& FilePath() const { return path_; }

 private:
  Logger();
  void FlushLocked();
  void FlushPeriodically();

  std::mutex mutex_;
  std::condition_variable stopping_;
  bool stop_ = false;
  std::string path_;
  std::ofstream file_;
  // Lines not yet handed to the console (repaired for it) and to the file.
  std::string consoleText_;
  std::string fileText_;
  // The line being written.
  std::string line_;
  std::thread flusher_;
};


inline void LogInfo(const std::string& message) { Logger::Instance().Write("INFO: ", message); }
template <typename A>
void LogInfo(const std::string& format, const A& a) {
  Logger::Instance().WriteFormat("INFO: ", format, a);
}
template <typename A, typename B>
void LogInfo(const std::string& format, const A& a, const B& b) {
  Logger::Instance().WriteFormat("INFO: ", format, a, b);
}
// Something the server could not use as given and replaced (a configuration value, say).
inline void LogWarning(const std::string& message) { Logger::Instance().Write("WARNING: ", message); }
inline void LogError(const std::string& message) { Logger::Instance().Write("ERROR: ", message); }
template <typename A>
void LogError(const std::string& format, const A& a) {
  Logger::Instance().WriteFormat("ERROR: ", format, a);
}

}  // namespace vlm::logging
