#include "logging/logger.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <ostream>
#include <sstream>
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

// The logger is one per process and fixes its directory on first use, so the cases about
// creating ./log run in a fresh copy of this binary: started with these variables set, it
// writes two lines from the given directory and exits before any test runs.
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
  LogInfo("child %s", "line");
  LogError("child error");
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

// What the logger writes to the console while this object lives.
class ConsoleCapture {
 public:
  ConsoleCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~ConsoleCapture() {
    Logger::Instance().Flush();
    std::cout.rdbuf(previous_);
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // The lines are written in blocks; Text takes everything written so far.
  std::string Text() const {
    Logger::Instance().Flush();
    return buffer_.str();
  }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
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

    ConsoleCapture console;
    before = Now();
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

TEST(LoggerFailedConsole, FileStillGetsTheLineAndTheStreamStaysFailed) {
  FileTail file;
  ConsoleCapture console;
  std::cout.setstate(std::ios::badbit);
  const std::string before = Now();
  LogError("console is gone");
  const std::string after = Now();
  Logger::Instance().Flush();
  EXPECT_TRUE(std::cout.bad());
  std::cout.clear();

  EXPECT_EQ(console.Text(), "");
  ExpectLine(file.Text(), ">  ERROR: console is gone\n", before, after);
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
};

void PrintTo(const ChildCase& c, std::ostream* os) { *os << c.name; }

struct ChildRun {
  int status = -1;
  std::string console;
};

ChildRun RunChild(const fs::path& directory, bool removeDirectory) {
  const fs::path consolePath = directory.string() + ".console";
  std::vector<std::string> variables;
  for (char** e = environ; *e != nullptr; ++e) {
    variables.emplace_back(*e);
  }
  variables.push_back(std::string(kChildDirectoryVariable) + "=" + directory.string());
  if (removeDirectory) {
    variables.push_back(std::string(kChildRemovesDirectoryVariable) + "=1");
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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  ChildRun run;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << spawned;
    return run;
  }
  if (::waitpid(pid, &run.status, 0) != pid) {
    ADD_FAILURE() << "waitpid failed";
  }
  run.console = ReadFile(consolePath);
  return run;
}

std::vector<fs::path> LogFiles(const fs::path& directory) {
  std::vector<fs::path> files;
  if (fs::is_directory(directory / "log")) {
    for (const auto& entry : fs::directory_iterator(directory / "log")) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("log_", 0) == 0) {
        files.push_back(entry.path());
      }
    }
  }
  return files;
}

// The child's two lines, after the line marking a new start when it reopened an earlier file.
void ExpectChildLines(const std::string& text, const std::string& before,
                      const std::string& after, bool marked) {
  std::vector<std::string> lines = SplitLines(text);
  ASSERT_EQ(lines.size(), marked ? 3u : 2u) << text;
  if (marked) {
    const std::string head = ">  INFO: ---- New start (process ";
    const std::string tail = ") ----";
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

class LoggerCreation : public ::testing::TestWithParam<ChildCase> {};

TEST_P(LoggerCreation, WritesWithoutEndingTheProcess) {
  const ChildCase& c = GetParam();
  const fs::path directory = kFirstUse->root / c.name;
  fs::create_directory(directory);
  if (c.prepare) {
    c.prepare(directory);
  }

  const std::string before = Now();
  const ChildRun run = RunChild(directory, c.removeDirectory);
  const std::string after = Now();

  ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  ExpectChildLines(run.console, before, after, c.appends);

  // The file holds the same bytes as the console, flushed and closed at exit; a reopened file
  // keeps the earlier start's lines ahead of them.
  int written = 0;
  for (const fs::path& path : LogFiles(directory)) {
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
     [](const fs::path& directory) { EXPECT_EQ(LogFiles(directory).size(), 1u); }},
    {"ExistingFileOfTheSameNameIsAppended", PrepareStaleLogs, false, true,
     [](const fs::path& directory) {
       // No new name: the child reopened one of the stale files and appended to it.
       EXPECT_EQ(LogFiles(directory).size(), static_cast<std::size_t>(kStaleFiles));
       EXPECT_EQ(ReadFile(directory / "log" / "keep.txt"), "keep");
     },
     true},
    {"LogIsPlainFile",
     [](const fs::path& directory) { WriteFile(directory / "log", "not a directory"); }, false,
     false,
     [](const fs::path& directory) {
       EXPECT_TRUE(fs::is_regular_file(directory / "log"));
       EXPECT_EQ(ReadFile(directory / "log"), "not a directory");
     }},
    {"WorkingDirectoryRemoved", nullptr, true, false, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Child, LoggerCreation, ::testing::ValuesIn(kChildren),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace vlm::logging
