// Rate limiters on the generic cell rate algorithm: Global (one budget shared by every
// client) and Keyed (one budget per client address over 64 independently locked shards).
// Both enforce up to several windows (per second, minute, hour) and admit a request only
// when every window admits it; a refusal tells how long the client should wait.
//
// Threads: built once per compiled configuration, then used by any number of request
// threads at once. Global with one window is lock-free; with more it takes its own mutex.
// Keyed takes only the mutex of the address's shard.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/duration.h"
#include "base/netip.h"

namespace vorn::ratelimit {

// The limiter clock: signed 64-bit nanoseconds. An empty Clock means SteadyClock; tests give
// their own (wall-clock-like readings work as well: only differences between readings count).
using Clock = std::function<int64_t()>;
// CLOCK_MONOTONIC in nanoseconds (time since boot, never stepped): a step of the system clock
// neither throttles clients for its length nor hands out a fresh burst.
int64_t SteadyClock();

// A limit as configured.
struct Window {
  base::Duration Period{0};
  int64_t Count = 0;  // requests per period
  int64_t Burst = 0;  // requests admitted at once; 0 or less means Count
};

// A compiled window: the emission interval T and the tolerance τ, in nanoseconds.
struct gcra {
  int64_t interval = 0;
  int64_t tolerance = 0;
};

// Compiles each window whose Count is above 0, in order: T = Period / Count (at least 1 ns),
// τ = (Burst > 0 ? Burst : Count) × T. Both saturate far below the clock's range, so that a
// burst of billions behaves as an unlimited burst instead of overflowing.
std::vector<gcra> compile(std::span<const Window> windows);

// The outcome of one decision; Wait is 0 when admitted.
struct Decision {
  bool Allowed = false;
  int64_t Wait = 0;  // nanoseconds
};

class Global {
 public:
  // Use NewGlobal.
  Global(std::vector<gcra> g, Clock clock);
  Global(const Global&) = delete;
  Global& operator=(const Global&) = delete;

  Decision Allow();

 private:
  int64_t now() const { return clock_ ? clock_() : SteadyClock(); }

  const std::vector<gcra> g_;
  std::unique_ptr<std::atomic<int64_t>[]> tat_;  // one TAT per window
  std::mutex mu_;                                // two or more windows only
  const Clock clock_;
};

// A fresh limiter over the windows; all TATs 0.
std::shared_ptr<Global> NewGlobal(std::span<const Window> windows, Clock clock = {});

// What a Keyed limiter does with a new address whose shard is full (after a sweep).
enum class WhenFull : uint8_t {
  Refuse,       // refuse it for 1 s (rate limits: memory stays bounded, known clients served)
  EvictOldest,  // drop the entry that recovers soonest and record the new one (the lockout:
                // spraying addresses must not buy unrecorded attempts)
};

class Keyed {
 public:
  static constexpr int kShards = 64;
  static constexpr int kMaxWindows = 3;
  static constexpr int64_t kMinKeysPerShard = 16;
  static constexpr int64_t kSweepEvery = 10'000'000'000;  // ns, per shard
  static constexpr int64_t kFullWait = 1'000'000'000;     // ns, when a shard is full

  using Addr = std::optional<base::IPAddr>;  // the client's limit key; nullopt is one key too

  // Use NewKeyed.
  Keyed(int64_t totalKeys, std::span<const Window> windows, Clock clock, WhenFull full = WhenFull::Refuse);
  Keyed(const Keyed&) = delete;
  Keyed& operator=(const Keyed&) = delete;

  // Checks and, with commit, records one request of `a`. Without commit nothing changes and
  // no entry is created.
  Decision take(const Addr& a, bool commit);
  Decision Allow(const Addr& a) { return take(a, true); }
  // True when a request of `a` would be refused now (consumes nothing).
  bool Blocked(const Addr& a) { return !take(a, false).Allowed; }
  // Entries over all shards, each read under its lock (not a consistent snapshot).
  int64_t Len();

  int64_t MaxKeys() const { return maxKeys_; }
  // Requests refused because the address's shard was full.
  std::atomic<uint64_t> Overflow{0};
  // Entries dropped to make room (WhenFull::EvictOldest).
  std::atomic<uint64_t> Evicted{0};

 private:
  // The address bytes and family (0 invalid, 4, 6); a zone is not part of the key.
  struct key {
    uint64_t hi = 0;
    uint64_t lo = 0;
    uint64_t kind = 0;
    bool operator==(const key&) const = default;
  };
  struct keyHash {
    uint64_t seed = 0;
    size_t operator()(const key& k) const;
  };
  using tats = std::array<int64_t, kMaxWindows>;
  struct alignas(64) shard {
    std::mutex mu;
    boost::unordered_flat_map<key, tats, keyHash> m;
    int64_t lastSweep = 0;
  };
  static_assert(sizeof(shard) % 64 == 0, "each shard keeps its own cache lines");

  static key keyOf(const Addr& a);
  static void sweep(shard& s, int64_t now);
  static void evictOldest(shard& s);
  int64_t now() const { return clock_ ? clock_() : SteadyClock(); }

  std::vector<gcra> g_;  // at most kMaxWindows
  int64_t maxKeys_ = 0;
  uint64_t seed_ = 0;
  std::unique_ptr<shard[]> shards_;
  const Clock clock_;
  const WhenFull full_;
};

// A per-address limiter: the first three compiled windows, total / 64 entries per shard (at
// least 16), a fresh non-zero hash seed and 64 empty shards.
std::shared_ptr<Keyed> NewKeyed(int64_t totalKeys, std::span<const Window> windows, Clock clock = {},
                                WhenFull full = WhenFull::Refuse);

}  // namespace vorn::ratelimit
