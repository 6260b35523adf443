/*
 * Parses JSON texts and files on disk and compares the whole resulting Config with an expected
 * record, so that a setting changed by accident shows as well as a wrong one. A table row pairs a
 * text with a Settings value, built from kDefaults by chained copies that each change a little. Of
 * reads a Config through its getters into the same type, and one == compares the two. The tables
 * all run through the single ConfigParse test, while ConfigLoad repeats the comparison for real
 * files. The constants are initialised from top to bottom, so the stage text must precede
 * kDefaults, and kDefaults must precede the tables that copy it.
 */
#include "config/config.hpp"

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vlm::config {

namespace {

// "stage:" followed by ハルカゼ町 in Shift-JIS (as printed by iconv -t CP932).
const std::string kShiftJisStage("stage:\x83\x6E\x83\x8B\x83\x4A\x83\x5B\x92\xAC", 16);

// Every member of a Config, so that each case states the whole expected result and a value
// leaking into the wrong member, or a default lost next to a good value, shows up.
struct Settings {
  // The defaults are written out here instead of being taken from a Config, so a changed default
  // in the program fails BuiltInValues until it is changed here too.
  std::uint16_t port = 39390;
  std::string serverName = "VLM Server";
  std::string stage = kShiftJisStage;
  std::int32_t capacity = 20;
  std::int32_t receiveLimit1 = 60;
  std::int32_t receiveLimit2 = 100;
  std::int32_t loginTimeoutSeconds = 60;
  std::int32_t tcpKeepaliveSeconds = 120;
  std::int32_t maxConnectionsPerAddress = 0;
  std::int32_t statusAnswersPerSecond = 20;
  std::int32_t statusAnswerBurst = 40;
  std::int32_t outputLimitHardBytes = 1048576;
  std::int32_t outputLimitSoftBytes = 262144;
  std::int32_t outputLimitSoftSeconds = 10;
  // Empty by default, which is also the result of a pattern list that cannot be used. That is why
  // such cases can expect plain kDefaults.
  std::vector<std::string> patterns;
  // Empty means the endpoint is off. A refused address ends up the same, so the settings alone
  // cannot tell the two apart.
  std::string metricsAddress;
  // Unlike the metrics address, this default is not empty, so an empty text in the file can be
  // told from a missing key.
  std::string logDirectory = "log";
  std::string bindAddress = "0.0.0.0";
  std::string pidFile;

  // Copies with one member changed, to write the expected results of the table compactly.
  Settings Port(std::uint16_t v) const { return With(&Settings::port, v); }
  Settings ServerName(std::string v) const { return With(&Settings::serverName, std::move(v)); }
  Settings Stage(std::string v) const { return With(&Settings::stage, std::move(v)); }
  Settings Capacity(std::int32_t v) const { return With(&Settings::capacity, v); }
  // Sets both limits, so a case that changes only one has to repeat the default of the other:
  // Limits(60, 9) is a first limit that was refused and a second that was read.
  Settings Limits(std::int32_t a, std::int32_t b) const {
    return With(&Settings::receiveLimit1, a).With(&Settings::receiveLimit2, b);
  }
  Settings LoginTimeout(std::int32_t v) const { return With(&Settings::loginTimeoutSeconds, v); }
  Settings TcpKeepalive(std::int32_t v) const { return With(&Settings::tcpKeepaliveSeconds, v); }
  Settings MaxPerAddress(std::int32_t v) const {
    return With(&Settings::maxConnectionsPerAddress, v);
  }
  // Both numbers are always given here too: StatusRate(0, 40) is a rate of 0 with the burst left
  // at its default.
  Settings StatusRate(std::int32_t perSecond, std::int32_t burst) const {
    return With(&Settings::statusAnswersPerSecond, perSecond)
        .With(&Settings::statusAnswerBurst, burst);
  }
  // Three numbers of the same type, so the compiler cannot catch a wrong order: hard bytes, soft
  // bytes, then seconds.
  Settings OutputLimits(std::int32_t hard, std::int32_t soft, std::int32_t seconds) const {
    return With(&Settings::outputLimitHardBytes, hard)
        .With(&Settings::outputLimitSoftBytes, soft)
        .With(&Settings::outputLimitSoftSeconds, seconds);
  }
  Settings Patterns(std::vector<std::string> v) const {
    return With(&Settings::patterns, std::move(v));
  }
  Settings MetricsAddress(std::string v) const {
    return With(&Settings::metricsAddress, std::move(v));
  }
  Settings LogDirectory(std::string v) const { return With(&Settings::logDirectory, std::move(v)); }
  Settings BindAddress(std::string v) const { return With(&Settings::bindAddress, std::move(v)); }
  Settings PidFile(std::string v) const { return With(&Settings::pidFile, std::move(v)); }
  // Does the work for the named helpers above. T is deduced from the member and from the value and
  // must come out the same, which is why Port takes a std::uint16_t: a plain int given straight to
  // With for that member would not compile.
  template <typename T>
  Settings With(T Settings::*member, T value) const {
    // Changes a copy, so kDefaults stays as it is for the next case and the calls can be chained.
    Settings s = *this;
    s.*member = std::move(value);
    return s;
  }

  // Written out by hand, so a new member has to be added here as well as in PrintTo and Of. If it
  // is left out here, a difference in it passes unnoticed.
  bool operator==(const Settings& o) const {
    return port == o.port && serverName == o.serverName && stage == o.stage &&
           capacity == o.capacity && receiveLimit1 == o.receiveLimit1 &&
           receiveLimit2 == o.receiveLimit2 && loginTimeoutSeconds == o.loginTimeoutSeconds &&
           tcpKeepaliveSeconds == o.tcpKeepaliveSeconds &&
           maxConnectionsPerAddress == o.maxConnectionsPerAddress &&
           statusAnswersPerSecond == o.statusAnswersPerSecond &&
           statusAnswerBurst == o.statusAnswerBurst &&
           outputLimitHardBytes == o.outputLimitHardBytes &&
           outputLimitSoftBytes == o.outputLimitSoftBytes &&
           outputLimitSoftSeconds == o.outputLimitSoftSeconds && patterns == o.patterns &&
           metricsAddress == o.metricsAddress && logDirectory == o.logDirectory &&
           bindAddress == o.bindAddress && pidFile == o.pidFile;
  }
};

// Makes any byte string readable in a failure message, whatever the terminal's encoding. The
// default stage comes out as "stage:\x83n\x83\x8B\x83J\x83[\x92\xAC": second bytes of a Shift-JIS
// pair that are printable ASCII, such as 0x6E, appear as that character.
std::string Printable(const std::string& bytes) {
  std::ostringstream out;
  out << '"';
  // Unsigned matters: with a signed char, 0x83 would be negative and the shift below would index
  // before the start of kHex.
  for (unsigned char c : bytes) {
    // The quote and the backslash are escaped too, as \x22 and \x5C, so a quote inside a value
    // cannot look like its end, nor a real backslash like an escape.
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      out << c;
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      // The high four bits give the first digit and the low four the second: 0x83 gives 8, then 3.
      out << "\\x" << kHex[c >> 4] << kHex[c & 0xF];
    }
  }
  out << '"';
  return out.str();
}

// Used by GoogleTest when EXPECT_EQ on two Settings fails. Expected and actual value are printed
// in full, in the same order, so the member that differs can be found by eye.
void PrintTo(const Settings& s, std::ostream* os) {
  *os << "{port " << s.port << ", name " << Printable(s.serverName) << ", stage "
      << Printable(s.stage) << ", capacity " << s.capacity << ", limits " << s.receiveLimit1
      << "/" << s.receiveLimit2 << ", login timeout " << s.loginTimeoutSeconds << ", keepalive "
      << s.tcpKeepaliveSeconds << ", per address " << s.maxConnectionsPerAddress
      << ", status answers " << s.statusAnswersPerSecond << "/s burst "
      << s.statusAnswerBurst << ", output limits " << s.outputLimitHardBytes << "/"
      << s.outputLimitSoftBytes << " for " << s.outputLimitSoftSeconds << " s, patterns [";
  // Each pattern is quoted by Printable, so an empty pattern shows as "" and is not mistaken for
  // an empty list.
  for (const std::string& p : s.patterns) {
    *os << Printable(p) << " ";
  }
  *os << "], metrics " << Printable(s.metricsAddress) << ", log directory "
      << Printable(s.logDirectory) << ", bind " << Printable(s.bindAddress) << ", pid file "
      << Printable(s.pidFile) << "}";
}

// The record starts out with the defaults, so a getter forgotten here would look like a setting
// that was never read. Cases that change that setting would then fail, but cases that expect its
// default would pass without having checked it.
Settings Of(const Config& c) {
  Settings s;
  s.port = c.Port();
  s.serverName = c.ServerName();
  s.stage = c.Stage();
  s.capacity = c.Capacity();
  s.receiveLimit1 = c.ReceiveLimit1();
  s.receiveLimit2 = c.ReceiveLimit2();
  s.loginTimeoutSeconds = c.LoginTimeoutSeconds();
  s.tcpKeepaliveSeconds = c.TcpKeepaliveSeconds();
  s.maxConnectionsPerAddress = c.MaxConnectionsPerAddress();
  s.statusAnswersPerSecond = c.StatusAnswersPerSecond();
  s.statusAnswerBurst = c.StatusAnswerBurst();
  s.outputLimitHardBytes = c.OutputLimitHardBytes();
  s.outputLimitSoftBytes = c.OutputLimitSoftBytes();
  s.outputLimitSoftSeconds = c.OutputLimitSoftSeconds();
  s.patterns = c.BlockingAddressPatterns();
  s.metricsAddress = c.MetricsAddress();
  s.logDirectory = c.LogDirectory();
  s.bindAddress = c.BindAddress();
  s.pidFile = c.PidFile();
  return s;
}

// The start of every expected value. It copies kShiftJisStage while it is initialised, so it must
// stay below that constant in this file.
const Settings kDefaults;

// A Config made without any file must already hold the defaults.
TEST(ConfigDefaults, BuiltInValues) {
  const Config config;
  EXPECT_EQ(Of(config), kDefaults);
  // Six bytes of "stage:" and five two-byte characters make 16. The literal number also guards the
  // test's own constant, which the comparison below could not do.
  EXPECT_EQ(config.Stage().size(), 16u);
  EXPECT_EQ(config.Stage(), kShiftJisStage);
}

// The expected value covers all settings, not just those named in the text, so every case also
// checks that the rest kept their defaults.
struct ParseCase {
  const char* name;
  std::string json;
  Settings expected;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own. Several tables are attached to it below, each under its own prefix,
// and the prefix and case name together identify a failing test.
class ConfigParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ConfigParse, Settings) {
  std::istringstream json(GetParam().json);
  // The text is added to the message because the parsed settings alone do not show what was read.
  EXPECT_EQ(Of(Config::Parse(json)), GetParam().expected) << "json: " << GetParam().json;
}

// A syntax error anywhere discards the whole text, even the good members before it, while unknown
// keys are passed over. The zero-byte case gives its length, 16, because a string built from the
// bare literal would stop at the zero. The nesting limit counts the outer object: with 63 arrays
// inside it the depth is 64 and the port is read, with 64 arrays it is 65 and everything takes its
// default.
const ParseCase kWholeFiles[] = {
    {"EmptyObject", "{}", kDefaults},
    {"EveryKey",
     R"({"port": 40001, "server_name": "Night Server", "stage": "stage:harbour",
         "capacity": 8, "receive_limit_1": 70, "receive_limit_2": 140,
         "blocking_address_patterns": ["10.0.*.*", "192.168.1.?"]})",
     kDefaults.Port(40001)
         .ServerName("Night Server")
         .Stage("stage:harbour")
         .Capacity(8)
         .Limits(70, 140)
         .Patterns({"10.0.*.*", "192.168.1.?"})},
    {"UnknownAndNestedKeysIgnored",
     R"({"network": {"port": 1234}, "Port": 1235, "capacity": 3, "extra": [1, 2]})",
     kDefaults.Capacity(3)},
    {"TruncatedAfterGoodMembers", R"({"port": 40000, "server_name": "Night", "capacity": 5)",
     kDefaults},
    {"TruncatedAfterComma", R"({"port": 40000, "server_name": "Night",)", kDefaults},
    {"TruncatedInsideString", R"({"port": 40000, "stage": "stage:ha)", kDefaults},
    {"EmptyText", "", kDefaults},
    {"NotJson", "port = 40000\n", kDefaults},
    {"GarbageAfterObject", R"({"port": 40000} port)", kDefaults},
    {"MissingCommaBetweenMembers", R"({"port": 40000 "capacity": 5})", kDefaults},
    {"RawControlCharacterInString", "{\"port\": 40000, \"stage\": \"a\tb\"}", kDefaults},
    {"TopLevelArray", R"([{"port": 40000}])", kDefaults},
    {"TopLevelNumber", "40000", kDefaults},
    {"ZeroByteAfterObject", std::string("{\"port\": 40000}\0", 16), kDefaults},
    {"NestedDeepInUnknownKey",
     "{\"port\": 40000, \"extra\": " + std::string(63, '[') + std::string(63, ']') + "}",
     kDefaults.Port(40000)},
    {"NestedTooDeep",
     "{\"port\": 40000, \"extra\": " + std::string(64, '[') + std::string(64, ']') + "}",
     kDefaults},
    {"NestedFarTooDeep", "{\"port\": 40000, \"extra\": " + std::string(200000, '['),
     kDefaults},
};
INSTANTIATE_TEST_SUITE_P(WholeFile, ConfigParse, ::testing::ValuesIn(kWholeFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// A string counts as a number if only digits are left once the blanks around them are dropped, so
// " 40000 " is read and "400 00" is not. What matters is the spelling, not the value: 4e4 equals
// 40000 and is still refused. Values out of range give the default 39390 and are neither clamped
// nor wrapped; in 16 bits 65536 would have become 0 and -1 would have become 65535.
const ParseCase kPorts[] = {
    {"Number", R"({"port": 40000})", kDefaults.Port(40000)},
    {"DigitsInString", R"({"port": "40000"})", kDefaults.Port(40000)},
    {"BlanksAroundDigits", R"({"port": " 40000 "})", kDefaults.Port(40000)},
    {"TabAndNewlineAroundDigits", R"({"port": "\t40000\n"})", kDefaults.Port(40000)},
    {"Zero", R"({"port": 0})", kDefaults.Port(0)},
    {"Largest", R"({"port": 65535})", kDefaults.Port(65535)},
    {"OneTooLarge", R"({"port": 65536})", kDefaults},
    {"FarOutOfRange", R"({"port": 70000})", kDefaults},
    {"Huge", R"({"port": 123456789012345678901234567890})", kDefaults},
    {"Negative", R"({"port": -1})", kDefaults},
    {"NegativeInString", R"({"port": "-40000"})", kDefaults},
    {"Letters", R"({"port": "abc"})", kDefaults},
    {"DigitsThenLetters", R"({"port": "40000x"})", kDefaults},
    {"TwoNumbers", R"({"port": "400 00"})", kDefaults},
    {"Fraction", R"({"port": 40000.5})", kDefaults},
    {"Exponent", R"({"port": 4e4})", kDefaults},
    {"HexText", R"({"port": "0x9C40"})", kDefaults},
    {"EmptyString", R"({"port": ""})", kDefaults},
    {"OnlyBlanks", R"({"port": "   "})", kDefaults},
    {"True", R"({"port": true})", kDefaults},
    {"Null", R"({"port": null})", kDefaults},
    {"Object", R"({"port": {"value": 40000}})", kDefaults},
    {"Array", R"({"port": [40000]})", kDefaults},
};
INSTANTIATE_TEST_SUITE_P(Port, ConfigParse, ::testing::ValuesIn(kPorts),
                         [](const auto& info) { return std::string(info.param.name); });

// These settings take any 32-bit signed value, with 0 and negative numbers kept as read. 5.0 is
// refused although it is whole, because of the decimal point. A refused value costs only its own
// key: in the last case the port and the capacity fall back while 61 is kept. The smallest value
// is spelled -2147483647 - 1 because 2147483648 does not fit an int. 4294967296 would wrap to 0 in
// 32 bits, so that case would expose a missing range check.
const ParseCase kSignedNumbers[] = {
    {"CapacityNumber", R"({"capacity": 7})", kDefaults.Capacity(7)},
    {"CapacityBlanksInString", R"({"capacity": " 7 "})", kDefaults.Capacity(7)},
    {"CapacityFraction", R"({"capacity": 5.5})", kDefaults},
    {"CapacityWholeFraction", R"({"capacity": 5.0})", kDefaults},
    {"CapacityZeroTakenAsRead", R"({"capacity": 0})", kDefaults.Capacity(0)},
    {"CapacityNegativeTakenAsRead", R"({"capacity": -3})", kDefaults.Capacity(-3)},
    {"CapacityLargest", R"({"capacity": 2147483647})", kDefaults.Capacity(2147483647)},
    {"CapacitySmallest", R"({"capacity": -2147483648})", kDefaults.Capacity(-2147483647 - 1)},
    {"CapacityAboveRange", R"({"capacity": 2147483648})", kDefaults},
    {"CapacityBelowRange", R"({"capacity": -2147483649})", kDefaults},
    {"CapacityLetters", R"({"capacity": "many"})", kDefaults},
    {"CapacityFalse", R"({"capacity": false})", kDefaults},
    {"LimitsBoth", R"({"receive_limit_1": 5, "receive_limit_2": 9})", kDefaults.Limits(5, 9)},
    {"LimitsNegative", R"({"receive_limit_1": -5, "receive_limit_2": "-9"})",
     kDefaults.Limits(-5, -9)},
    {"FirstLimitBadSecondGood", R"({"receive_limit_1": "x", "receive_limit_2": 9})",
     kDefaults.Limits(60, 9)},
    {"FirstLimitGoodSecondBad", R"({"receive_limit_1": 5, "receive_limit_2": 1e2})",
     kDefaults.Limits(5, 100)},
    {"LoginTimeout", R"({"login_timeout_seconds": 5})", kDefaults.LoginTimeout(5)},
    {"LoginTimeoutOff", R"({"login_timeout_seconds": "0"})", kDefaults.LoginTimeout(0)},
    {"LoginTimeoutFraction", R"({"login_timeout_seconds": 1.5})", kDefaults},
    {"LoginTimeoutAboveRange", R"({"login_timeout_seconds": 2147483648})", kDefaults},
    {"TcpKeepalive", R"({"tcp_keepalive_seconds": 30})", kDefaults.TcpKeepalive(30)},
    {"TcpKeepaliveOff", R"({"tcp_keepalive_seconds": 0})", kDefaults.TcpKeepalive(0)},
    {"TcpKeepaliveFraction", R"({"tcp_keepalive_seconds": 0.5})", kDefaults},
    {"MaxPerAddress", R"({"max_connections_per_address": 4})", kDefaults.MaxPerAddress(4)},
    {"MaxPerAddressBad", R"({"max_connections_per_address": "four"})", kDefaults},
    {"StatusRate", R"({"status_answers_per_second": 5, "status_answer_burst": "10"})",
     kDefaults.StatusRate(5, 10)},
    {"StatusRateOff", R"({"status_answers_per_second": 0})", kDefaults.StatusRate(0, 40)},
    {"StatusBurstBad", R"({"status_answer_burst": true})", kDefaults},
    {"OutputLimits",
     R"({"output_limit_hard_bytes": 4194304, "output_limit_soft_bytes": "0",
         "output_limit_soft_seconds": -1})",
     kDefaults.OutputLimits(4194304, 0, -1)},
    {"OutputLimitHardTooLarge", R"({"output_limit_hard_bytes": 4294967296})", kDefaults},
    {"BadNumberLeavesOthers", R"({"port": 70000, "capacity": 5.5, "receive_limit_1": 61})",
     kDefaults.Limits(61, 100)},
};
INSTANTIATE_TEST_SUITE_P(SignedNumber, ConfigParse, ::testing::ValuesIn(kSignedNumbers),
                         [](const auto& info) { return std::string(info.param.name); });

