#include "logging/logger.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>
#include <gtest/gtest.h>

extern char** environ;

namespace vlm::logging {

namespace {

namespace fs = std::filesystem;

const char kChildDirectoryVariable[] = "VLM_LOGGER_TEST_CHILD_DIR";
const char kChildRemovesDirectoryVariable[] = "VLM_LOGGER_TEST_CHILD_REMOVES_DIR";
const char kChildLogDirectoryVariable[] = "VLM_LOGGER_TEST_CHILD_LOG_DIR";
const char kChildFloodVariable[] = "VLM_LOGGER_TEST_CHILD_FLOOD";
// Descriptor on which a flooding child says that it has written every line.
constexpr int kChildWrittenFd = 3;
constexpr std::size_t kFloodFill = 1000;

// The logger is one per process and fixes its directory on first use, so the cases about
// creating ./log run in a fresh copy of this binary: started with these variables set, it
// writes two lines from the given directory (after as many flood lines as asked for) and exits
// before any test runs.
bool RunAsChildIfAsked() {
  const char* directory = std::getenv(kChildDirectoryVariable);
  if (directory == nullptr) {
    return false;
  }
  if (::chdir(directory) != 0) {
    std::_Exit(90);
  }
  if (std::getenv(kChildRemovesDirectoryVariable) != nullptr && ::rmdir(directory) != 0) {
    std::_Exit(91);
  }
  if (const char* logDirectory = std::getenv(kChildLogDirectoryVariable)) {
    Logger::UseDirectory(logDirectory);
  }
  const char* flood = std::getenv(kChildFloodVariable);
  const int floodLines = flood != nullptr ? std::atoi(flood) : 0;
  const std::string fill(kFloodFill, 'f');
  for (int i = 0; i < floodLines; ++i) {
    LogInfo("flood %d " + fill, i);
  }
  LogInfo("child %s", "line");
  LogError("child error");
  if (floodLines > 0 && ::write(kChildWrittenFd, "w", 1) != 1) {
    std::_Exit(92);
  }
  std::exit(0);
}
const bool kIsChild = RunAsChildIfAsked();

std::string Now() {
  return boost::posix_time::to_iso_extended_string(boost::posix_time::second_clock::local_time());
}

bool IsTimestamp(const std::string& text, char timeSeparator) {
  static const char kShape[] = "dddd-dd-ddTdd:dd:dd";
  if (text.size() != sizeof(kShape) - 1) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char want = kShape[i] == ':' ? timeSeparator : kShape[i];
    const bool ok = want == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                : text[i] == want;
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Checks one written line: a timestamp within [before, after] (the extended ISO text sorts
// like the time it names), then exactly `rest`.
void ExpectLine(const std::string& line, const std::string& rest, const std::string& before,
                const std::string& after) {
  ASSERT_GE(line.size(), 19u) << line;
  const std::string stamp = line.substr(0, 19);
  EXPECT_TRUE(IsTimestamp(stamp, ':')) << line;
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(line.substr(19), rest);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::string ReadFile(const fs::path& path, std::uintmax_t from = 0) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// What the logger writes to the console while this object lives: a file stands in for it.
class ConsoleCapture {
 public:
  ConsoleCapture() : file_(std::tmpfile()) { Logger::Instance().UseConsole(::fileno(file_)); }
  ~ConsoleCapture() {
    Logger::Instance().Flush();
    Logger::Instance().UseConsole(STDOUT_FILENO);
    std::fclose(file_);
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // The lines are written in blocks; Text takes everything written so far.
  std::string Text() const {
    Logger::Instance().Flush();
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::pread(::fileno(file_), buffer, sizeof buffer,
                        static_cast<off_t>(text.size()))) > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  std::FILE* file_;
};

// What the log file gains from construction on.
class FileTail {
 public:
  // Lines written before construction, those not yet on disk included, are not the tail's.
  FileTail() : start_((Logger::Instance().Flush(), fs::file_size(Logger::Instance().FilePath()))) {}
  std::string Text() const {
    Logger::Instance().Flush();
    return ReadFile(Logger::Instance().FilePath(), start_);
  }

 private:
  std::uintmax_t start_;
};

// Runs the whole binary from a fresh temporary directory, so ./log never lands in the source or
// build tree, and makes the first log call of the run, whose traces the tests check.
class FirstUse : public ::testing::Environment {
 public:
  void SetUp() override {
    original = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "vlm-logging-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    fs::create_directory(root / "work");
    fs::current_path(root / "work");

    // Before the capture, which makes the logger.
    before = Now();
    ConsoleCapture console;
    LogInfo("first line of the run");
    after = Now();
    consoleText = console.Text();
  }
  void TearDown() override {
    fs::current_path(original);
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  fs::path original;
  fs::path root;
  std::string before;
  std::string after;
  std::string consoleText;
};

FirstUse* const kFirstUse =
    static_cast<FirstUse*>(::testing::AddGlobalTestEnvironment(new FirstUse));

TEST(LoggerFirstUse, CreatesDirectoryAndStampedFileHoldingTheFirstLine) {
  EXPECT_TRUE(fs::is_directory("log"));

  const std::string& path = Logger::Instance().FilePath();
  const std::string head = "./log/log_";
  const std::string tail = ".txt";
  ASSERT_EQ(path.size(), head.size() + 19 + tail.size()) << path;
  EXPECT_EQ(path.substr(0, head.size()), head);
  EXPECT_EQ(path.substr(path.size() - tail.size()), tail);
  std::string stamp = path.substr(head.size(), 19);
  EXPECT_TRUE(IsTimestamp(stamp, '_')) << path;
  stamp[13] = ':';
  stamp[16] = ':';
  EXPECT_LE(kFirstUse->before, stamp);
  EXPECT_LE(stamp, kFirstUse->after);

  const std::vector<std::string> lines = SplitLines(ReadFile(path));
  ASSERT_FALSE(lines.empty());
  ExpectLine(lines[0], ">  INFO: first line of the run", stamp, kFirstUse->after);
  EXPECT_EQ(kFirstUse->consoleText, lines[0] + "\n");
}

TEST(LoggerFirstUse, SetsTheLocaleOnceOnly) {
  const std::string chosen = std::setlocale(LC_ALL, nullptr);
  EXPECT_TRUE(chosen == "ja_JP.UTF-8" || chosen == "ja_JP.utf8" || chosen == "C.UTF-8" ||
              chosen == "C.utf8")
      << chosen;

  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  {
    ConsoleCapture console;
    LogInfo("after the locale was changed back");
  }
  EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
  std::setlocale(LC_ALL, chosen.c_str());
}

struct LineCase {
  const char* name;
  std::function<void()> write;
  std::string fileRest;     // what follows the timestamp in the file
  std::string consoleRest;  // and on the console
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LoggerLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(LoggerLine, SameLineOnConsoleAndFile) {
  const LineCase& c = GetParam();
  FileTail file;
  ConsoleCapture console;
  const std::string before = Now();
  c.write();
  const std::string after = Now();

  const std::string fileText = file.Text();
  const std::string consoleText = console.Text();
  ASSERT_EQ(SplitLines(fileText).size(), 1u) << fileText;
  ASSERT_EQ(SplitLines(consoleText).size(), 1u) << consoleText;
  ExpectLine(fileText, c.fileRest + "\n", before, after);
  ExpectLine(consoleText, c.consoleRest + "\n", before, after);
  EXPECT_EQ(fileText.substr(0, 19), consoleText.substr(0, 19));
}

const std::string kShiftJis = "stage:\x83\x6E\x83\x8B\x83\x4A\x83\x5B\x92\xAC";
const std::string kReplacement = "\xEF\xBF\xBD";
const std::string kJapaneseUtf8 = "\xE3\x83\x8F\xE3\x83\xAB\xE3\x82\xAB\xE3\x82\xBC\xE7\x94\xBA";

const LineCase kLines[] = {
    {"Info", [] { LogInfo("Refused Session"); }, ">  INFO: Refused Session",
     ">  INFO: Refused Session"},
    {"Error", [] { LogError("Too short data"); }, ">  ERROR: Too short data",
     ">  ERROR: Too short data"},
    {"EmptyMessage", [] { LogInfo(""); }, ">  INFO: ", ">  INFO: "},
    {"WriteWithOwnPrefix", [] { Logger::Instance().Write("ERROR: ", "direct"); },
     ">  ERROR: direct", ">  ERROR: direct"},
    {"PlainMessageIsNotAFormat", [] { LogInfo("50% done %d %s"); }, ">  INFO: 50% done %d %s",
     ">  INFO: 50% done %d %s"},
    {"PercentInsideArgument", [] { LogInfo("%s", std::string("100% sure %d %s %%")); },
     ">  INFO: 100% sure %d %s %%", ">  INFO: 100% sure %d %s %%"},
    {"ErrorPercentInsideArgument", [] { LogError("Receive JSON: %s", "{\"p\":\"%1%\"}"); },
     ">  ERROR: Receive JSON: {\"p\":\"%1%\"}", ">  ERROR: Receive JSON: {\"p\":\"%1%\"}"},
    {"TwoArgumentsInOrder", [] { LogInfo("%s has user id %d", "alice", 7); },
     ">  INFO: alice has user id 7", ">  INFO: alice has user id 7"},
    {"DirectivesWithFlags", [] { LogInfo("%08x|%5d", 255, 42); }, ">  INFO: 000000ff|   42",
     ">  INFO: 000000ff|   42"},
    {"JapaneseUtf8", [] { LogInfo("Stage " + kJapaneseUtf8); }, ">  INFO: Stage " + kJapaneseUtf8,
     ">  INFO: Stage " + kJapaneseUtf8},
    // A client's text must not end the line and forge the next one, nor steer the terminal.
    {"ControlBytesEscaped",
     [] { LogError("%s", std::string("a\nb\r\tc\x1b[2J\x7f\0d", 13)); },
     ">  ERROR: a\\x0Ab\\x0D\\x09c\\x1B[2J\\x7F\\x00d",
     ">  ERROR: a\\x0Ab\\x0D\\x09c\\x1B[2J\\x7F\\x00d"},
    // U+009B is a one-character ESC [, U+0085 a line break, as U+2028 and U+2029 are.
    {"C1ControlsAndSeparatorsEscapedOnConsoleOnly",
     [] { LogInfo("%s", std::string("a\xC2\x9B" "2J\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9")); },
     ">  INFO: a\xC2\x9B" "2J\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9",
     ">  INFO: a\\u009B2J\\u0085b\\u2028c\\u2029"},
    {"InvalidUtf8RepairedOnConsoleOnly", [] { LogInfo("Stage %s", kShiftJis); },
     ">  INFO: Stage " + kShiftJis,
     ">  INFO: Stage stage:" + kReplacement + "n" + kReplacement + kReplacement + kReplacement +
         "J" + kReplacement + "[" + kReplacement + kReplacement},
};
INSTANTIATE_TEST_SUITE_P(Layout, LoggerLine, ::testing::ValuesIn(kLines),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadFormatCase {
  const char* name;
  std::function<void()> write;
};

void PrintTo(const BadFormatCase& c, std::ostream* os) { *os << c.name; }

class LoggerBadFormat : public ::testing::TestWithParam<BadFormatCase> {};

TEST_P(LoggerBadFormat, ThrowsAndWritesNothing) {
  FileTail file;
  ConsoleCapture console;
  EXPECT_THROW(GetParam().write(), boost::io::format_error);
  EXPECT_EQ(console.Text(), "");
  EXPECT_EQ(file.Text(), "");
}

const BadFormatCase kBadFormats[] = {
    {"TooFewArguments", [] { LogInfo("%s and %s", "one"); }},
    {"TooManyArguments", [] { LogInfo("%s", "one", "two"); }},
    {"ErrorTooManyArguments", [] { LogError("no directive", 1); }},
    {"TrailingPercent", [] { LogInfo("%d 100%", 1); }},
};
INSTANTIATE_TEST_SUITE_P(Format, LoggerBadFormat, ::testing::ValuesIn(kBadFormats),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoggerOrder, LinesInCallOrderWithRisingTimestamps) {
  FileTail file;
  ConsoleCapture console;
  for (int i = 0; i < 5; ++i) {
    LogInfo("line %d", i);
  }
  for (const std::string& text : {file.Text(), console.Text()}) {
    const std::vector<std::string> lines = SplitLines(text);
    ASSERT_EQ(lines.size(), 5u) << text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].substr(19), ">  INFO: line " + std::to_string(i));
      if (i > 0) {
        EXPECT_LE(lines[i - 1].substr(0, 19), lines[i].substr(0, 19));
      }
    }
  }
}

// Nobody flushes here: the collected line reaches the file within the flush period by itself.
TEST(LoggerBlocks, LineReachesTheFileWithoutAFlush) {
  FileTail file;
  const std::uintmax_t start = fs::file_size(Logger::Instance().FilePath());
  LogInfo("written in a block");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string text;
  while ((text = ReadFile(Logger::Instance().FilePath(), start)).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(text.substr(std::min<std::size_t>(19, text.size())), ">  INFO: written in a block\n");
}

// The reader of the console has gone: writing to it fails (the test binary keeps SIGPIPE's
// default action, so a SIGPIPE would end it), the file still gets the line, and a later console
// takes lines again.
TEST(LoggerFailedConsole, FileStillGetsTheLineAndTheProcessGoesOn) {
  FileTail file;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  Logger::Instance().UseConsole(ends[1]);
  ::close(ends[1]);
  const std::string before = Now();
  LogError("console is gone");
  const std::string after = Now();
  Logger::Instance().Flush();
  ExpectLine(file.Text(), ">  ERROR: console is gone\n", before, after);

  ConsoleCapture console;
  LogInfo("console is back");
  EXPECT_EQ(console.Text().substr(19), ">  INFO: console is back\n");
}

// Bytes waiting in a pipe, without waiting for more.
std::string ReadAvailable(int fd) {
  std::string text;
  char buffer[65536];
  pollfd descriptor{fd, POLLIN, 0};
  while (::poll(&descriptor, 1, 0) > 0 && (descriptor.revents & POLLIN) != 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

const char kConsoleDropNotice[] = ">  WARNING: ";
const char kConsoleDropNoticeTail[] =
    " log lines were dropped here: the console did not take them in time";

// The number in a console drop notice, or -1 if the line is none.
long DroppedLines(const std::string& line) {
  const std::string head = kConsoleDropNotice;
  const std::string tail = kConsoleDropNoticeTail;
  if (line.size() < 19 + head.size() + tail.size() || line.compare(19, head.size(), head) != 0 ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
    return -1;
  }
  return std::stol(line.substr(19 + head.size()));
}

// The index of a flood or "stuck" line ("<word> N ..."), or -1.
long IndexAfter(const std::string& line, const std::string& word) {
  const std::string lead = ">  INFO: " + word + " ";
  if (line.size() < 19 + lead.size() || line.compare(19, lead.size(), lead) != 0) return -1;
  return std::stol(line.substr(19 + lead.size()));
}

// The console's lines against the file's: the same lines in the same order, but that where a
// notice says N lines are missing, the next N of the file's are. A console cut short (still
// stuck at the end) may stop anywhere. Returns the lines the notices counted.
long ExpectFileLinesWithCountedGaps(const std::vector<std::string>& file,
                                    const std::vector<std::string>& console, bool cutShort) {
  std::size_t next = 0;
  long counted = 0;
  for (const std::string& line : console) {
    const long dropped = DroppedLines(line);
    if (dropped > 0) {
      counted += dropped;
      next += static_cast<std::size_t>(dropped);
      continue;
    }
    if (next >= file.size() || line != file[next]) {
      ADD_FAILURE() << "console line " << line.substr(0, 60) << " is not file line " << next;
      return counted;
    }
    ++next;
  }
  if (!cutShort) {
    EXPECT_EQ(next, file.size()) << "the console lacks lines that no notice counts";
  }
  return counted;
}

// A console nobody reads: the writes go on, the file takes every line, the console keeps what
// fits its queue and, once it is read again, says how many lines it is missing.
TEST(LoggerStuckConsole, FileTakesEveryLineAndTheConsoleCountsWhatItMissed) {
  constexpr long kLines = 5000;  // 5 MB, past the console's bound and the pipe's room
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  FileTail file;
  Logger::Instance().UseConsole(ends[1]);
  const std::string fill(kFloodFill, 's');
  for (long i = 0; i < kLines; ++i) {
    LogInfo("stuck %d " + fill, i);
  }
  // Returns although the console takes nothing.
  Logger::Instance().Flush();
  const std::vector<std::string> fileLines = SplitLines(file.Text());
  ASSERT_EQ(fileLines.size(), static_cast<std::size_t>(kLines));
  for (long i = 0; i < kLines; ++i) {
    ASSERT_EQ(IndexAfter(fileLines[static_cast<std::size_t>(i)], "stuck"), i);
  }

  // Read again, the console takes what was queued, then says how many lines it missed, and
  // takes new lines.
  std::string console;
  const auto readUntil = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (console.find(text) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd descriptor{ends[0], POLLIN, 0};
      ::poll(&descriptor, 1, 100);
      console += ReadAvailable(ends[0]);
    }
  };
  readUntil(std::string(kConsoleDropNoticeTail) + "\n");
  LogInfo("read again");
  readUntil(">  INFO: read again\n");
  Logger::Instance().UseConsole(STDOUT_FILENO);
  Logger::Instance().Flush();
  ::close(ends[0]);
  ::close(ends[1]);

  const std::vector<std::string> lines = SplitLines(console);
  std::vector<std::string> all = fileLines;
  all.push_back(SplitLines(file.Text()).back());
  ASSERT_EQ(all.back().substr(19), ">  INFO: read again");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), all.back());
  EXPECT_EQ(IndexAfter(lines.front(), "stuck"), 0);
  // Lines were dropped, each counted where it is missing.
  EXPECT_GT(ExpectFileLinesWithCountedGaps(all, lines, false), 0);
}

TEST(LoggerDirectory, IsFixedByTheFirstLine) {
  EXPECT_THROW(Logger::UseDirectory("elsewhere"), std::logic_error);
}

// Several threads write long lines at once; every line must arrive whole on both outputs, and
// each thread's lines in the order it wrote them.
TEST(LoggerThreads, LinesNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 200;
  constexpr std::size_t kFill = 3000;

  FileTail file;
  ConsoleCapture console;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &ready] {
      const char letter = static_cast<char>('A' + t);
      const std::string fill(kFill, letter);
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
        std::this_thread::yield();
      }
      for (int i = 0; i < kLinesPerThread; ++i) {
        LogInfo("%c %d " + fill, letter, i);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }

  for (const std::string& text : {file.Text(), console.Text()}) {
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> lines = SplitLines(text);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
    std::map<char, int> next;
    for (const std::string& line : lines) {
      ASSERT_TRUE(IsTimestamp(line.substr(0, 19), ':')) << line.substr(0, 80);
      const std::string rest = line.substr(19);
      const std::string lead = ">  INFO: ";
      ASSERT_EQ(rest.substr(0, lead.size()), lead) << line.substr(0, 80);
      std::istringstream fields(rest.substr(lead.size()));
      char letter = 0;
      int index = -1;
      std::string fill;
      std::string extra;
      fields >> letter >> index >> fill;
      ASSERT_TRUE(letter >= 'A' && letter < 'A' + kThreads) << line.substr(0, 80);
      EXPECT_EQ(index, next[letter]++) << line.substr(0, 80);
      EXPECT_EQ(fill, std::string(kFill, letter)) << line.substr(0, 80);
      EXPECT_FALSE(fields >> extra) << line.substr(0, 80);
    }
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(next[static_cast<char>('A' + t)], kLinesPerThread);
    }
  }
}

// The file moved away and reopened, as logrotate and SIGHUP do, while other threads write: every
// line lands whole in one of the files, in order, and none is lost.
TEST(LoggerReopen, WritersLoseNoLineWhileTheFileIsMovedAndReopened) {
  constexpr int kThreads = 3;
  constexpr int kLinesPerThread = 3000;
  constexpr int kMoves = 4;
  const fs::path path = Logger::Instance().FilePath();
  Logger::Instance().Flush();
  const std::uintmax_t start = fs::file_size(path);

  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &written] {
      const char letter = static_cast<char>('A' + t);
      for (int i = 0; i < kLinesPerThread; ++i) {
        LogInfo("reopen %c %d", letter, i);
        written.fetch_add(1);
      }
    });
  }
  std::vector<fs::path> moved;
  // Lines whose writes had returned before each move: the moved files must hold them all.
  std::vector<int> writtenBeforeMove;
  for (int m = 1; m <= kMoves; ++m) {
    while (written.load() < m * kThreads * kLinesPerThread / (kMoves + 1)) {
      std::this_thread::yield();
    }
    writtenBeforeMove.push_back(written.load());
    moved.push_back(path.string() + "." + std::to_string(m));
    fs::rename(path, moved.back());
    EXPECT_TRUE(Logger::Instance().Reopen());
    EXPECT_TRUE(fs::exists(path));
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  Logger::Instance().Flush();

  const std::string earlier = ReadFile(moved.front()).substr(0, start);
  std::string text = ReadFile(moved.front(), start);
  for (std::size_t i = 1; i <= moved.size(); ++i) {
    EXPECT_GE(SplitLines(text).size(), static_cast<std::size_t>(writtenBeforeMove[i - 1]))
        << "lines written before move " << i << " went to a later file";
    text += ReadFile(i < moved.size() ? moved[i] : path);
  }
  // The file is whole again for the tests that follow, and the logger writes to it.
  const fs::path joined = path.string() + ".joined";
  WriteFile(joined, earlier + text);
  fs::rename(joined, path);
  ASSERT_TRUE(Logger::Instance().Reopen());
  for (const fs::path& piece : moved) {
    fs::remove(piece);
  }

  std::map<char, int> next;
  for (const std::string& line : SplitLines(text)) {
    const std::string lead = ">  INFO: reopen ";
    ASSERT_EQ(line.substr(19, lead.size()), lead) << line;
    std::istringstream fields(line.substr(19 + lead.size()));
    char letter = 0;
    int index = -1;
    std::string extra;
    fields >> letter >> index;
    EXPECT_EQ(index, next[letter]++) << line;
    EXPECT_FALSE(fields >> extra) << line;
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(next[static_cast<char>('A' + t)], kLinesPerThread);
  }
}

// Creating the log in a directory of its own: a fresh copy of this binary starts there, writes
// "child line" and "child error", and exits.
struct ChildCase {
  const char* name;
  std::function<void(const fs::path& directory)> prepare;
  bool removeDirectory;  // the working directory is gone before the first log call
  bool expectFile;
  std::function<void(const fs::path& directory)> checkAfter;
  bool appends = false;  // the file of the child's name exists already
  // The start's first line on the console when it cannot have its file: "ERROR: ..." up to
  // the reason.
  std::string startError = {};
  std::optional<std::string> logDirectory = std::nullopt;  // what the child hands to UseDirectory, if anything
  std::string fileDirectory = "log";        // where its file lies
};

void PrintTo(const ChildCase& c, std::ostream* os) { *os << c.name; }

enum class ChildConsole {
  kFile,
  kPipeReadOnceWritten,  // a pipe that nobody reads until the child has logged every line
  kPipeNeverRead,        // a pipe that nobody reads until the child has ended
};

struct ChildOptions {
  bool removeDirectory = false;
  std::optional<std::string> logDirectory;
  int floodLines = 0;
  ChildConsole console = ChildConsole::kFile;
};

struct ChildRun {
  int status = -1;
  std::string console;
  // From the child's saying that it has logged every line to its end.
  std::chrono::milliseconds exitAfterWritten{0};
};

// Waits for the child's end, at most timeout; false if it has not ended.
bool WaitChild(pid_t pid, int& status, std::chrono::milliseconds timeout) {
  const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidFd >= 0) {
    pollfd descriptor{pidFd, POLLIN, 0};
    ::poll(&descriptor, 1, static_cast<int>(timeout.count()));
    ::close(pidFd);
  }
  return ::waitpid(pid, &status, pidFd >= 0 ? WNOHANG : 0) == pid;
}

ChildRun RunChild(const fs::path& directory, const ChildOptions& options) {
  const fs::path consolePath = directory.string() + ".console";
  std::vector<std::string> variables;
  for (char** e = environ; *e != nullptr; ++e) {
    variables.emplace_back(*e);
  }
  variables.push_back(std::string(kChildDirectoryVariable) + "=" + directory.string());
  if (options.removeDirectory) {
    variables.push_back(std::string(kChildRemovesDirectoryVariable) + "=1");
  }
  if (options.logDirectory) {
    variables.push_back(std::string(kChildLogDirectoryVariable) + "=" + *options.logDirectory);
  }
  if (options.floodLines > 0) {
    variables.push_back(std::string(kChildFloodVariable) + "=" +
                        std::to_string(options.floodLines));
  }
  std::vector<char*> envp;
  for (std::string& v : variables) {
    envp.push_back(v.data());
  }
  envp.push_back(nullptr);
  // Should the child fail to take its branch, it runs no tests instead of all of them.
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=-*";
  char* argv[] = {program.data(), filter.data(), nullptr};

  ChildRun run;
  int out[2] = {-1, -1};
  int written[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.console == ChildConsole::kFile) {
    posix_spawn_file_actions_addopen(&actions, 1, consolePath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else {
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return run;
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  if (options.floodLines > 0) {
    if (::pipe2(written, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return run;
    }
    posix_spawn_file_actions_adddup2(&actions, written[1], kChildWrittenFd);
  }
  // As when run by hand: the usual umask, which leaves a file made 0666 readable by everyone.
  const mode_t previousMask = ::umask(022);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  ::umask(previousMask);
  posix_spawn_file_actions_destroy(&actions);
  for (int* end : {&out[1], &written[1]}) {
    if (*end >= 0) ::close(*end);
  }
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << spawned;
    return run;
  }
  if (written[0] >= 0) {
    // Readable once the child has logged every line, or has ended.
    pollfd descriptor{written[0], POLLIN, 0};
    EXPECT_EQ(::poll(&descriptor, 1, 60000), 1) << "the child did not log its lines";
  }
  const auto writtenAt = std::chrono::steady_clock::now();
  if (options.console == ChildConsole::kPipeReadOnceWritten) {
    char buffer[65536];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
      run.console.append(buffer, static_cast<std::size_t>(n));
    }
  }
  if (!WaitChild(pid, run.status, std::chrono::seconds(20))) {
    ADD_FAILURE() << "the child did not end";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &run.status, 0);
  }
  run.exitAfterWritten = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - writtenAt);
  if (options.console == ChildConsole::kFile) {
    run.console = ReadFile(consolePath);
  } else if (options.console == ChildConsole::kPipeNeverRead) {
    run.console = ReadAvailable(out[0]);
  }
  for (int end : {out[0], written[0]}) {
    if (end >= 0) ::close(end);
  }
  return run;
}

std::vector<fs::path> LogFiles(const fs::path& directory, const std::string& subdirectory = "log") {
  std::vector<fs::path> files;
  if (fs::is_directory(directory / subdirectory)) {
    for (const auto& entry : fs::directory_iterator(directory / subdirectory)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("log_", 0) == 0) {
        files.push_back(entry.path());
      }
    }
  }
  return files;
}

