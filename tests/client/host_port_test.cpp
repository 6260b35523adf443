// HOST[:PORT] as the tools read it, IPv6 addresses bare and in brackets among them.
#include "client/host_port.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace vlm::client {

namespace {

struct AddressCase {
  const char* name;
  const char* text;
  const char* host;  // nullptr: the text is refused
  std::uint16_t port;
  const char* formatted;  // how FormatHostPort writes the result
};

const AddressCase kAddresses[] = {
    {"Name", "localhost", "localhost", 39390, "localhost:39390"},
    {"NameWithPort", "localhost:4000", "localhost", 4000, "localhost:4000"},
    {"Ipv4WithPort", "127.0.0.1:65535", "127.0.0.1", 65535, "127.0.0.1:65535"},
    {"Ipv6Loopback", "::1", "::1", 39390, "[::1]:39390"},
    {"Ipv6Bracketed", "[::1]", "::1", 39390, "[::1]:39390"},
    {"Ipv6BracketedWithPort", "[::1]:39391", "::1", 39391, "[::1]:39391"},
    {"Ipv6Full", "2001:db8::7:1", "2001:db8::7:1", 39390, "[2001:db8::7:1]:39390"},
    {"Ipv6MappedIpv4", "[::ffff:127.0.0.1]:5", "::ffff:127.0.0.1", 5, "[::ffff:127.0.0.1]:5"},
    {"NoHost", ":39390", nullptr, 0, ""},
    {"PortZero", "localhost:0", nullptr, 0, ""},
    {"PortTooLarge", "localhost:65536", nullptr, 0, ""},
    {"PortNotANumber", "localhost:http", nullptr, 0, ""},
    {"EmptyPort", "localhost:", nullptr, 0, ""},
    // Without brackets the last group cannot be told from a port.
    {"Ipv6PortWithoutBrackets", "::1:39390", nullptr, 0, ""},
    {"ColonsButNoAddress", "a:b:c", nullptr, 0, ""},
    {"UnclosedBracket", "[::1:39390", nullptr, 0, ""},
    {"BracketedName", "[localhost]:1", nullptr, 0, ""},
    {"EmptyBrackets", "[]:1", nullptr, 0, ""},
    {"TextAfterBracket", "[::1]39390", nullptr, 0, ""},
    {"BracketedEmptyPort", "[::1]:", nullptr, 0, ""},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class Addresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Addresses, ParseToHostAndPortOrAreRefused) {
  const AddressCase& c = GetParam();
  if (!c.host) {
    EXPECT_THROW(client::ParseHostPort(c.text), std::invalid_argument) << c.text;
    return;
  }
  const client::HostPort parsed = client::ParseHostPort(c.text);
  EXPECT_EQ(parsed.host, c.host);
  EXPECT_EQ(parsed.port, c.port);
  const std::string formatted = client::FormatHostPort(parsed.host, parsed.port);
  EXPECT_EQ(formatted, c.formatted);
  // What the tools print can be given back to them.
  EXPECT_EQ(client::ParseHostPort(formatted).host, c.host);
}

INSTANTIATE_TEST_SUITE_P(Cases, Addresses, ::testing::ValuesIn(kAddresses),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace vlm::client