// Numbers and literals given for a text are used as the file spells them, so -1.50 keeps its last
// zero and null becomes the four letters. An object or array gives the empty text, not the
// default. Bytes from 0x80 up pass through unchanged and need not be valid UTF-8, which the
// Shift-JIS stage depends on. The length limit counts bytes: 4096 are kept, and 4097 give the
// default, not a shortened text.
const ParseCase kTexts[] = {
    {"StageEmptyString", R"({"stage": ""})", kDefaults.Stage("")},
    {"StageNumber", R"({"stage": 12})", kDefaults.Stage("12")},
    {"StageNegativeFraction", R"({"stage": -1.50})", kDefaults.Stage("-1.50")},
    {"StageObject", R"({"stage": {"name": "x"}})", kDefaults.Stage("")},
    {"StageArray", R"({"stage": ["x"]})", kDefaults.Stage("")},
    {"StageNull", R"({"stage": null})", kDefaults.Stage("null")},
    {"StageTrue", R"({"stage": true})", kDefaults.Stage("true")},
    {"StageEscapes", R"({"stage": "a\"b\\c\/d\ne"})", kDefaults.Stage("a\"b\\c/d\ne")},
    {"StageShiftJisBytesKept",
     "{\"port\": 40000, \"stage\": \"stage:\x83\x6E\x83\x8B\x83\x4A\x83\x5B\x92\xAC\"}",
     kDefaults.Port(40000).Stage(kShiftJisStage)},
    {"StageLoneHighBytesKept", "{\"stage\": \"\xFF\xFE\x80\"}", kDefaults.Stage("\xFF\xFE\x80")},
    {"ServerNameUtf8Kept", "{\"server_name\": \"\xE5\xA4\x9C VLM\"}",
     kDefaults.ServerName("\xE5\xA4\x9C VLM")},
    {"ServerNameEmpty", R"({"server_name": ""})", kDefaults.ServerName("")},
    // Longer than any answer may carry: refused for the default.
    {"StageLongerThan4096Bytes", "{\"stage\": \"" + std::string(4097, 's') + "\"}", kDefaults},
    {"StageOf4096Bytes", "{\"stage\": \"" + std::string(4096, 's') + "\"}",
     kDefaults.Stage(std::string(4096, 's'))},
    {"ServerNameLongerThan4096Bytes",
     "{\"port\": 40000, \"server_name\": \"" + std::string(100000, 'n') + "\"}",
     kDefaults.Port(40000)},
    {"ServerNameArray", R"({"server_name": []})", kDefaults.ServerName("")},
    {"MetricsAddress", R"({"metrics_address": "127.0.0.1:9390"})",
     kDefaults.MetricsAddress("127.0.0.1:9390")},
    {"MetricsAddressEmptyIsOff", R"({"port": 40000, "metrics_address": ""})",
     kDefaults.Port(40000)},
    {"LogDirectory", R"({"log_directory": "/var/log/vlm"})", kDefaults.LogDirectory("/var/log/vlm")},
    // Console-only logging: present and empty, not the default.
    {"LogDirectoryEmptyIsNoFile", R"({"log_directory": ""})", kDefaults.LogDirectory("")},
    {"LogDirectoryArrayIsNoFile", R"({"log_directory": ["x"]})", kDefaults.LogDirectory("")},
    {"PidFile", R"({"pid_file": "/run/vlm-server.pid"})", kDefaults.PidFile("/run/vlm-server.pid")},
};
INSTANTIATE_TEST_SUITE_P(Text, ConfigParse, ::testing::ValuesIn(kTexts),
                         [](const auto& info) { return std::string(info.param.name); });

