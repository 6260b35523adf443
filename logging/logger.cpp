#include "logging/logger.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/algorithm/string/replace.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "logging/console_writer.hpp"
#include "logging/utf8.hpp"

namespace vlm::logging {

namespace {

// Names tried after the start's own one is held by running servers: -2 to -kMaxSuffix.
constexpr int kMaxSuffix = 99;

std::string& ChosenDirectory() {
  static std::string directory = Logger::kDefaultDirectory;
  return directory;
}
std::atomic<bool> created{false};

// Local time to the second, "YYYY-MM-DDTHH:MM:SS". A busy server logs thousands of lines a
// second and the text changes once a second; formatting it goes through the stream locale
// machinery, so it is made once per second and thread.
const std::string& Timestamp() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cachedText;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm local{};
    localtime_r(&now, &local);
    cachedText =
        boost::posix_time::to_iso_extended_string(boost::posix_time::ptime_from_tm(local));
    cachedSecond = now;
  }
  return cachedText;
}

// The first of these the system has wins; without any of them the locale stays as it is.
void SetJapaneseLocale() {
  for (const char* name : {"ja_JP.UTF-8", "ja_JP.utf8", "C.UTF-8", "C.utf8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      return;
    }
  }
}

// Messages carry text that clients chose (a chat message, a name in an error). A control byte
// in it could end the line early and forge the next one, or steer the terminal, so each is
// written as \xNN; every other byte, Shift-JIS and UTF-8 included, is kept as it is.
void AppendEscapingControls(std::string& out, const std::string& message) {
  static const char kHex[] = "0123456789ABCDEF";
  const auto isControl = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  };
  auto from = message.begin();
  for (auto control = std::find_if(from, message.end(), isControl); control != message.end();
       control = std::find_if(from, message.end(), isControl)) {
    out.append(from, control);
    const auto byte = static_cast<unsigned char>(*control);
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
    from = control + 1;
  }
  out.append(from, message.end());
}

// "log" names the same directory as "./log", and is shown that way; "log/" too.
std::string Shown(std::string directory) {
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  if (directory.front() != '/' && directory != "." && directory != ".." &&
      directory.rfind("./", 0) != 0 && directory.rfind("../", 0) != 0) {
    directory = "./" + directory;
  }
  return directory;
}

// Chat text is private: the file is the server user's and its group's only.
int OpenForAppending(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

void WriteAll(int fd, const std::string& text, std::size_t from, std::size_t to) {
  while (fd >= 0 && from < to) {
    const ssize_t n = ::write(fd, text.data() + from, to - from);
    if (n < 0 && errno == EINTR) continue;
    // A full or failing disk: these lines are lost to the file, the console still has them.
    if (n <= 0) return;
    from += static_cast<std::size_t>(n);
  }
}

// A buffer that once held a burst does not keep its size for the rest of the run.
void Release(std::string& text) {
  text.clear();
  if (text.capacity() > 4 * Logger::kBlockBytes) std::string().swap(text);
}

}  // namespace

void Logger::UseDirectory(const std::string& directory) {
  if (created.load()) {
    throw std::logic_error("the log directory is fixed by the first log line");
  }
  ChosenDirectory() = directory;
}

Logger& Logger::Instance() {
  static Logger instance((created.store(true), ChosenDirectory()));
  return instance;
}

Logger::Logger(const std::string& directory)
    : console_(std::make_shared<ConsoleWriter>(STDOUT_FILENO)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    OpenFile(directory);
  }
  SetJapaneseLocale();
  writer_ = std::thread([this] { Drain(); });
}

void Logger::OpenFile(const std::string& directory) {
  if (directory.empty()) return;
  namespace fs = boost::filesystem;
  const std::string shown = Shown(directory);
  const std::string base =
      shown + "/log_" + boost::algorithm::replace_all_copy(Timestamp(), ":", "_");
  path_ = base + ".txt";
  boost::system::error_code error;
  if (!fs::exists(fs::status(fs::path(shown), error))) {
    fs::create_directory(fs::path(shown), error);
    if (error) {
      Enqueue("ERROR: ", "Cannot create the log directory " + shown + ": " + error.message() +
                             "; lines go to the console only");
      return;
    }
  }
  for (int suffix = 1; suffix <= kMaxSuffix; ++suffix) {
    if (suffix > 1) path_ = base + "-" + std::to_string(suffix) + ".txt";
    const int fd = OpenForAppending(path_);
    if (fd < 0) {
      const std::string reason = std::strerror(errno);
      Enqueue("ERROR: ", "Cannot open the log file " + path_ + ": " + reason +
                             "; lines go to the console only");
      return;
    }
    // A server that runs still writes this file. Where the file system has no such locks the
    // start takes the file as before.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      ::close(fd);
      continue;
    }
    fileFd_ = fd;
    fileOpen_ = true;
    struct stat status {};
    // The file of an earlier start of the same second: its lines stay, and this start is marked.
    if (::fstat(fd, &status) == 0 && status.st_size > 0) {
      Enqueue("INFO: ", "---- New start (process " + std::to_string(::getpid()) + ") ----");
    }
    return;
  }
  Enqueue("ERROR: ", "Cannot open the log file " + path_ + ": it and the " +
                         std::to_string(kMaxSuffix - 1) +
                         " names before it are in use by running servers; lines go to the "
                         "console only");
}

