/*
 * Writes results to standard output and notes and dumps to standard error, so that a script can
 * read the one without the other. Results go through Line, which calls write(2) directly to notice
 * a reader that is gone and to stop once a signal has come. The rest formats text: frames and
 * datagrams for --verbose, columns padded by their width on a terminal, and durations.
 */
#include "tools/vlm-client/output.hpp"

#include <locale.h>
#include <unistd.h>
#include <wchar.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "client/commands.hpp"
#include "client/interrupt_signal.hpp"
#include "client/text.hpp"
#include "protocol/frame_codec.hpp"

namespace vlm::cli {

using std::chrono::milliseconds;

bool Interrupted() { return client::InterruptSignal::Received() != 0; }

void Line(const std::string& text) {
  // Once SIGINT or SIGTERM came the tool is ending; a reader that takes nothing must not hold
  // it in a blocked write.
  if (Interrupted()) return;
  // The newline joins the text in one buffer, so that both usually go out in a single write.
  const std::string line = text + '\n';
  // A write may take only part of the line: if 4096 of 5000 bytes go out, the next round starts at
  // byte 4096 with the other 904.
  for (std::size_t written = 0; written < line.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + written, line.size() - written);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
    } else if (errno == EINTR) {
      // A signal other than the two that end the tool only interrupts the call, and the same bytes
      // are tried again.
      if (Interrupted()) return;
    } else {
      // With SIGPIPE ignored a reader that is gone shows only here; going on would print into
      // nothing for ever.
      throw std::runtime_error(std::string("cannot write to standard output: ") +
                               std::strerror(errno));
    }
  }
}
void Note(const std::string& text) { std::cerr << "vlm-client: " << text << '\n' << std::flush; }

namespace {

// Stops at the end of bytes, so the last row of a dump may be shorter than count.
std::string Hex(const std::string& bytes, std::size_t from, std::size_t count) {
  std::ostringstream out;
  for (std::size_t i = from; i < from + count && i < bytes.size(); ++i) {
    if (i > from) out << ' ';
    // The width applies to one output only and is set anew for each byte. The inner cast prevents
    // sign extension, which would print 0xFF as ffffffff.
    out << std::hex << std::setw(2) << std::setfill('0')
        << static_cast<unsigned>(static_cast<unsigned char>(bytes[i]));
  }
  return out.str();
}

}  // namespace

void HexDump(const std::string& label, const std::string& bytes) {
  if (bytes.empty()) {
    std::cerr << "   " << label << " (empty)\n";
    return;
  }
  // 40 bytes make three rows, at 0000, 0010 and 0020, the last with 8 bytes.
  for (std::size_t offset = 0; offset < bytes.size(); offset += 16) {
    // Switches back to decimal because ShowFrame prints sizes on the same stream.
    std::cerr << "   " << label << ' ' << std::hex << std::setw(4) << std::setfill('0') << offset
              << std::dec << ": " << Hex(bytes, offset, 16) << '\n';
  }
}

void ShowFrame(client::Direction direction, const protocol::Command& command,
               const std::string& frame) {
  const bool sent = direction == client::Direction::kSent;
  std::string layers;
  // Only the first byte is examined, so at most one layer is named.
  if (!frame.empty() && static_cast<unsigned char>(frame[0]) == protocol::kEncryptedMarker) {
    layers = ", encrypted";
  } else if (!frame.empty() &&
             static_cast<unsigned char>(frame[0]) == protocol::kCompressedMarker) {
    layers = ", compressed";
  }
  char code[8];
  // The mask keeps the code to two digits even if the header is a negative value; with the prefix
  // and the final zero it takes 5 of the 8 chars.
  std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned>(command.header()) & 0xFFu);
  std::cerr << (sent ? ">> " : "<< ") << client::CommandName(command.header()) << " (" << code
            << "), body " << command.body().size() << " bytes, frame " << frame.size()
            << " bytes" << layers << '\n';
  HexDump("body ", command.body());
  HexDump("frame", frame);
  std::cerr << std::flush;
}

std::size_t DisplayWidth(const std::string& utf8) {
  // wcwidth(3) judges by the C library's tables, in a UTF-8 locale of this call's own.
  const locale_t utf8Locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // uselocale affects this thread alone, and the former locale is put back at the end. If C.UTF-8
  // can't be had, the current locale is used.
  const locale_t previous =
      utf8Locale != static_cast<locale_t>(0) ? ::uselocale(utf8Locale) : static_cast<locale_t>(0);
  std::size_t width = 0;
  std::mbstate_t state{};
  for (std::size_t i = 0; i < utf8.size();) {
    wchar_t character = 0;
    const std::size_t length = std::mbrtowc(&character, utf8.data() + i, utf8.size() - i, &state);
    if (length == static_cast<std::size_t>(-1) || length == static_cast<std::size_t>(-2)) {
      // A byte that starts no character takes one column, as a terminal shows it.
      state = std::mbstate_t{};
      ++width;
      ++i;
      continue;
    }
    // wcwidth gives -1 for a character it can't print, such as a control character; it is counted
    // as one column.
    const int columns = ::wcwidth(character);
    width += columns < 0 ? 1 : static_cast<std::size_t>(columns);
    // mbrtowc returns 0 for a zero byte; without the step of 1 the loop would never end.
    i += length == 0 ? 1 : length;
  }
  if (utf8Locale != static_cast<locale_t>(0)) {
    ::uselocale(previous);
    ::freelocale(utf8Locale);
  }
  return width;
}

// Text that is already too wide is returned whole, never cut.
std::string Pad(const std::string& text, std::size_t width) {
  const std::size_t used = DisplayWidth(text);
  return text + std::string(used < width ? width - used : 0, ' ');
}

namespace {
// Drops any fraction; to_string on the double would print six decimals.
std::string RateText(double rate) { return std::to_string(static_cast<long long>(rate)); }
}  // namespace

// 1000 ms gives 1, 1001 ms gives 2.
std::string Seconds(milliseconds wait) { return std::to_string((wait.count() + 999) / 1000); }

// Begins with a verb because the caller puts the subject in front, as in "a message of 900 bytes
// would wait".
std::string TooLong(milliseconds wait, double rate) {
  return "would wait " + Seconds(wait) + " s to stay within --rate " + RateText(rate) +
         " bytes/s (the server's receive_limit_1: over it the server drops what it receives, over "
         "receive_limit_2 it closes the connection); shorten it, or raise --rate if the server's "
         "limits are higher";
}

// One decimal: 1234 microseconds give "1.2".
std::string Milliseconds(std::chrono::microseconds duration) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(1) << static_cast<double>(duration.count()) / 1000.0;
  return out.str();
}

void ShowDatagram(const client::Datagram& datagram) {
  std::cerr << "<< UDP from " << datagram.from << ": \"" << client::EscapeBytes(datagram.bytes)
            << "\"\n" << std::flush;
}

}  // namespace vlm::cli