// Only where the endpoint can listen; anything else turns it off rather than ending the start.
const ParseCase kMetricsAddresses[] = {
    {"BarePort", R"({"metrics_address": "9390"})", kDefaults.MetricsAddress("9390")},
    {"PortAsNumber", R"({"metrics_address": 9390})", kDefaults.MetricsAddress("9390")},
    {"AnyAddress", R"({"metrics_address": "0.0.0.0:0"})", kDefaults.MetricsAddress("0.0.0.0:0")},
    {"HighestPort", R"({"metrics_address": "10.1.2.3:65535"})",
     kDefaults.MetricsAddress("10.1.2.3:65535")},
    {"Nonsense", R"({"port": 40000, "metrics_address": "nonsense"})", kDefaults.Port(40000)},
    {"HostName", R"({"metrics_address": "localhost:9390"})", kDefaults},
    {"PortTooHigh", R"({"metrics_address": "127.0.0.1:65536"})", kDefaults},
    {"NoPort", R"({"metrics_address": "127.0.0.1:"})", kDefaults},
    {"NoHost", R"({"metrics_address": ":9390"})", kDefaults},
    {"Ipv6", R"({"metrics_address": "[::1]:9390"})", kDefaults},
    {"SignedPort", R"({"metrics_address": "+9390"})", kDefaults},
    {"ShortAddress", R"({"metrics_address": "127.1:9390"})", kDefaults},
    {"Object", R"({"metrics_address": {"port": 9390}})", kDefaults},
};
// Refused addresses expect kDefaults because the default is the empty text. That they were refused
// with a message, and not simply taken as off, is checked by the warnings in
// config_report_test.cpp.
INSTANTIATE_TEST_SUITE_P(MetricsAddress, ConfigParse, ::testing::ValuesIn(kMetricsAddresses),
                         [](const auto& info) { return std::string(info.param.name); });