Logger::~Logger() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    Wake();
  }
  writer_.join();
  if (fileFd_ >= 0) ::close(fileFd_);
  for (const FileQueue::Switch& unused : fileQueue_.switches) {
    if (unused.to >= 0) ::close(unused.to);
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Logger::Write(const std::string& prefix, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  Enqueue(prefix, message);
}

void Logger::BuildLine(const std::string& prefix, const std::string& message) {
  // Stamped under the lock, so the file's lines stay in time order. Made in a buffer that keeps
  // its capacity: a busy server writes a line per message.
  line_.assign(Timestamp());
  line_ += ">  ";
  line_ += prefix;
  AppendEscapingControls(line_, message);
  line_ += '\n';
}

void Logger::Enqueue(const std::string& prefix, const std::string& message) {
  BuildLine(prefix, message);
  if (fileOpen_) Append(fileQueue_, line_, kFileQueueBytes, "ERROR: ", "the log file");
  consoleLine_.clear();
  AppendForTerminal(consoleLine_, line_);
  Append(consoleQueue_, consoleLine_, ConsoleBound(), "WARNING: ", "the console");
  // One long line does not keep its size for the rest of the run.
  if (line_.capacity() > kBlockBytes) std::string().swap(line_);
  if (consoleLine_.capacity() > kBlockBytes) std::string().swap(consoleLine_);
}

template <typename Destination>
void Logger::Append(Queue<Destination>& queue, const std::string& text, std::size_t bound,
                    const char* dropNoticePrefix, const char* dropNoticeOutput) {
  if (queue.droppedLines > 0) {
    // Where the lines are missing, once there is room again.
    std::string notice = Timestamp() + ">  " + dropNoticePrefix +
                         std::to_string(queue.droppedLines) + " log lines were dropped here: " +
                         dropNoticeOutput + " did not take them in time\n";
    // The notice alone always goes in: it is short, and without it the count would wait for
    // a line that may never come (the end of the run).
    if (!text.empty() && queue.inFlight + queue.text.size() + notice.size() + text.size() > bound) {
      ++queue.droppedLines;
      return;
    }
    queue.text += notice;
    queue.droppedLines = 0;
  } else if (queue.inFlight + queue.text.size() + text.size() > bound) {
    ++queue.droppedLines;
    return;
  }
  const bool wasBelowBlock = queue.text.size() < kBlockBytes;
  queue.text += text;
  if (wasBelowBlock && queue.text.size() >= kBlockBytes) Wake();
}

std::size_t Logger::ConsoleBound() const {
  return fileOpen_ ? kConsoleQueueBytes : kConsoleOnlyQueueBytes;
}

void Logger::Wake() {
  if (wakePending_) return;
  wakePending_ = true;
  const std::uint64_t one = 1;
  // Without the eventfd the writer still comes round every period.
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

void Logger::Flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (writerDone_) return;
  const std::uint64_t ticket = ++flushRequested_;
  Wake();
  flushed_.wait(lock, [&] { return flushDone_ >= ticket || writerDone_; });
}

void Logger::FlushSoon() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fileQueue_.text.empty() || !consoleQueue_.text.empty()) Wake();
}

bool Logger::Reopen() {
  if (path_.empty()) return false;
  const int fd = OpenForAppending(path_);
  std::lock_guard<std::mutex> lock(mutex_);
  fileQueue_.switches.push_back({fileQueue_.text.size(), fd});
  fileOpen_ = fd >= 0;
  Wake();
  return fileOpen_;
}

