// Process settings: read once from the environment at start-up, every problem collected
// into one "invalid environment" error.
#include "config/process.h"

#include <cstdlib>

#include "base/strings.h"

namespace vorn::config {

namespace {

using namespace std::chrono_literals;

// The value of `name` when it is set to something; unset and empty are the same.
std::optional<std::string> lookup(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// A duration variable of zero or more; values are taken exactly as given, so surrounding
// white space makes them fail to parse.
base::Duration duration(const EnvLookup& env, std::string_view name, base::Duration def,
                        std::vector<std::string>& problems) {
  auto v = lookup(env, name);
  if (!v) return def;
  auto d = base::ParseDuration(*v);
  if (!d || *d < base::Duration::zero()) {
    problems.push_back(fmt::format("{} must be a duration (e.g. 5s)", name));
    return def;
  }
  return *d;
}

bool boolean(const EnvLookup& env, std::string_view name, bool def, std::vector<std::string>& problems) {
  auto v = lookup(env, name);
  if (!v) return def;
  auto b = base::ParseBool(*v);
  if (!b) {
    problems.push_back(fmt::format("{} must be true or false", name));
    return def;
  }
  return *b;
}

}  // namespace

EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

EnvLookup OSEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v =
        std::getenv(std::string(name).c_str());  // NOLINT(concurrency-mt-unsafe): nothing sets the environment
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::pair<Process, base::Error> LoadProcess(const EnvLookup& env) {
  Process p;
  std::vector<std::string> problems;

  p.ConfigPath = lookup(env, "CONFIG_PATH").value_or(kDefaultConfigPath);
  p.AdminAddr = lookup(env, "ADMIN_ADDR").value_or(":9901");
  p.DrainDelay = duration(env, "DRAIN_DELAY", 5s, problems);
  p.ShutdownTimeout = duration(env, "SHUTDOWN_TIMEOUT", 30s, problems);
  p.ReloadInterval = duration(env, "RELOAD_INTERVAL", 2s, problems);
  p.Pprof = boolean(env, "PPROF", false, problems);
  p.Docs = boolean(env, "DOCS", false, problems);
  p.LogLevel = obs::LevelInfo;
  if (auto v = lookup(env, "LOG_LEVEL")) {
    auto l = obs::ParseLevel(*v);
    if (l) {
      p.LogLevel = *l;
    } else {
      problems.push_back("LOG_LEVEL must be debug, info, warn or error");
    }
  }
  // Looks at the value after its own parsing, so an unparsable value (now the 2s default)
  // reports only the syntax problem.
  if (p.ReloadInterval < 100ms) problems.push_back("RELOAD_INTERVAL must be at least 100ms");

  base::Error err;
  if (!problems.empty()) err = base::Error::New("invalid environment: " + base::Join(problems, "; "));
  return {std::move(p), std::move(err)};
}

}  // namespace vorn::config
