#include "cmd/memlimit.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>

#include "base/duration.h"
#include "base/io.h"
#include "base/strings.h"
#include "obs/metrics.h"

namespace vorn::cmd {

namespace {

std::atomic<int64_t> softLimit{0};

// glibc's allocator has no limit of its own. What it offers is how eagerly freed memory
// goes back to the system: with a limit in force the trim threshold is pinned (instead of
// growing with the largest freed block) so that a burst does not stay resident, and
// TrimIfOverSoftLimit releases the rest on demand. RLIMIT_AS is deliberately not used: it
// counts reserved address space and breaks thread stacks and sanitizers long before the
// resident size matters.
void setSoftLimit(int64_t bytes) {
  softLimit.store(bytes, std::memory_order_relaxed);
  const int64_t threshold = std::clamp<int64_t>(bytes / 64, int64_t{128} << 10, int64_t{32} << 20);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): set while the process starts, before other threads run
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(threshold));
}

int64_t residentBytes() {
  auto statm = base::ReadFile("/proc/self/statm");
  if (!statm) return 0;
  // "size resident shared ..." in pages.
  std::string_view s = *statm;
  size_t sp = s.find(' ');
  if (sp == std::string_view::npos) return 0;
  s.remove_prefix(sp + 1);
  int64_t pages = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), pages);
  if (ec != std::errc()) return 0;
  return pages * ::sysconf(_SC_PAGESIZE);
}

}  // namespace

std::optional<int64_t> applySoftMemoryLimit(const obs::Logger& log, const config::EnvLookup& env,
                                            const std::string& cgroupFile) {
  if (auto v = env(kMemoryLimitEnv); v && !v->empty()) {
    auto bytes = base::ParseByteSize(*v);
    if (!bytes || *bytes <= 0) return std::nullopt;
    setSoftLimit(*bytes);
    return *bytes;
  }
  auto text = base::ReadFile(cgroupFile);
  if (!text) return std::nullopt;
  std::string_view s = base::TrimSpace(*text);
  // A signed decimal: from_chars takes the minus sign but not an explicit plus.
  if (s.starts_with('+') && !s.starts_with("+-")) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  const int64_t limit = v / 10 * 9;     // divide first: no overflow near INT64_MAX
  if (limit <= 0) return std::nullopt;  // a limit of 0 bytes would mean "always over"
  setSoftLimit(limit);
  log.Info("memory limit set from cgroup", {{"bytes", limit}});
  return limit;
}

void ApplySoftMemoryLimit(const obs::Logger& log) { applySoftMemoryLimit(log, config::OSEnv(), kCgroupMemoryMax); }

int64_t SoftMemoryLimit() { return softLimit.load(std::memory_order_relaxed); }

bool TrimIfOverSoftLimit() {
  const int64_t limit = SoftMemoryLimit();
  if (limit <= 0 || residentBytes() <= limit) return false;
  ::malloc_trim(0);
  obs::NoteHeapTrim();
  return true;
}

}  // namespace vorn::cmd
