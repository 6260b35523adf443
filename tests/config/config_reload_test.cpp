// What re-reading config.json while the server runs makes of the running settings: the live
// keys take the new file's values, the others keep theirs and are named as needing a restart.
#include "config/config.hpp"

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using vlm::config::Config;
using vlm::config::ConfigReload;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Config FromJson(const std::string& json) {
  std::istringstream in(json);
  return Config::Parse(in);
}

struct ReloadCase {
  const char* name;
  std::string running;
  std::string fresh;
  // The settings in effect after the reload, as a file that gives them.
  std::string effective;
  std::vector<std::string> applied;
  std::vector<std::string> needRestart;
};

void PrintTo(const ReloadCase& c, std::ostream* os) { *os << c.name; }

class ConfigReloaded : public ::testing::TestWithParam<ReloadCase> {};

TEST_P(ConfigReloaded, AppliesLiveKeysAndNamesTheRest) {
  const ReloadCase& c = GetParam();
  const ConfigReload reload = Config::Reloaded(FromJson(c.running), FromJson(c.fresh));
  EXPECT_EQ(reload.settings.SettingsText(), FromJson(c.effective).SettingsText());
  EXPECT_EQ(reload.applied, c.applied);
  EXPECT_EQ(reload.needRestart, c.needRestart);
}

const ReloadCase kReloads[] = {
    {"Unchanged", R"({"port": 40000, "capacity": 5})", R"({"capacity": 5, "port": 40000})",
     R"({"port": 40000, "capacity": 5})", {}, {}},
    {"EveryLiveKey",
     R"({"port": 40000})",
     R"({"port": 40000, "server_name": "B", "stage": "s", "capacity": 3, "receive_limit_1": 1,
         "receive_limit_2": 2, "login_timeout_seconds": 9, "blocking_address_patterns": ["10.*"]})",
     R"({"port": 40000, "server_name": "B", "stage": "s", "capacity": 3, "receive_limit_1": 1,
         "receive_limit_2": 2, "login_timeout_seconds": 9, "blocking_address_patterns": ["10.*"]})",
     {R"(server_name "B" (was "VLM Server"))",
      "stage \"s\" (was \"stage:\x83\x6E\x83\x8B\x83\x4A\x83\x5B\x92\xAC\")", "capacity 3 (was 20)",
      "receive_limit_1 1 (was 60)", "receive_limit_2 2 (was 100)",
      "login_timeout_seconds 9 (was 60)", R"(blocking_address_patterns ["10.*"] (was []))"},
     {}},
    {"ConnectionAndStatusBoundsAreLive",
     R"({"port": 40000})",
     R"({"port": 40000, "tcp_keepalive_seconds": 30, "max_connections_per_address": 2,
         "status_answers_per_second": 5, "status_answer_burst": 6})",
     R"({"port": 40000, "tcp_keepalive_seconds": 30, "max_connections_per_address": 2,
         "status_answers_per_second": 5, "status_answer_burst": 6})",
     {"tcp_keepalive_seconds 30 (was 120)", "max_connections_per_address 2 (was 0)",
      "status_answers_per_second 5 (was 20)", "status_answer_burst 6 (was 40)"},
     {}},
    {"RestartKeysKeepTheirRunningValues",
     R"({"port": 40000, "metrics_address": "9100"})",
     R"({"port": 40001, "metrics_address": "", "capacity": 4, "bind_address": "::",
         "log_directory": "", "pid_file": "a.pid"})",
     R"({"port": 40000, "metrics_address": "9100", "capacity": 4})",
     {"capacity 4 (was 20)"},
     {"port 40001 (running with 40000)", R"(metrics_address "" (running with "9100"))",
      R"(log_directory "" (running with "log"))", R"(bind_address "::" (running with "0.0.0.0"))",
      R"(pid_file "a.pid" (running with ""))"}},
    // A key the new file no longer holds goes back to its default, as at a start.
    {"LiveKeyRemoved", R"({"port": 40000, "capacity": 5, "blocking_address_patterns": ["1.*"]})",
     R"({"port": 40000})", R"({"port": 40000})",
     {"capacity 20 (was 5)", R"(blocking_address_patterns [] (was ["1.*"]))"}, {}},
    {"RestartKeyRemoved", R"({"port": 40000})", R"({})", R"({"port": 40000})", {},
     {"port 39390 (running with 40000)"}},
    // An unusable value falls back as at a start: the live key takes its default.
    {"LiveValueUnusable", R"({"capacity": 5})", R"({"capacity": "many"})", R"({})",
     {"capacity 20 (was 5)"}, {}},
    {"FirstOfARepeatedKeyCounts", R"({"capacity": 5})", R"({"capacity": 6, "capacity": 7})",
     R"({"capacity": 6})", {"capacity 6 (was 5)"}, {}},
    // Settings that came from no file (all defaults) keep their restart keys' defaults.
    {"RunningFromNoFile", R"([1])", R"({"port": 40001, "capacity": 3})", R"({"capacity": 3})",
     {"capacity 3 (was 20)"}, {"port 40001 (running with 39390)"}},
    // A new file that cannot be used as a whole changes nothing at all.
    {"NewFileNotJson", R"({"port": 40000, "capacity": 5})", R"({"capacity": 6,)",
     R"({"port": 40000, "capacity": 5})", {}, {}},
    {"NewFileNotAnObject", R"({"capacity": 5})", R"(["capacity", 6])", R"({"capacity": 5})", {},
     {}},
};
INSTANTIATE_TEST_SUITE_P(Files, ConfigReloaded, ::testing::ValuesIn(kReloads),
                         [](const auto& info) { return std::string(info.param.name); });

// Reloads in a row: a restart key stays at the value of the start, however often the file
// changes, and a later reload still tells what the running value is.
TEST(ConfigReloadedTwice, RestartKeysStayWithTheStart) {
  const Config start = FromJson(R"({"port": 40000, "capacity": 5})");
  const ConfigReload first = Config::Reloaded(start, FromJson(R"({"port": 40001, "capacity": 6})"));
  const ConfigReload second =
      Config::Reloaded(first.settings, FromJson(R"({"port": 40002, "capacity": 7})"));
  EXPECT_EQ(second.settings.Port(), 40000);
  EXPECT_EQ(second.settings.Capacity(), 7);
  EXPECT_THAT(second.applied, ElementsAre("capacity 7 (was 6)"));
  EXPECT_THAT(second.needRestart, ElementsAre("port 40002 (running with 40000)"));
  const ConfigReload back =
      Config::Reloaded(second.settings, FromJson(R"({"port": 40000, "capacity": 7})"));
  EXPECT_THAT(back.applied, IsEmpty());
  EXPECT_THAT(back.needRestart, IsEmpty());
}

}  // namespace