// The child's two lines, after the line marking a new start when it reopened an earlier file,
// or the line saying that it has no file.
void ExpectChildLines(const std::string& text, const std::string& before,
                      const std::string& after, bool marked,
                      const std::string& startError = std::string()) {
  std::vector<std::string> lines = SplitLines(text);
  ASSERT_EQ(lines.size(), marked || !startError.empty() ? 3u : 2u) << text;
  if (marked) {
    const std::string head = ">  INFO: ---- New start (process ";
    const std::string tail = ") ----";
    ASSERT_GE(lines[0].size(), 19 + head.size() + tail.size()) << lines[0];
    EXPECT_EQ(lines[0].substr(19, head.size()), head) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
    lines.erase(lines.begin());
  }
  if (!startError.empty()) {
    const std::string head = ">  " + startError;
    const std::string tail = "; lines go to the console only";
    ASSERT_GE(lines[0].size(), 19 + head.size() + tail.size()) << lines[0];
    EXPECT_EQ(lines[0].substr(19, head.size()), head) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
    lines.erase(lines.begin());
  }
  ExpectLine(lines[0], ">  INFO: child line", before, after);
  ExpectLine(lines[1], ">  ERROR: child error", before, after);
}

const std::string kStale = "stale line of an earlier start\n";

constexpr int kStaleFiles = 13;

