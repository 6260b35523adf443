#include "logging/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <ctime>
#include <iostream>
#include <string>

#include <boost/algorithm/string/replace.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "logging/utf8.hpp"

namespace vlm::logging {

namespace {

const char kLogDirectory[] = "./log";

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

}  // namespace

Logger& Logger::Instance() {
  static Logger instance;
  return instance;
}

Logger::Logger() {
  namespace fs = boost::filesystem;
  const fs::path directory(kLogDirectory);
  boost::system::error_code error;
  if (!fs::exists(fs::status(directory, error))) {
    // A directory that cannot be made leaves the file unopened; the console still gets the lines.
    fs::create_directory(directory, error);
  }

  path_ = std::string(kLogDirectory) + "/log_" +
          boost::algorithm::replace_all_copy(Timestamp(), ":", "_") + ".txt";
  // Two starts within one second get the same name; the later one appends, so no start's lines
  // are ever lost, and marks where it begins.
  const bool earlierStart = fs::is_regular_file(fs::status(fs::path(path_), error));
  file_.open(path_, std::ios::out | std::ios::app);
  if (earlierStart) {
    Write("INFO: ", "---- New start (process " + std::to_string(::getpid()) + ") ----");
  }

  SetJapaneseLocale();
  flusher_ = std::thread([this] { FlushPeriodically(); });
}

Logger::~Logger() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  stopping_.notify_one();
  flusher_.join();
  Flush();
}

void Logger::Write(const std::string& prefix, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stamped under the lock, so the file's lines stay in time order. Made in a buffer that keeps
  // its capacity: a busy server writes a line per message.
  line_.assign(Timestamp());
  line_ += ">  ";
  line_ += prefix;
  AppendEscapingControls(line_, message);
  line_ += '\n';
  AppendReplacingInvalidUtf8(consoleText_, line_);
  fileText_ += line_;
  // One long line does not keep its size for the rest of the run.
  if (line_.capacity() > kBlockBytes) std::string().swap(line_);
  if (fileText_.size() >= kBlockBytes) FlushLocked();
}

void Logger::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushLocked();
}

bool Logger::Reopen() {
  // Under the writers' lock, so every line lands whole in the old file or in the new one.
  std::lock_guard<std::mutex> lock(mutex_);
  FlushLocked();
  file_.close();
  file_.clear();
  file_.open(path_, std::ios::out | std::ios::app);
  return file_.is_open();
}

void Logger::FlushLocked() {
  if (!consoleText_.empty()) {
    std::cout.write(consoleText_.data(), static_cast<std::streamsize>(consoleText_.size()));
    std::cout.flush();
    consoleText_.clear();
  }
  if (!fileText_.empty()) {
    file_.write(fileText_.data(), static_cast<std::streamsize>(fileText_.size()));
    file_.flush();
    fileText_.clear();
  }
}

void Logger::FlushPeriodically() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    stopping_.wait_for(lock, kFlushPeriod, [this] { return stop_; });
    FlushLocked();
  }
}

}  // namespace vlm::logging
