// Messages through the real logger, its queue and its writer thread: each message becomes
// exactly one line of the file, in order, its bytes unchanged but for every control byte written
// as \xNN; and the console's copy of each line is well-formed UTF-8 with nothing in it that a
// terminal obeys instead of showing (controls, C1 code points, line and paragraph separators).
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "fuzz/fuzz_targets.hpp"
#include "fuzz/memory_watch.hpp"
#include "logging/logger.hpp"
#include "logging/utf8.hpp"

namespace vlm::fuzz {
namespace {

// "YYYY-MM-DDTHH:MM:SS>  INFO: "
constexpr std::size_t kStampLength = 19;
const std::string kInfo = ">  INFO: ";

std::string Escaped(const std::string& message) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// What a terminal obeys: a control byte, or a C1 control or separator in UTF-8.
bool HoldsWhatATerminalObeys(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) return true;
    if (byte == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)) return true;
  }
  return false;
}

// The file and the console of this process's logger, read as they grow.
class LogOutputs {
 public:
  LogOutputs() {
    try {
      logging::Logger::UseDirectory("fuzz-log");
    } catch (const std::logic_error&) {
      // Made already (another target of the same process): its file, if it has one.
    }
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe");
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    // A console that takes a pipe's worth and no more: the rest is dropped and counted, never
    // waited for.
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    console_ = ends[0];
    logging::Logger::Instance().UseConsole(ends[1]);
    ::close(ends[1]);
    path_ = logging::Logger::Instance().FilePath();
    FileLines();
  }

  bool HasFile() const { return !path_.empty(); }
  // A long run writes gigabytes: past a bound the file is moved away and opened anew, as
  // logrotate does, which Reopen is there for.
  void Rotate() {
    constexpr std::size_t kBound = 16 * 1024 * 1024;
    if (fileRead_ < kBound) return;
    ::unlink(path_.c_str());
    Check(logging::Logger::Instance().Reopen(), "the log file could not be opened again");
    fileRead_ = 0;
    file_.clear();
  }
  // The file's lines written since the last call (the first call skips what came before).
  std::vector<std::string> FileLines() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(fileRead_));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fileRead_ += text.size();
    file_ += text;
    return Lines(file_);
  }
  // The console's whole lines that have arrived since the last call.
  std::vector<std::string> ConsoleLines() {
    std::array<char, 65536> buffer;
    for (;;) {
      const ssize_t n = ::read(console_, buffer.data(), buffer.size());
      if (n <= 0) break;
      consoleText_.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return Lines(consoleText_);
  }

 private:
  // Takes the whole lines off the front of text.
  static std::vector<std::string> Lines(std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    text.erase(0, start);
    return lines;
  }

  std::string path_;
  std::size_t fileRead_ = 0;
  std::string file_;
  int console_ = -1;
  std::string consoleText_;
};

}  // namespace

// Messages of a two-byte big-endian length each.
void FuzzLog(const std::string& input) {
  static LogOutputs outputs;
  MemoryWatch watch;
  std::vector<std::string> messages;
  for (std::size_t at = 0; at < input.size();) {
    const std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(input[at])) << 8 |
                               (at + 1 < input.size() ? static_cast<unsigned char>(input[at + 1]) : 0);
    messages.push_back(input.substr(std::min(at + 2, input.size()), length));
    at += 2 + messages.back().size();
  }
  for (const std::string& message : messages) logging::LogInfo(message);
  logging::Logger::Instance().Flush();

  if (outputs.HasFile()) {
    const std::vector<std::string> lines = outputs.FileLines();
    Check(lines.size() == messages.size(), std::to_string(messages.size()) + " messages made " +
                                               std::to_string(lines.size()) + " lines of the file");
    for (std::size_t i = 0; i < lines.size(); ++i) {
      Check(lines[i].size() >= kStampLength + kInfo.size() &&
                lines[i].compare(kStampLength, kInfo.size(), kInfo) == 0 &&
                lines[i].substr(kStampLength + kInfo.size()) == Escaped(messages[i]),
            "message " + std::to_string(i) + " is not its line of the file");
    }
  }
  outputs.Rotate();
  for (const std::string& line : outputs.ConsoleLines()) {
    Check(logging::IsValidUtf8(line), "a console line is not well-formed UTF-8");
    Check(!HoldsWhatATerminalObeys(line), "a console line holds what a terminal obeys");
  }
}

}  // namespace vlm::fuzz
