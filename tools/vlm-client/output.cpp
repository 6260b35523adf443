#include "tools/vlm-client/output.hpp"

#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "client/commands.hpp"
#include "client/interrupt_signal.hpp"
#include "client/text.hpp"
#include "protocol/frame_codec.hpp"

namespace vlm_client {

using std::chrono::milliseconds;

bool Interrupted() { return client::InterruptSignal::Received() != 0; }

void Line(const std::string& text) { std::cout << text << '\n' << std::flush; }
void Note(const std::string& text) { std::cerr << "vlm-client: " << text << '\n' << std::flush; }

namespace {

std::string Hex(const std::string& bytes, std::size_t from, std::size_t count) {
  std::ostringstream out;
  for (std::size_t i = from; i < from + count && i < bytes.size(); ++i) {
    if (i > from) out << ' ';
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
  for (std::size_t offset = 0; offset < bytes.size(); offset += 16) {
    std::cerr << "   " << label << ' ' << std::hex << std::setw(4) << std::setfill('0') << offset
              << std::dec << ": " << Hex(bytes, offset, 16) << '\n';
  }
}

void ShowFrame(client::Direction direction, const network::Command& command,
               const std::string& frame) {
  const bool sent = direction == client::Direction::kSent;
  std::string layers;
  if (!frame.empty() && static_cast<unsigned char>(frame[0]) == network::kEncryptedMarker) {
    layers = ", encrypted";
  } else if (!frame.empty() && static_cast<unsigned char>(frame[0]) == network::kCompressedMarker) {
    layers = ", compressed";
  }
  char code[8];
  std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned>(command.header()) & 0xFFu);
  std::cerr << (sent ? ">> " : "<< ") << client::CommandName(command.header()) << " (" << code
            << "), body " << command.body().size() << " bytes, frame " << frame.size()
            << " bytes" << layers << '\n';
  HexDump("body ", command.body());
  HexDump("frame", frame);
  std::cerr << std::flush;
}

std::size_t DisplayWidth(const std::string& utf8) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::uint32_t code = lead;
    std::size_t length = 1;
    if (lead >= 0xF0) { length = 4; code = lead & 0x07u; }
    else if (lead >= 0xE0) { length = 3; code = lead & 0x0Fu; }
    else if (lead >= 0xC0) { length = 2; code = lead & 0x1Fu; }
    for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
    }
    i += length;
    const bool wide = (code >= 0x1100 && code <= 0x115F) || (code >= 0x2E80 && code <= 0xA4CF) ||
                      (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF) ||
                      (code >= 0xFE30 && code <= 0xFE4F) || (code >= 0xFF00 && code <= 0xFF60) ||
                      (code >= 0xFFE0 && code <= 0xFFE6) || (code >= 0x20000 && code <= 0x3FFFD);
    width += wide ? 2 : 1;
  }
  return width;
}

std::string Pad(const std::string& text, std::size_t width) {
  const std::size_t used = DisplayWidth(text);
  return text + std::string(used < width ? width - used : 0, ' ');
}

namespace {
std::string RateText(double rate) { return std::to_string(static_cast<long long>(rate)); }
}  // namespace

std::string Seconds(milliseconds wait) { return std::to_string((wait.count() + 999) / 1000); }

std::string TooLong(milliseconds wait, double rate) {
  return "would wait " + Seconds(wait) + " s to stay within --rate " + RateText(rate) +
         " bytes/s (the server's receive_limit_1: over it the server drops what it receives, over "
         "receive_limit_2 it closes the connection); shorten it, or raise --rate if the server's "
         "limits are higher";
}

std::string Milliseconds(std::chrono::microseconds duration) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(1) << static_cast<double>(duration.count()) / 1000.0;
  return out.str();
}

void ShowDatagram(const client::Datagram& datagram) {
  std::cerr << "<< UDP from " << datagram.from << ": \"" << client::EscapeBytes(datagram.bytes)
            << "\"\n" << std::flush;
}

}  // namespace vlm_client
