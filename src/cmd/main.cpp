/*
 * Main picks the command from argv[1] alone, compared exactly. With no argument it runs the
 * gateway. Help words print usage to standard output with status 0, and version prints the build
 * record there with status 0. check hands over to the check command, passing the optional path.
 * dev, or any unknown word, writes to standard error with status 2. The version text is built from
 * the buildinfo constants, with each build setting on its own line through appendSetting.
 */
#include "cmd/main.h"

#include <unistd.h>

#include <climits>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/strings.h"
#include "build_info.h"
#include "cmd/commands.h"

namespace vorn::cmd {

namespace {

// The running program's own path, empty when /proc is unavailable.
std::string programPath() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned count; a failure
  // (-1) or zero gives the empty string.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// One build setting; values that would blur the tab-separated fields are quoted.
void appendSetting(std::string& out, std::string_view key, std::string_view value) {
  std::string v(value);
  // A value of "-O2 -g" holds a space and is emitted quoted, while "Release" passes through
  // unchanged; this keeps the key=value field free of tabs and line breaks.
  if (v.find_first_of(" \t\r\n\"`") != std::string::npos) v = base::Quote(v);
  fmt::format_to(std::back_inserter(out), "build\t{}={}\n", key, v);
}

void write(base::Writer& w, std::string_view text) { (void)w.Write(text); }

}  // namespace

std::string usageText() {
  return fmt::format(
      "usage: vorn [command]\n"
      "\n"
      "With no command, vorn runs the gateway (configured by environment variables).\n"
      "\n"
      "commands:\n"
      "  check [path]   validate a gateway config (default: $CONFIG_PATH) and the\n"
      "                 files it references, without serving traffic\n"
      "  version        print the build information\n"
      "  dev [path]     open the API designer (dev builds only: {})\n",
      kDevBuildCommand);
}

std::string devNotice() {
  return fmt::format(
      "vorn dev: this is the runtime build, which doesn't include the designer.\n"
      "Build the dev binary with: {}\n",
      kDevBuildCommand);
}

std::string versionText(std::string_view path) {
  std::string out = fmt::format("vorn {}\n", buildinfo::kVersion);
  fmt::format_to(std::back_inserter(out), "compiler\t{}\n", buildinfo::kCompiler);
  fmt::format_to(std::back_inserter(out), "path\t{}\n", path);
  fmt::format_to(std::back_inserter(out), "mod\tvorn\t{}\n", buildinfo::kVersion);
  appendSetting(out, "CMAKE_BUILD_TYPE", buildinfo::kBuildType);
  appendSetting(out, "CMAKE_CXX_STANDARD", buildinfo::kCxxStandard);
  appendSetting(out, "CMAKE_CXX_FLAGS", buildinfo::kCxxFlags);
  // The key follows the build type, so "Release" gives CMAKE_CXX_FLAGS_RELEASE and an empty build
  // type gives CMAKE_CXX_FLAGS_.
  appendSetting(out, fmt::format("CMAKE_CXX_FLAGS_{}", base::ToUpperASCII(buildinfo::kBuildType)),
                buildinfo::kTypeFlags);
  appendSetting(out, "VORN_SANITIZE", buildinfo::kSanitize);
  appendSetting(out, "linker", buildinfo::kLinker);
  std::string_view system = buildinfo::kSystem;  // "<name> <processor>"
  // "Linux x86_64" splits into "Linux" and "x86_64". Without a space, substr(0, npos) keeps the
  // whole text as the name and the processor is empty.
  size_t sp = system.find(' ');
  appendSetting(out, "CMAKE_SYSTEM_NAME", system.substr(0, sp));
  appendSetting(out, "CMAKE_SYSTEM_PROCESSOR", sp == std::string_view::npos ? "" : system.substr(sp + 1));
  appendSetting(out, "vcs", "git");
  appendSetting(out, "vcs.revision", buildinfo::Revision());
  appendSetting(out, "vcs.modified", buildinfo::Modified());
  return out;
}

// Only the first argument selects the command, compared exactly; later ones are ignored
// except for check's path.
int Main(int argc, char** argv) {
  base::FdWriter out(1);
  base::FdWriter err(2);
  // The two writers are not used on this path, since run sets up its own logging.
  if (argc < 2) return run();
  const std::string_view cmd = argv[1];
  if (cmd == "-h" || cmd == "help" || cmd == "--help") {
    write(out, usageText());
    return 0;
  }
  if (cmd == "version") {
    write(out, versionText(programPath()));
    return 0;
  }
  if (cmd == "check") {
    std::optional<std::string> pathArg;
    // An empty argv[2] still sets pathArg; check then uses the default file, not CONFIG_PATH.
    if (argc >= 3) pathArg = argv[2];
    return check(pathArg, config::OSEnv(), out, err);
  }
  if (cmd == "dev") {
    write(err, devNotice());
    return 2;
  }
  // An unknown command exits with the same status 2 as dev, and the usage goes to standard error
  // rather than standard output.
  write(err, usageText());
  return 2;
}

}  // namespace vorn::cmd
