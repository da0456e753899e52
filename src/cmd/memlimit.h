// The soft memory limit: nine tenths of the container's cgroup v2 memory limit, or the
// operator's own value from VORN_MEMORY_LIMIT. Applied once at start-up by the run path;
// readable from any thread afterwards (for the metrics).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/process.h"
#include "obs/log.h"

namespace vorn::cmd {

// The operator's override, in the document's size syntax ("768MB", 805306368, "unlimited").
// When this variable is set and not empty the cgroup file is not consulted: a valid
// positive value becomes the limit, anything else ("unlimited", a typo) leaves the process
// without one. Failures are silent, as for the cgroup path.
inline constexpr const char* kMemoryLimitEnv = "VORN_MEMORY_LIMIT";
inline constexpr const char* kCgroupMemoryMax = "/sys/fs/cgroup/memory.max";

// Applies the limit from the process environment and kCgroupMemoryMax. Never fails.
void ApplySoftMemoryLimit(const obs::Logger& log);

// The limit in force in bytes, 0 when none.
int64_t SoftMemoryLimit();

// Returns memory the allocator holds but no longer uses to the system when the resident
// size is above the limit; true when it trimmed. Meant for a periodic background caller.
bool TrimIfOverSoftLimit();

// The steps behind ApplySoftMemoryLimit with the environment and the cgroup file given
// (tests point it at files of their own). Returns the limit it set, if any.
std::optional<int64_t> applySoftMemoryLimit(const obs::Logger& log, const config::EnvLookup& env,
                                            const std::string& cgroupFile);

}  // namespace vorn::cmd
