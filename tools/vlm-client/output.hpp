#pragma once
// What vlm-client prints: lines on standard output, notes and frame dumps on standard error,
// and the texts that several subcommands share.
#include <chrono>
#include <cstddef>
#include <string>

#include "client/connection.hpp"
#include "client/udp_listener.hpp"
#include "protocol/command.hpp"

namespace vlm::cli {

bool Interrupted();

void Line(const std::string& text);
void Note(const std::string& text);

void HexDump(const std::string& label, const std::string& bytes);
// For --verbose: one frame sent or received, decoded and as bytes.
void ShowFrame(client::Direction direction, const protocol::Command& command,
               const std::string& frame);
// For --verbose: one datagram that reached the UDP listener.
void ShowDatagram(const client::Datagram& datagram);

// Terminal columns of UTF-8 text by wcwidth(3): East Asian wide characters take two, combining
// marks none.
std::size_t DisplayWidth(const std::string& utf8);
std::string Pad(const std::string& text, std::size_t width);

// Whole seconds, rounded up: a wait of 0.2 s is announced as 1 s, never as 0.
std::string Seconds(std::chrono::milliseconds wait);
// Why a message is refused rather than sent after a long wait.
std::string TooLong(std::chrono::milliseconds wait, double rate);
std::string Milliseconds(std::chrono::microseconds duration);

}  // namespace vlm::cli
