// Process settings read once from the environment (CONFIG_PATH, ADMIN_ADDR, DRAIN_DELAY,
// SHUTDOWN_TIMEOUT, RELOAD_INTERVAL, PPROF, DOCS, LOG_LEVEL).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "obs/log.h"

namespace vorn::config {

// Looks up an environment variable: the value when set (possibly empty), nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
// The process environment.
EnvLookup OSEnv();
// A fixed environment (tests, tools): the map's entries are the set variables.
EnvLookup MapEnv(std::map<std::string, std::string> vars);

struct Process {
  std::string ConfigPath;
  obs::Level LogLevel = obs::LevelInfo;
  std::string AdminAddr;
  base::Duration DrainDelay{0};
  base::Duration ShutdownTimeout{0};
  base::Duration ReloadInterval{0};
  bool Pprof = false;
  bool Docs = false;
};

inline constexpr const char* kDefaultConfigPath = "/etc/gateway/gateway.json";

// Returns the filled record and, when any variable was bad, the error
// "invalid environment: " + problems joined by "; " (Empty() otherwise).
std::pair<Process, base::Error> LoadProcess(const EnvLookup& env = OSEnv());

}  // namespace vorn::config
