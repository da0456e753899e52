/*
 * Tests LoadProcess, which reads process settings through an environment lookup built by MapEnv or
 * OSEnv and returns the settings record together with an error value. The cases fix the defaults,
 * the exact spellings each variable accepts, and the error text. That text puts an "invalid
 * environment: " prefix before one message per bad variable, joined with "; ". A refused variable
 * leaves its default in the record, so callers must check the error rather than the fields. The
 * last test checks that OSEnv tells an empty variable apart from an unset one.
 */
#include "config/process.h"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

namespace vorn::config {
namespace {

using namespace std::chrono_literals;

TEST(LoadProcess, DefaultsWhenNothingIsSet) {
  // With an empty map every lookup finds nothing, so each field must come out at its default and
  // the error must be empty.
  auto [p, err] = LoadProcess(MapEnv({}));
  EXPECT_TRUE(err.Empty()) << err.Message();
  EXPECT_EQ(p.ConfigPath, "/etc/gateway/gateway.json");
  EXPECT_EQ(p.AdminAddr, ":9901");
  EXPECT_EQ(p.DrainDelay, 5s);
  EXPECT_EQ(p.ShutdownTimeout, 30s);
  EXPECT_EQ(p.ReloadInterval, 2s);
  EXPECT_FALSE(p.Pprof);
  EXPECT_FALSE(p.Docs);
  EXPECT_EQ(p.LogLevel, obs::LevelInfo);
}

TEST(LoadProcess, EmptyValuesMeanUnset) {
  // Each variable is present but empty, and the expectations match the defaults test, so an empty
  // value counts the same as a missing one.
  auto [p, err] = LoadProcess(MapEnv({{"CONFIG_PATH", ""},
                                      {"ADMIN_ADDR", ""},
                                      {"DRAIN_DELAY", ""},
                                      {"RELOAD_INTERVAL", ""},
                                      {"PPROF", ""},
                                      {"LOG_LEVEL", ""}}));
  EXPECT_TRUE(err.Empty()) << err.Message();
  EXPECT_EQ(p.ConfigPath, "/etc/gateway/gateway.json");
  EXPECT_EQ(p.AdminAddr, ":9901");
  EXPECT_EQ(p.DrainDelay, 5s);
  EXPECT_EQ(p.ReloadInterval, 2s);
  EXPECT_FALSE(p.Pprof);
  EXPECT_EQ(p.LogLevel, obs::LevelInfo);
}

TEST(LoadProcess, AcceptedValues) {
  // A bare "0" is accepted as a duration without a unit. "100ms" is exactly the RELOAD_INTERVAL
  // minimum and passes, and booleans take "1" and "TRUE".
  auto [p, err] = LoadProcess(MapEnv({{"CONFIG_PATH", "/tmp/g.json"},
                                      {"ADMIN_ADDR", "127.0.0.1:0"},
                                      {"DRAIN_DELAY", "0"},
                                      {"SHUTDOWN_TIMEOUT", "0s"},
                                      {"RELOAD_INTERVAL", "100ms"},
                                      {"PPROF", "1"},
                                      {"DOCS", "TRUE"},
                                      {"LOG_LEVEL", "WARN"}}));
  EXPECT_TRUE(err.Empty()) << err.Message();
  EXPECT_EQ(p.ConfigPath, "/tmp/g.json");
  EXPECT_EQ(p.AdminAddr, "127.0.0.1:0");
  EXPECT_EQ(p.DrainDelay, 0s);
  EXPECT_EQ(p.ShutdownTimeout, 0s);
  EXPECT_EQ(p.ReloadInterval, 100ms);
  EXPECT_TRUE(p.Pprof);
  EXPECT_TRUE(p.Docs);
  EXPECT_EQ(p.LogLevel, obs::LevelWarn);

  // Level names and booleans match in more than one letter case here, and compound durations add
  // up: 1m30s is 60s + 30s = 90s.
  auto [q, err2] = LoadProcess(MapEnv({{"LOG_LEVEL", "Debug"}, {"PPROF", "False"}, {"DRAIN_DELAY", "1m30s"}}));
  EXPECT_TRUE(err2.Empty()) << err2.Message();
  EXPECT_EQ(q.LogLevel, obs::LevelDebug);
  EXPECT_FALSE(q.Pprof);
  EXPECT_EQ(q.DrainDelay, 90s);
}

// One bad variable at a time: the whole error text, and the default kept in the record.
TEST(LoadProcess, BadValues) {
  struct Case {
    std::string name, value, message;
  };
  // Spacing on either side, a unitless "30", a mixed-case "TrUe" and words such as "yes" are all
  // refused, so only exact forms parse.
  const Case cases[] = {
      {"DRAIN_DELAY", "-1s", "DRAIN_DELAY must be a duration (e.g. 5s)"},
      {"DRAIN_DELAY", " 5s", "DRAIN_DELAY must be a duration (e.g. 5s)"},
      {"SHUTDOWN_TIMEOUT", "5s ", "SHUTDOWN_TIMEOUT must be a duration (e.g. 5s)"},
      {"SHUTDOWN_TIMEOUT", "30", "SHUTDOWN_TIMEOUT must be a duration (e.g. 5s)"},
      {"RELOAD_INTERVAL", "abc", "RELOAD_INTERVAL must be a duration (e.g. 5s)"},
      {"RELOAD_INTERVAL", "99ms", "RELOAD_INTERVAL must be at least 100ms"},
      {"RELOAD_INTERVAL", "0", "RELOAD_INTERVAL must be at least 100ms"},
      {"PPROF", "yes", "PPROF must be true or false"},
      {"PPROF", " true", "PPROF must be true or false"},
      {"DOCS", "TrUe", "DOCS must be true or false"},
      {"LOG_LEVEL", "verbose", "LOG_LEVEL must be debug, info, warn or error"},
      {"LOG_LEVEL", " info", "LOG_LEVEL must be debug, info, warn or error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    // Only one variable is set, so the message must hold exactly one entry and every other field
    // its default.
    auto [p, err] = LoadProcess(MapEnv({{c.name, c.value}}));
    EXPECT_EQ(err.Message(), "invalid environment: " + c.message);
    // These checks hold even for the variable under test, since a refused value never replaces its
    // default.
    EXPECT_EQ(p.DrainDelay, 5s);
    EXPECT_EQ(p.ShutdownTimeout, 30s);
    EXPECT_FALSE(p.Pprof);
    EXPECT_FALSE(p.Docs);
    EXPECT_EQ(p.LogLevel, obs::LevelInfo);
  }
  // A value below the minimum is still what was given; only the error stops the caller.
  auto [p, err] = LoadProcess(MapEnv({{"RELOAD_INTERVAL", "99ms"}}));
  EXPECT_EQ(p.ReloadInterval, 99ms);
}

TEST(LoadProcess, EveryProblemInOrder) {
  // All three problems appear in one message, so checking goes on past the first bad variable.
  auto [p, err] = LoadProcess(MapEnv({{"DRAIN_DELAY", "x"}, {"LOG_LEVEL", "trace"}, {"RELOAD_INTERVAL", "10ms"}}));
  EXPECT_EQ(err.Message(),
            "invalid environment: DRAIN_DELAY must be a duration (e.g. 5s); "
            "LOG_LEVEL must be debug, info, warn or error; RELOAD_INTERVAL must be at least 100ms");
  EXPECT_EQ(p.DrainDelay, 5s);
  EXPECT_EQ(p.LogLevel, obs::LevelInfo);

  auto [q, err2] =
      LoadProcess(MapEnv({{"DOCS", "on"}, {"PPROF", "off"}, {"SHUTDOWN_TIMEOUT", "-0.5s"}, {"DRAIN_DELAY", "1d"}}));
  // The order here is DRAIN_DELAY, SHUTDOWN_TIMEOUT, PPROF, DOCS, which is neither the order given
  // nor alphabetical, so the message follows a fixed order of checks.
  EXPECT_EQ(err2.Message(),
            "invalid environment: DRAIN_DELAY must be a duration (e.g. 5s); SHUTDOWN_TIMEOUT must be a duration "
            "(e.g. 5s); PPROF must be true or false; DOCS must be true or false");
}

TEST(OSEnv, ReadsTheProcessEnvironment) {
  // Overwrite is 1, so a value left over from an earlier run cannot change the result.
  ASSERT_EQ(setenv("VORN_PROCESS_TEST_SET", "v", 1), 0);
  ASSERT_EQ(setenv("VORN_PROCESS_TEST_EMPTY", "", 1), 0);
  unsetenv("VORN_PROCESS_TEST_UNSET");
  auto env = OSEnv();
  EXPECT_EQ(env("VORN_PROCESS_TEST_SET"), std::optional<std::string>("v"));
  // An empty variable comes back as an engaged optional holding "", unlike an unset one, which
  // gives nullopt; only LoadProcess treats both as unset.
  EXPECT_EQ(env("VORN_PROCESS_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(env("VORN_PROCESS_TEST_UNSET"), std::nullopt);
}

}  // namespace
}  // namespace vorn::config
