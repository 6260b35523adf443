#include "logging/logger.hpp"

#include <unistd.h>

#include <clocale>
#include <iostream>
#include <string>

#include <boost/algorithm/string/replace.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

namespace {

const char kLogDirectory[] = "./log";
const char kReplacementCharacter[] = "\xEF\xBF\xBD";

// Local time to the second, "YYYY-MM-DDTHH:MM:SS".
std::string Timestamp() {
  return boost::posix_time::to_iso_extended_string(
      boost::posix_time::second_clock::local_time());
}

// The first of these the system has wins; without any of them the locale stays as it is.
void SetJapaneseLocale() {
  for (const char* name : {"ja_JP.UTF-8", "ja_JP.utf8", "C.UTF-8", "C.utf8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      return;
    }
  }
}

}  // namespace

std::string ReplaceInvalidUtf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += bytes[i++];
      continue;
    }
    // Trailing byte count and the allowed range of the first trailing byte, which rules out
    // overlong forms, surrogates and code points above U+10FFFF.
    int trailing = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      trailing = 1;
    } else if (lead == 0xE0) {
      trailing = 2;
      low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      trailing = 2;
    } else if (lead == 0xED) {
      trailing = 2;
      high = 0x9F;
    } else if (lead == 0xF0) {
      trailing = 3;
      low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      trailing = 3;
    } else if (lead == 0xF4) {
      trailing = 3;
      high = 0x8F;
    } else {
      out += kReplacementCharacter;
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    bool complete = true;
    for (int k = 0; k < trailing; ++k, ++end) {
      if (end >= n) {
        complete = false;
        break;
      }
      const auto c = static_cast<unsigned char>(bytes[end]);
      if (c < low || c > high) {
        complete = false;
        break;
      }
      low = 0x80;
      high = 0xBF;
    }
    if (complete) {
      out.append(bytes, i, end - i);
    } else {
      // The offending byte is not consumed: it may start the next sequence.
      out += kReplacementCharacter;
    }
    i = end;
  }
  return out;
}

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
  // Stamped under the lock, so the file's lines stay in time order.
  const std::string line = Timestamp() + ">  " + prefix + message + "\n";
  consoleText_ += ReplaceInvalidUtf8(line);
  fileText_ += line;
  if (fileText_.size() >= kBlockBytes) FlushLocked();
}

void Logger::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushLocked();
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
