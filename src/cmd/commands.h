// The commands behind Main: usage and dev texts, version, check and the run path.
// Internal to the command module; single-threaded callers only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/io.h"
#include "config/process.h"

namespace vorn::cmd {

// The build command that produces the development executable, quoted by usage and dev.
inline constexpr std::string_view kDevBuildCommand =
    "cmake -B build-dev -DVORN_DEV=ON && cmake --build build-dev --target vorn-dev";

// Byte limit of log output pending in the asynchronous writer.
inline constexpr int64_t kLogWriterLimit = 8388608;

std::string usageText();
std::string devNotice();
// "vorn <version>\n" then the build-information record, one tab-separated setting per line.
std::string versionText(std::string_view programPath);

// `check [path]`: `pathArg` is the second argument when one was given (even empty).
// Returns the exit status.
int check(const std::optional<std::string>& pathArg, const config::EnvLookup& env, base::Writer& out,
          base::Writer& err);

// No command: start the gateway. Returns the exit status.
int run();

}  // namespace vorn::cmd