// Numeric addresses of either family as written; anything else keeps every IPv4 address.
const ParseCase kBindAddresses[] = {
    {"BothFamilies", R"({"bind_address": "::"})", kDefaults.BindAddress("::")},
    {"Ipv6Loopback", R"({"bind_address": "::1"})", kDefaults.BindAddress("::1")},
    {"Ipv6Full", R"({"bind_address": "2001:db8::7:1"})", kDefaults.BindAddress("2001:db8::7:1")},
    {"Ipv4", R"({"bind_address": "127.0.0.1"})", kDefaults.BindAddress("127.0.0.1")},
    {"Name", R"({"port": 40000, "bind_address": "localhost"})", kDefaults.Port(40000)},
    {"Empty", R"({"bind_address": ""})", kDefaults},
    {"Bracketed", R"({"bind_address": "[::1]"})", kDefaults},
    {"WithPort", R"({"bind_address": "127.0.0.1:39390"})", kDefaults},
    {"WithZone", R"({"bind_address": "fe80::1%eth0"})", kDefaults},
    {"ShortIpv4", R"({"bind_address": "127.1"})", kDefaults},
    {"Array", R"({"bind_address": ["::"]})", kDefaults},
};
INSTANTIATE_TEST_SUITE_P(BindAddress, ConfigParse, ::testing::ValuesIn(kBindAddresses),
                         [](const auto& info) { return std::string(info.param.name); });

