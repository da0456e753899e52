/*
 * Backs the check macros. A failed assertion prints its location and aborts. A failed bug check
 * adds to a process-wide counter and is reported through the installed BugLog, or to standard
 * error until one is set, but only the first time that call site fails. Locations are cut to the
 * path from "src/" on.
 */
#include "base/check.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace vorn::base {
namespace {

std::atomic<uint64_t> bugCount{0};
std::atomic<BugLog> bugLog{nullptr};

// The path from "src/" on ("src/http/client.cpp:840"): __FILE__ holds the build's full path.
std::string where(const char* file, int line) {
  std::string_view f(file);
  if (auto at = f.rfind("src/"); at != std::string_view::npos) f.remove_prefix(at);
  return fmt::format("{}:{}", f, line);
}

}  // namespace

void AssertFailed(const char* cond, const char* file, int line) {
  std::fprintf(stderr, "%s: assertion failed: %s\n", where(file, line).c_str(), cond);
  std::abort();
}

void SetBugLog(BugLog fn) { bugLog.store(fn, std::memory_order_release); }

void BugFailed(const char* cond, std::string_view msg, const char* file, int line, std::atomic<bool>& logged) {
  bugCount.fetch_add(1, std::memory_order_relaxed);
  // exchange returns the earlier flag, so every later failure at this site is still counted but
  // not reported again.
  if (logged.exchange(true, std::memory_order_relaxed)) return;
  std::string at = where(file, line);
  if (BugLog fn = bugLog.load(std::memory_order_acquire)) {
    fn(at, cond, msg);
    return;
  }
  std::fprintf(stderr, "%s: bug: %.*s (%s)\n", at.c_str(), static_cast<int>(msg.size()), msg.data(), cond);
}

uint64_t BugCount() { return bugCount.load(std::memory_order_relaxed); }

}  // namespace vorn::base