void Logger::UseConsole(int fd) {
  auto writer = std::make_shared<ConsoleWriter>(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  consoleQueue_.switches.push_back({consoleQueue_.text.size(), std::move(writer)});
  Wake();
}

void Logger::Drain() {
  // Signals are the other threads' business; a console whose reader has gone gives EPIPE here,
  // never a SIGPIPE that ends the process.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  bool stopping = false;
  bool consoleWaiting = false;
  while (!stopping) {
    consoleWaiting = WriteRound(stopping);
    if (stopping) break;
    pollfd descriptors[2] = {{wakeFd_, POLLIN, 0}, {-1, POLLOUT, 0}};
    if (consoleWaiting) descriptors[1].fd = console_->PollDescriptor();
    ::poll(descriptors, 2, static_cast<int>(kFlushPeriod.count()));
    if (descriptors[0].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(wakeFd_, &count, sizeof count);
    }
  }
  // The file has every line now; the console gets a little longer for what it still lacks.
  const auto deadline = std::chrono::steady_clock::now() + kConsoleExitGrace;
  while (consoleWaiting) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd descriptor{console_->PollDescriptor(), POLLOUT, 0};
    if (descriptor.fd >= 0) ::poll(&descriptor, 1, static_cast<int>(left.count()));
    consoleWaiting = WriteRound(stopping);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  writerDone_ = true;
  flushed_.notify_all();
}

bool Logger::WriteRound(bool& stopping) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping = stop_;
    wakePending_ = false;
    ticket = flushRequested_;
    Release(fileText_);
    fileText_.swap(fileQueue_.text);
    fileQueue_.inFlight = fileText_.size();
    fileSwitches_.clear();
    fileSwitches_.swap(fileQueue_.switches);
    if (fileQueue_.droppedLines > 0 && fileOpen_) {
      Append(fileQueue_, std::string(), kFileQueueBytes, "ERROR: ", "the log file");
    }
    // The console takes a new batch only once it has written the last one whole, so lines
    // wait in the queue, where the bound counts them.
    if (consoleWritten_ == consoleText_.size() && nextConsoleSwitch_ == consoleSwitches_.size()) {
      Release(consoleText_);
      consoleText_.swap(consoleQueue_.text);
      consoleSwitches_.clear();
      consoleSwitches_.swap(consoleQueue_.switches);
      consoleWritten_ = 0;
      nextConsoleSwitch_ = 0;
      consoleQueue_.inFlight = consoleText_.size();
      if (consoleQueue_.droppedLines > 0) {
        Append(consoleQueue_, std::string(), ConsoleBound(), "WARNING: ", "the console");
      }
    }
  }
  WriteFileText();
  WriteConsoleText();
  bool consoleWaiting =
      consoleWritten_ < consoleText_.size() || nextConsoleSwitch_ < consoleSwitches_.size();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flushDone_ = ticket;
    fileQueue_.inFlight = 0;
    consoleQueue_.inFlight = consoleText_.size() - consoleWritten_;
    // A batch written whole leaves the queue's lines for the next round.
    consoleWaiting = consoleWaiting || !consoleQueue_.text.empty() || !consoleQueue_.switches.empty();
  }
  flushed_.notify_all();
  return consoleWaiting;
}

void Logger::WriteFileText() {
  std::size_t from = 0;
  for (const FileQueue::Switch& next : fileSwitches_) {
    WriteAll(fileFd_, fileText_, from, next.at);
    from = next.at;
    if (fileFd_ >= 0) ::close(fileFd_);
    fileFd_ = next.to;
    // Taken only now that the old descriptor, which held it on the same file, is closed.
    if (fileFd_ >= 0) (void)::flock(fileFd_, LOCK_EX | LOCK_NB);
  }
  WriteAll(fileFd_, fileText_, from, fileText_.size());
}

void Logger::WriteConsoleText() {
  for (;;) {
    const std::size_t end = nextConsoleSwitch_ < consoleSwitches_.size()
                                ? consoleSwitches_[nextConsoleSwitch_].at
                                : consoleText_.size();
    if (consoleWritten_ < end) {
      if (console_->Failed()) {
        // A failed console takes no more lines.
        consoleWritten_ = end;
      } else {
        consoleWritten_ +=
            console_->WriteSome(consoleText_.data() + consoleWritten_, end - consoleWritten_);
        if (consoleWritten_ < end) return;
      }
    }
    if (nextConsoleSwitch_ == consoleSwitches_.size()) return;
    console_ = std::move(consoleSwitches_[nextConsoleSwitch_].to);
    ++nextConsoleSwitch_;
  }
}

}  // namespace vlm::logging