// Files of the names the child may choose, from before now to a little after, so that one of
// them is the file it reopens.
void PrepareStaleLogs(const fs::path& directory) {
  fs::create_directory(directory / "log");
  WriteFile(directory / "log" / "keep.txt", "keep");
  const auto now = boost::posix_time::second_clock::local_time();
  for (int s = -2; s < kStaleFiles - 2; ++s) {
    std::string stamp =
        boost::posix_time::to_iso_extended_string(now + boost::posix_time::seconds(s));
    stamp[13] = '_';
    stamp[16] = '_';
    WriteFile(directory / "log" / ("log_" + stamp + ".txt"), kStale);
  }
}

// The same files, each held as a running server holds its own.
std::vector<int> heldLogs;
void PrepareHeldLogs(const fs::path& directory) {
  PrepareStaleLogs(directory);
  for (const fs::path& path : LogFiles(directory)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << path;
    heldLogs.push_back(fd);
  }
}

class LoggerCreation : public ::testing::TestWithParam<ChildCase> {};

TEST_P(LoggerCreation, WritesWithoutEndingTheProcess) {
  const ChildCase& c = GetParam();
  const fs::path directory = kFirstUse->root / c.name;
  fs::create_directory(directory);
  if (c.prepare) {
    c.prepare(directory);
  }

  const std::string before = Now();
  ChildOptions options;
  options.removeDirectory = c.removeDirectory;
  options.logDirectory = c.logDirectory;
  const ChildRun run = RunChild(directory, options);
  const std::string after = Now();

  ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  ExpectChildLines(run.console, before, after, c.appends, c.startError);

  // The file holds the same bytes as the console, flushed and closed at exit; a reopened file
  // keeps the earlier start's lines ahead of them.
  int written = 0;
  for (const fs::path& path : LogFiles(directory, c.fileDirectory)) {
    std::string text = ReadFile(path);
    if (text == kStale) {
      continue;
    }
    ++written;
    if (c.appends) {
      ASSERT_EQ(text.substr(0, kStale.size()), kStale) << path;
      text.erase(0, kStale.size());
    }
    ExpectChildLines(text, before, after, c.appends);
    EXPECT_EQ(text, run.console);
  }
  EXPECT_EQ(written, c.expectFile ? 1 : 0);
  if (c.checkAfter) {
    c.checkAfter(directory);
  }
}

