#include "ratelimit/gcra.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "base/random.h"

namespace vorn::ratelimit {

namespace {

// Interval and tolerance stay below 2^60 ns (36 years): a TAT is at most now + τ + T, which
// then stays far inside the signed 64-bit range for any clock reading below 2^62 ns (146
// years), be it time since boot or since the Unix epoch. A TAT of 0 (a fresh key) is never
// ahead of a reading of either, so it stands for a full budget and nothing more.
constexpr int64_t kMaxSpan = int64_t{1} << 60;

int64_t satMul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r) || r > kMaxSpan) return kMaxSpan;
  return r;
}

// One window's test at `now`: admitted with the TAT it leaves, or refused with the wait.
struct step {
  bool ok;
  int64_t next;  // the new TAT when ok, else the wait
};
inline step test(const gcra& w, int64_t tat, int64_t now) {
  int64_t next = std::max(tat, now) + w.interval;
  int64_t ahead = next - now;
  if (ahead <= w.tolerance) return {true, next};
  return {false, ahead - w.tolerance};
}

inline uint64_t mum(uint64_t a, uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

}  // namespace

int64_t SteadyClock() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::vector<gcra> compile(std::span<const Window> windows) {
  std::vector<gcra> out;
  for (const auto& w : windows) {
    if (w.Count <= 0) continue;
    int64_t t = std::clamp<int64_t>(w.Period.count() / w.Count, 1, kMaxSpan);
    int64_t burst = w.Burst > 0 ? w.Burst : w.Count;
    out.push_back({t, satMul(burst, t)});
  }
  return out;
}

// ---- Global

Global::Global(std::vector<gcra> g, Clock clock)
    : g_(std::move(g)), tat_(new std::atomic<int64_t>[std::max<size_t>(g_.size(), 1)]), clock_(std::move(clock)) {
  for (size_t i = 0; i < std::max<size_t>(g_.size(), 1); ++i) tat_[i].store(0, std::memory_order_relaxed);
}

Decision Global::Allow() {
  const int64_t now = this->now();
  if (g_.size() == 1) {
    const gcra& w = g_[0];
    int64_t tat = tat_[0].load(std::memory_order_relaxed);
    for (;;) {
      step s = test(w, tat, now);
      if (!s.ok) return {false, s.next};
      // On failure `tat` holds the value another thread stored: test again against it.
      if (tat_[0].compare_exchange_weak(tat, s.next, std::memory_order_relaxed)) return {true, 0};
    }
  }
  std::array<int64_t, 8> small{};
  std::vector<int64_t> large;
  int64_t* next = small.data();
  if (g_.size() > small.size()) {
    large.resize(g_.size());
    next = large.data();
  }
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < g_.size(); ++i) {
    step s = test(g_[i], tat_[i].load(std::memory_order_relaxed), now);
    if (!s.ok) return {false, s.next};
    next[i] = s.next;
  }
  for (size_t i = 0; i < g_.size(); ++i) tat_[i].store(next[i], std::memory_order_relaxed);
  return {true, 0};
}

std::shared_ptr<Global> NewGlobal(std::span<const Window> windows, Clock clock) {
  return std::make_shared<Global>(compile(windows), std::move(clock));
}

// ---- Keyed

size_t Keyed::keyHash::operator()(const key& k) const {
  uint64_t h = mum(k.hi ^ seed ^ 0xa0761d6478bd642fULL, k.lo ^ 0xe7037ed1a0b428dbULL);
  return mum(h ^ seed ^ k.kind, 0x8ebc6af09c88c6e3ULL);
}

Keyed::key Keyed::keyOf(const Addr& a) {
  key k;
  if (!a) return k;
  std::memcpy(&k.hi, a->bytes.data(), 8);
  std::memcpy(&k.lo, a->bytes.data() + 8, 8);
  k.kind = a->is4 ? 4 : 6;
  if (a->is4) k.lo = 0, k.hi &= 0xffffffffULL;  // only the first four bytes carry IPv4
  return k;
}

Keyed::Keyed(int64_t totalKeys, std::span<const Window> windows, Clock clock, WhenFull full)
    : g_(compile(windows)), maxKeys_(std::max(totalKeys / kShards, kMinKeysPerShard)), shards_(new shard[kShards]),
      clock_(std::move(clock)), full_(full) {
  if (g_.size() > kMaxWindows) g_.resize(kMaxWindows);
  while (seed_ == 0) base::CryptoRandom({reinterpret_cast<uint8_t*>(&seed_), sizeof seed_});
  for (int i = 0; i < kShards; ++i) shards_[i].m = decltype(shard::m)(0, keyHash{seed_});
}

void Keyed::sweep(shard& s, int64_t now) {
  boost::unordered::erase_if(s.m, [now](const auto& kv) {
    for (int64_t t : kv.second)
      if (t > now) return false;
    return true;
  });
}

// The entry whose windows all recover first: its latest TAT is the smallest. One pass over
// the shard, only when the shard is full of live entries.
void Keyed::evictOldest(shard& s) {
  auto oldest = s.m.end();
  int64_t oldestTat = 0;
  for (auto it = s.m.begin(); it != s.m.end(); ++it) {
    int64_t latest = *std::max_element(it->second.begin(), it->second.end());
    if (oldest == s.m.end() || latest < oldestTat) oldest = it, oldestTat = latest;
  }
  if (oldest != s.m.end()) s.m.erase(oldest);
}

Decision Keyed::take(const Addr& a, bool commit) {
  const int64_t now = this->now();
  const key k = keyOf(a);
  shard& s = shards_[keyHash{seed_}(k) & (kShards - 1)];
  std::lock_guard lock(s.mu);

  auto it = s.m.find(k);
  tats cur{};
  if (it != s.m.end()) cur = it->second;
  tats next{};
  for (size_t i = 0; i < g_.size(); ++i) {
    step st = test(g_[i], cur[i], now);
    if (!st.ok) return {false, st.next};
    next[i] = st.next;
  }
  if (!commit) return {true, 0};

  if (it == s.m.end()) {
    if (static_cast<int64_t>(s.m.size()) >= maxKeys_) {
      s.lastSweep = now;
      sweep(s, now);
      if (static_cast<int64_t>(s.m.size()) >= maxKeys_) {
        if (full_ == WhenFull::Refuse) {
          Overflow.fetch_add(1, std::memory_order_relaxed);
          return {false, kFullWait};
        }
        evictOldest(s);
        Evicted.fetch_add(1, std::memory_order_relaxed);
      }
    } else if (now - s.lastSweep > kSweepEvery) {
      s.lastSweep = now;
      sweep(s, now);
    }
    s.m.emplace(k, next);
    return {true, 0};
  }
  if (now - s.lastSweep > kSweepEvery) {
    // The sweep may drop this entry (a client idle long enough) or move it: write the new
    // TATs through a fresh insertion.
    s.lastSweep = now;
    sweep(s, now);
    s.m.insert_or_assign(k, next);
    return {true, 0};
  }
  it->second = next;
  return {true, 0};
}

int64_t Keyed::Len() {
  int64_t n = 0;
  for (int i = 0; i < kShards; ++i) {
    std::lock_guard lock(shards_[i].mu);
    n += static_cast<int64_t>(shards_[i].m.size());
  }
  return n;
}

std::shared_ptr<Keyed> NewKeyed(int64_t totalKeys, std::span<const Window> windows, Clock clock, WhenFull full) {
  return std::make_shared<Keyed>(totalKeys, windows, std::move(clock), full);
}

}  // namespace vorn::ratelimit