// The first occurrence decides even when its value is unusable: with "x" and then 40001 the port
// is 39390, not 40001. An empty first text counts as a value too, and two pattern lists are not
// merged.
const ParseCase kDuplicates[] = {
    {"PortTwice", R"({"port": 40000, "port": 40001})", kDefaults.Port(40000)},
    {"PortTwiceFirstBad", R"({"port": "x", "port": 40001})", kDefaults},
    {"StageTwice", R"({"stage": "", "stage": "second"})", kDefaults.Stage("")},
    {"CapacityTwiceApart", R"({"capacity": 3, "port": 40000, "capacity": 4})",
     kDefaults.Port(40000).Capacity(3)},
    {"PatternsTwice",
     R"({"blocking_address_patterns": ["a"], "blocking_address_patterns": ["b", "c"]})",
     kDefaults.Patterns({"a"})},
};
INSTANTIATE_TEST_SUITE_P(DuplicateKey, ConfigParse, ::testing::ValuesIn(kDuplicates),
                         [](const auto& info) { return std::string(info.param.name); });

// An element that is itself an array or object becomes an empty pattern and is not dropped, so the
// others keep their positions: "10.*", a nested array and "*.5" give three entries. An object is
// read as the list of its values in file order. Repeated names in it all count, unlike repeated
// keys at the top level. A value that is neither array nor object gives no pattern at all, so a
// bare "10.*" is not taken as a list of one.
const ParseCase kPatternLists[] = {
    {"ArrayOfStrings", R"({"blocking_address_patterns": ["10.*", "*.5", "127.0.0.1"]})",
     kDefaults.Patterns({"10.*", "*.5", "127.0.0.1"})},
    {"StringArrayString", R"({"blocking_address_patterns": ["10.*", ["x", "y"], "*.5"]})",
     kDefaults.Patterns({"10.*", "", "*.5"})},
    {"ElementObject", R"({"blocking_address_patterns": [{"a": "10.*"}, "*.5"]})",
     kDefaults.Patterns({"", "*.5"})},
    {"ElementScalars", R"({"blocking_address_patterns": [1, true, null, ""]})",
     kDefaults.Patterns({"1", "true", "null", ""})},
    {"ObjectValuesInOrder", R"({"blocking_address_patterns": {"z": "10.*", "a": "*.5"}})",
     kDefaults.Patterns({"10.*", "*.5"})},
    {"ObjectRepeatedNames", R"({"blocking_address_patterns": {"p": "10.*", "p": "*.5"}})",
     kDefaults.Patterns({"10.*", "*.5"})},
    {"ObjectNestedValue", R"({"blocking_address_patterns": {"p": ["10.*"], "q": "*.5"}})",
     kDefaults.Patterns({"", "*.5"})},
    {"EmptyArray", R"({"blocking_address_patterns": []})", kDefaults},
    {"EmptyObject", R"({"blocking_address_patterns": {}})", kDefaults},
    {"PlainString", R"({"blocking_address_patterns": "10.*"})", kDefaults},
    {"Number", R"({"blocking_address_patterns": 10})", kDefaults},
    {"Null", R"({"blocking_address_patterns": null})", kDefaults},
    {"Absent", R"({"port": 40000})", kDefaults.Port(40000)},
    {"RepeatedEntriesKept", R"({"blocking_address_patterns": ["10.*", "10.*"]})",
     kDefaults.Patterns({"10.*", "10.*"})},
};
INSTANTIATE_TEST_SUITE_P(Patterns, ConfigParse, ::testing::ValuesIn(kPatternLists),
                         [](const auto& info) { return std::string(info.param.name); });

