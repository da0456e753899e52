// Invariant checks in two tiers. VORN_ASSERT(cond) guards what must hold for the code to be
// correct at all: in debug builds a failure aborts with file:line, in release builds the
// condition is not evaluated. VORN_BUG(cond, msg) guards what the code survives but should
// never see: a failure is counted, logged once per call site at error level with a "bug"
// key, and the caller goes on (it aborts in debug builds, like VORN_ASSERT).
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace vorn::base {

// Prints "<file>:<line>: assertion failed: <cond>" to standard error and aborts.
[[noreturn]] void AssertFailed(const char* cond, const char* file, int line);

// Where VORN_BUG reports: `where` is "file:line". Installed by obs (the default logger);
// until then reports go to standard error. Called on the thread that hit the bug.
using BugLog = void (*)(std::string_view where, std::string_view cond, std::string_view msg);
void SetBugLog(BugLog fn);

// Counts one broken invariant and reports it when `logged` was still false.
void BugFailed(const char* cond, std::string_view msg, const char* file, int line, std::atomic<bool>& logged);

// How many VORN_BUG conditions have failed in this process.
uint64_t BugCount();

}  // namespace vorn::base

#ifdef NDEBUG
// Not evaluated, but still compiled (names in it stay checked).
#define VORN_ASSERT(cond) static_cast<void>(sizeof(static_cast<bool>(cond)))
#define VORN_BUG(cond, msg)                                                     \
  do {                                                                          \
    if (!(cond)) [[unlikely]] {                                                 \
      static std::atomic<bool> vornBugLogged{false};                            \
      ::vorn::base::BugFailed(#cond, (msg), __FILE__, __LINE__, vornBugLogged); \
    }                                                                           \
  } while (0)
#else
#define VORN_ASSERT(cond) ((cond) ? static_cast<void>(0) : ::vorn::base::AssertFailed(#cond, __FILE__, __LINE__))
#define VORN_BUG(cond, msg) VORN_ASSERT(cond)
#endif