const ChildCase kChildren[] = {
    {"NoLogDirectory", nullptr, false, true,
     [](const fs::path& directory) {
       const std::vector<fs::path> files = LogFiles(directory);
       ASSERT_EQ(files.size(), 1u);
       // Chat text is private: not readable by everyone, whatever the umask leaves.
       EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all,
                 fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
     }},
    {"ExistingFileOfTheSameNameIsAppended", PrepareStaleLogs, false, true,
     [](const fs::path& directory) {
       // No new name: the child reopened one of the stale files and appended to it.
       EXPECT_EQ(LogFiles(directory).size(), static_cast<std::size_t>(kStaleFiles));
       EXPECT_EQ(ReadFile(directory / "log" / "keep.txt"), "keep");
     },
     true},
    // A server of the same second runs still: its file is left alone, the next name taken.
    {"FileOfARunningServerGetsTheNextName", PrepareHeldLogs, false, true,
     [](const fs::path& directory) {
       for (const int fd : heldLogs) ::close(fd);
       heldLogs.clear();
       const std::vector<fs::path> files = LogFiles(directory);
       EXPECT_EQ(files.size(), static_cast<std::size_t>(kStaleFiles + 1));
       int suffixed = 0;
       for (const fs::path& path : files) {
         const std::string name = path.filename().string();
         if (ReadFile(path) != kStale) {
           // Still a name the package's logrotate glob (*.txt) and the clean-up (log_*) see.
           EXPECT_EQ(name.substr(name.size() - 6), "-2.txt") << name;
           ++suffixed;
         }
       }
       EXPECT_EQ(suffixed, 1);
     }},
    {"LogIsPlainFile",
     [](const fs::path& directory) { WriteFile(directory / "log", "not a directory"); }, false,
     false,
     [](const fs::path& directory) {
       EXPECT_TRUE(fs::is_regular_file(directory / "log"));
       EXPECT_EQ(ReadFile(directory / "log"), "not a directory");
     },
     false, "ERROR: Cannot open the log file ./log/log_"},
    {"WorkingDirectoryRemoved", nullptr, true, false, nullptr, false,
     "ERROR: Cannot create the log directory ./log: No such file or directory"},
    {"OtherDirectory", nullptr, false, true,
     [](const fs::path& directory) {
       EXPECT_FALSE(fs::exists(directory / "log"));
       EXPECT_EQ(LogFiles(directory, "elsewhere").size(), 1u);
     },
     false, "", std::string("elsewhere/"), "elsewhere"},
    // Console-only logging: no directory, no file, no complaint.
    {"NoDirectoryAtAll", nullptr, false, false,
     [](const fs::path& directory) { EXPECT_TRUE(fs::is_empty(directory)); }, false, "",
     std::string()},
};
INSTANTIATE_TEST_SUITE_P(Child, LoggerCreation, ::testing::ValuesIn(kChildren),
                         [](const auto& info) { return std::string(info.param.name); });