// Load reads a real file; each test gets its own directory.
class ConfigLoad : public ::testing::Test {
 protected:
  // Returns the path of the new file, which the tests hand straight to Load.
  std::string Write(const std::string& name, const std::string& content) {
    return dir_.Write(name, content);
  }

  const test_support::TempDir dir_;
};

// Mixes numbers given as strings, raw Shift-JIS bytes and a newline at the end, so it shows that
// the bytes reach the parser unchanged from disk and that the rules tested on streams hold for
// files too.
TEST_F(ConfigLoad, ReadsTheNamedFile) {
  const std::string path = Write(
      "config.json",
      "{\"port\": \"40002\", \"stage\": \"stage:\x83\x6E\x83\x8B\x83\x4A\x83\x5B\x92\xAC\","
      " \"capacity\": \" 7 \", \"blocking_address_patterns\": [\"10.*\"]}\n");
  EXPECT_EQ(Of(Config::Load(path)),
            kDefaults.Port(40002).Stage(kShiftJisStage).Capacity(7).Patterns({"10.*"}));
}

// Load must return normally for each of these; an exception would end the test. The truncated file
// holds a good port and capacity, so a loader that kept what it had read so far would be caught.
TEST_F(ConfigLoad, UnusableFilesGiveDefaults) {
  const std::string truncated = Write("truncated.json", "{\"port\": 40000, \"capacity\": 5");
  const std::string empty = Write("empty.json", "");
  // Deep enough to overflow the stack of a reader that recursed once per level.
  const std::string deep = Write("deep.json", "{\"port\": 40000, \"x\": " + std::string(200000, '['));
  // A path that exists but is no file, in contrast to missing.json below, for which nothing is
  // created.
  std::filesystem::create_directory(dir_.File("directory.json"));

  for (const std::string& path :
       {truncated, empty, deep, dir_.File("directory.json"), dir_.File("missing.json")}) {
    // All five share this one line, so the path in the message is what tells which of them failed.
    EXPECT_EQ(Of(Config::Load(path)), kDefaults) << path;
  }
}

}  // namespace

}  // namespace vlm::config
