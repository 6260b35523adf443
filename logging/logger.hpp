#pragma once
// The process-wide log: every line goes to the console and to DIRECTORY/log_<start time>.txt
// (./log unless UseDirectory names another, or none). A control byte in a message is written as
// \xNN, so no message makes more than its one line, and two threads never interleave within one.
//
// Writing a line never waits on an output: the line joins each output's queue, and the logger's
// own thread writes it within kFlushPeriod, at once past kBlockBytes. The file takes every line
// in order while its disk keeps up. Past a queue's bound (the file's far larger than the
// console's) lines are dropped and counted, and once that output takes lines again a line says
// how many are missing there (how: docs/design.md, "logging/").
//
// A file of the start's name that a running server holds (an advisory lock) is left alone for
// log_<start time>-2.txt and so on; one left by an earlier start is appended to, after a line
// marking the new start. Reopen lets logrotate move the file away without losing a line.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/format.hpp>

namespace vlm::logging {

class ConsoleWriter;

class Logger {
 public:
  static constexpr std::chrono::milliseconds kFlushPeriod{100};
  // Queued text that is written at once, without waiting for the period.
  static constexpr std::size_t kBlockBytes = 64 * 1024;
  // What waits for each output before lines are dropped. Without a file the console is the
  // log, so it may fall further behind.
  static constexpr std::size_t kFileQueueBytes = 16 * 1024 * 1024;
  static constexpr std::size_t kConsoleQueueBytes = 4 * 1024 * 1024;
  static constexpr std::size_t kConsoleOnlyQueueBytes = 8 * 1024 * 1024;
  // How long the console may take at exit for what is still queued for it.
  static constexpr std::chrono::milliseconds kConsoleExitGrace{2000};

  static constexpr const char* kDefaultDirectory = "./log";

  // Where the file goes, before the first log call: a directory made if missing (one level), or
  // the empty text for no file at all. Throws std::logic_error once the logger exists.
  static void UseDirectory(const std::string& directory);
  static Logger& Instance();
  virtual ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Write(const std::string& prefix, const std::string& message);
  // Waits until every line written so far is in the file and has been offered to the console,
  // which takes what it can at that moment.
  void Flush();
  // Has the lines written so far go out now, without waiting for them.
  void FlushSoon();
  // The lines written from now on go to a new file at the same path, opened for appending and
  // created if it was moved away; those written before still go to the old one. Returns false
  // when it cannot be opened (or there is no file): the lines from now on then go to the
  // console only, as after a failed open at start. The open is the caller's; the writes stay
  // the logger's thread's.
  bool Reopen();
  // The console copy of the lines written from now on goes to fd (the logger takes a descriptor
  // of its own); those written before still go to the earlier console.
  void UseConsole(int fd);

  // Renders the message with Boost.Format first; a rendering error propagates, nothing is written.
  template <typename... Args>
  void WriteFormat(const std::string& prefix, const std::string& format, const Args&... args) {
    boost::format f(format);
    (f % ... % args);
    Write(prefix, f.str());
  }

  // The log file's path, "./log/log_YYYY-MM-DDTHH_MM_SS.txt"; empty without a file.
  const std::string& FilePath() const { return path_; }

 private:
  // Text for one output, and the points in it from which a new destination takes over.
  template <typename Destination>
  struct Queue {
    struct Switch {
      std::size_t at;
      Destination to;
    };
    std::string text;
    std::vector<Switch> switches;
    std::uint64_t droppedLines = 0;
    // Bytes the writer took from the queue and has not written yet; they count against the
    // bound too, so the output's backlog never holds more than the bound however late the
    // writer runs.
    std::size_t inFlight = 0;
  };
  // A file descriptor, -1 for none.
  using FileQueue = Queue<int>;
  using ConsoleQueue = Queue<std::shared_ptr<ConsoleWriter>>;

  explicit Logger(const std::string& directory);
  void OpenFile(const std::string& directory);
  // Builds line_ for the message, stamped now.
  void BuildLine(const std::string& prefix, const std::string& message);
  // Under the lock.
  void Enqueue(const std::string& prefix, const std::string& message);
  template <typename Destination>
  void Append(Queue<Destination>& queue, const std::string& text, std::size_t bound,
              const char* dropNoticePrefix, const char* dropNoticeOutput);
  std::size_t ConsoleBound() const;
  void Wake();
  void Drain();
  // One round of the writer thread: takes what is queued and writes it, and says whether it
  // took the stop. Returns whether bytes still wait for the console.
  bool WriteRound(bool& stopping);
  void WriteFileText();
  void WriteConsoleText();

  std::string path_;

  std::mutex mutex_;
  // Everything below up to the writer's own state is guarded by mutex_.
  FileQueue fileQueue_;
  ConsoleQueue consoleQueue_;
  // Whether the file that takes the next line is open.
  bool fileOpen_ = false;
  bool stop_ = false;
  bool wakePending_ = false;
  // Flush waits for the round that took its request.
  std::uint64_t flushRequested_ = 0;
  std::uint64_t flushDone_ = 0;
  bool writerDone_ = false;
  std::condition_variable flushed_;
  // The line being written, and its console form.
  std::string line_;
  std::string consoleLine_;

  // The writer thread's own.
  int fileFd_ = -1;
  std::string fileText_;
  std::vector<FileQueue::Switch> fileSwitches_;
  std::shared_ptr<ConsoleWriter> console_;
  // Console text taken from the queue and not yet all written, with its switches.
  std::string consoleText_;
  std::size_t consoleWritten_ = 0;
  std::vector<ConsoleQueue::Switch> consoleSwitches_;
  std::size_t nextConsoleSwitch_ = 0;

  // Wakes the writer: an eventfd, so that it can wait on the console at the same time.
  int wakeFd_ = -1;
  std::thread writer_;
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