// A child logs many long lines to a console that does not read them (yet): the file, if there
// is one, takes every line; the console keeps what its queue holds, and the child ends within
// seconds however the console fares.
struct FloodCase {
  const char* name;
  std::optional<std::string> logDirectory;
  ChildConsole console;
  bool consoleComplete;  // every line reached the console, none was dropped
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class LoggerFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(LoggerFlood, FileKeepsEveryLineAndTheChildEndsInTime) {
  // 6 MB: past the console's bound beside a file, within its bound without one.
  constexpr int kFloodLines = 6000;
  constexpr std::size_t kLines = kFloodLines + 2;
  const FloodCase& c = GetParam();
  const fs::path directory = kFirstUse->root / (std::string("Flood") + c.name);
  fs::create_directory(directory);
  ChildOptions options;
  options.logDirectory = c.logDirectory;
  options.floodLines = kFloodLines;
  options.console = c.console;
  const ChildRun run = RunChild(directory, options);

  ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_LT(run.exitAfterWritten, std::chrono::seconds(5));

  const bool hasFile = !c.logDirectory || !c.logDirectory->empty();
  const std::vector<fs::path> files = LogFiles(directory);
  ASSERT_EQ(files.size(), hasFile ? 1u : 0u);
  if (hasFile) {
    const std::vector<std::string> lines = SplitLines(ReadFile(files[0]));
    ASSERT_EQ(lines.size(), kLines);
    for (int i = 0; i < kFloodLines; ++i) {
      ASSERT_EQ(IndexAfter(lines[static_cast<std::size_t>(i)], "flood"), i);
    }
    EXPECT_EQ(lines[kLines - 1].substr(19), ">  ERROR: child error");
  }

  // The console's lines are those of the file, but where a notice counts the missing ones. A
  // console stuck to the end may hold the start of a line.
  const std::vector<std::string> lines =
      SplitLines(run.console.substr(0, run.console.rfind('\n') + 1));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(IndexAfter(lines.front(), "flood"), 0);
  if (c.consoleComplete) {
    ASSERT_EQ(lines.size(), kLines);
    for (int i = 0; i < kFloodLines; ++i) {
      ASSERT_EQ(IndexAfter(lines[static_cast<std::size_t>(i)], "flood"), i);
    }
    EXPECT_EQ(lines[kLines - 1].substr(19), ">  ERROR: child error");
  } else {
    const bool cutShort = c.console == ChildConsole::kPipeNeverRead;
    const long counted =
        ExpectFileLinesWithCountedGaps(SplitLines(ReadFile(files.at(0))), lines, cutShort);
    // Still stuck at the end, the console never took lines again to say what it missed.
    EXPECT_EQ(counted > 0, !cutShort);
  }
}

const FloodCase kFloods[] = {
    {"BesideAFileTheConsoleDropsPastItsBound", std::nullopt, ChildConsole::kPipeReadOnceWritten,
     false},
    // Without a file the console is the log: its queue takes megabytes before it drops any.
    {"ConsoleOnlyQueuesMegabytes", std::string(), ChildConsole::kPipeReadOnceWritten, true},
    {"ConsoleNeverReadDoesNotHoldTheEnd", std::nullopt, ChildConsole::kPipeNeverRead, false},
};
INSTANTIATE_TEST_SUITE_P(Child, LoggerFlood, ::testing::ValuesIn(kFloods),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace vlm::logging
