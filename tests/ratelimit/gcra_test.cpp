#include "ratelimit/gcra.h"

#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::ratelimit {
namespace {

using namespace std::chrono_literals;

constexpr int64_t ms = 1'000'000;
constexpr int64_t sec = 1'000 * ms;

constexpr int64_t kWallLike = 1'765'000'000 * sec;

// A clock the test moves by hand; starts at a realistic wall-clock reading unless told.
struct fakeClock {
  explicit fakeClock(int64_t start = kWallLike) : t(std::make_shared<std::atomic<int64_t>>(start)) {}
  std::shared_ptr<std::atomic<int64_t>> t;
  Clock fn() const {
    return [t = t] { return t->load(); };
  }
  void advance(int64_t d) const { t->fetch_add(d); }
};

Keyed::Addr addr(const char* s) { return *base::ParseAddr(s); }

std::vector<Window> windows(int64_t second, int64_t minute, int64_t burst) {
  std::vector<Window> w;
  if (second > 0) w.push_back({1s, second, burst});
  if (minute > 0) w.push_back({1min, minute, w.empty() ? burst : 0});
  return w;
}

TEST(Compile, IntervalsAndTolerances) {
  struct tc {
    Window w;
    int64_t interval, tolerance;
  };
  const tc cases[] = {
      {{1s, 10, 0}, 100 * ms, 1 * sec},
      {{1s, 1, 5}, 1 * sec, 5 * sec},
      {{1min, 20, 0}, 3 * sec, 60 * sec},
      {{1ns, 3, 0}, 1, 3},                                     // at least 1 ns
      {{1h, 1, INT64_MAX / 2}, 3600 * sec, int64_t{1} << 60},  // saturates instead of overflowing
  };
  for (const auto& c : cases) {
    auto g = compile(std::span(&c.w, 1));
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].interval, c.interval);
    EXPECT_EQ(g[0].tolerance, c.tolerance);
  }
  const Window mixed[] = {{1s, 0, 0}, {1min, 5, 0}, {1h, -1, 0}};
  EXPECT_EQ(compile(mixed).size(), 1u);  // only windows with a count
}

// Both limiters share the algorithm; each case runs against Global and against Keyed.
struct limiterCase {
  const char* name;
  std::vector<Window> w;
  int64_t burstAdmitted;  // admitted at once from fresh
  int64_t firstWait;      // wait of the first refusal
  int64_t refill;         // the time after which one more is admitted
};

class BothLimiters : public ::testing::TestWithParam<bool> {};

TEST_P(BothLimiters, AdmitsBurstThenOnePerInterval) {
  const bool keyed = GetParam();
  const limiterCase cases[] = {
      {"10/s", windows(10, 0, 0), 10, 100 * ms, 100 * ms},
      {"1/s burst 5", windows(1, 0, 5), 5, 1 * sec, 1 * sec},
      {"lockout 20/min", {{1min, 20, 0}}, 20, 3 * sec, 3 * sec},
  };
  // The monotonic clock reads little more than 0 just after boot: a fresh key's TAT of 0 must
  // still give exactly the burst there, as it does at a wall-clock reading.
  for (int64_t start : {int64_t{0}, 5 * sec, kWallLike}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << " from " << start);
      fakeClock clk(start);
      auto g = NewGlobal(c.w, clk.fn());
      auto k = NewKeyed(200'000, c.w, clk.fn());
      auto allow = [&] { return keyed ? k->Allow(addr("192.0.2.1")) : g->Allow(); };
      for (int64_t i = 0; i < c.burstAdmitted; ++i) ASSERT_TRUE(allow().Allowed) << i;
      Decision d = allow();
      EXPECT_FALSE(d.Allowed);
      EXPECT_EQ(d.Wait, c.firstWait);
      // Refused requests consume nothing: the wait does not grow.
      EXPECT_EQ(allow().Wait, c.firstWait);
      clk.advance(c.refill - 1);
      EXPECT_EQ(allow().Wait, 1);
      clk.advance(1);
      EXPECT_TRUE(allow().Allowed);
      EXPECT_FALSE(allow().Allowed);
      clk.advance(c.refill);
      EXPECT_TRUE(allow().Allowed);
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Limiters, BothLimiters, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Keyed" : "Global"; });

// 10/s and 20/min: the minute window refuses the 21st request though the second window
// would admit it, and a refusal consumes nothing in either window.
TEST_P(BothLimiters, EveryWindowMustAdmit) {
  const bool keyed = GetParam();
  fakeClock clk;
  auto w = windows(10, 20, 0);
  auto g = NewGlobal(w, clk.fn());
  auto k = NewKeyed(200'000, w, clk.fn());
  auto allow = [&] { return keyed ? k->Allow(addr("2001:db8::1")) : g->Allow(); };
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(allow().Allowed);
  EXPECT_EQ(allow().Wait, 100 * ms);  // second window
  clk.advance(1 * sec);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(allow().Allowed);
  clk.advance(1 * sec);
  // 20 admitted within two seconds: the minute window (T = 3 s, τ = 60 s) holds its TAT 60 s
  // ahead, so it refuses for 1 s while the second window would admit.
  for (int i = 0; i < 30; ++i) {
    Decision d = allow();
    ASSERT_FALSE(d.Allowed);
    ASSERT_EQ(d.Wait, 1 * sec);
  }
  // Had those refusals been charged to the second window, it would now refuse.
  clk.advance(1 * sec);
  EXPECT_TRUE(allow().Allowed);
  EXPECT_EQ(allow().Wait, 3 * sec);  // minute window again: one per 3 s
  clk.advance(3 * sec);
  EXPECT_TRUE(allow().Allowed);
}

TEST(Global, SharedByAllClientsKeyedIsPerClient) {
  fakeClock clk;
  auto w = windows(2, 0, 0);
  auto g = NewGlobal(w, clk.fn());
  auto k = NewKeyed(200'000, w, clk.fn());
  EXPECT_TRUE(g->Allow().Allowed);
  EXPECT_TRUE(g->Allow().Allowed);
  EXPECT_FALSE(g->Allow().Allowed);

  const Keyed::Addr clients[] = {addr("192.0.2.1"), addr("192.0.2.2"), addr("::ffff:192.0.2.1"), addr("2001:db8::1"),
                                 std::nullopt};
  for (const auto& c : clients) {
    EXPECT_TRUE(k->Allow(c).Allowed);
    EXPECT_TRUE(k->Allow(c).Allowed);
    EXPECT_FALSE(k->Allow(c).Allowed);
  }
  EXPECT_EQ(k->Len(), 5);
  // A zone is not part of the key.
  auto zoned = addr("fe80::1%eth0"), plain = addr("fe80::1");
  EXPECT_TRUE(k->Allow(zoned).Allowed);
  EXPECT_TRUE(k->Allow(plain).Allowed);
  EXPECT_FALSE(k->Allow(zoned).Allowed);
}

TEST(Keyed, CheckWithoutCommitChangesNothing) {
  fakeClock clk;
  const Window lockout[] = {{1min, 20, 0}};
  auto k = NewKeyed(100'000, lockout, clk.fn());
  EXPECT_EQ(k->MaxKeys(), 1562);
  auto a = addr("198.51.100.7");
  EXPECT_FALSE(k->Blocked(a));
  EXPECT_EQ(k->take(a, false).Allowed, true);
  EXPECT_EQ(k->Len(), 0);  // no entry for an unseen address
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(k->Blocked(a)) << i;
    k->Allow(a);
  }
  EXPECT_TRUE(k->Blocked(a));
  EXPECT_EQ(k->take(a, false).Wait, 3 * sec);
  clk.advance(3 * sec);
  EXPECT_FALSE(k->Blocked(a));
  EXPECT_FALSE(k->Blocked(a));  // checks consume nothing
  k->Allow(a);
  EXPECT_TRUE(k->Blocked(a));  // then one more per 3 s
  EXPECT_EQ(k->Len(), 1);
}

// Fills one shard: the shard of a new address is found by probing with commit, since the
// hash seed is random. With 16 keys per shard and 64 shards, a few thousand addresses fill
// every shard.
TEST(Keyed, FullShardRefusesNewAddressesUntilSweep) {
  fakeClock clk;
  const Window w[] = {{1s, 2, 0}};    // T = 0.5 s, τ = 1 s
  auto k = NewKeyed(0, w, clk.fn());  // 16 per shard
  ASSERT_EQ(k->MaxKeys(), 16);
  std::vector<Keyed::Addr> admitted;
  Keyed::Addr refused;
  for (uint32_t i = 0; i < 10'000 && !refused; ++i) {
    base::IPAddr a;
    a.is4 = true;
    a.bytes[0] = 10, a.bytes[1] = uint8_t(i >> 16), a.bytes[2] = uint8_t(i >> 8), a.bytes[3] = uint8_t(i);
    Decision d = k->Allow(a);
    if (d.Allowed) {
      admitted.emplace_back(a);
    } else {
      EXPECT_EQ(d.Wait, Keyed::kFullWait);
      refused = a;
    }
  }
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(k->Overflow.load(), 1u);
  EXPECT_FALSE(k->Allow(refused).Allowed);
  EXPECT_EQ(k->Overflow.load(), 2u);
  EXPECT_FALSE(k->Blocked(refused));  // a check does not look at room
  // Addresses already held are still served in the full shard.
  const int64_t len = k->Len();
  clk.advance(sec / 2 - 1);
  for (const auto& a : admitted) ASSERT_TRUE(k->Allow(a).Allowed);
  EXPECT_EQ(k->Len(), len);
  EXPECT_FALSE(k->Allow(refused).Allowed);
  // Once the clients have recovered, the sweep of a full shard makes room.
  clk.advance(1 * sec);
  EXPECT_TRUE(k->Allow(refused).Allowed);
  EXPECT_EQ(k->Overflow.load(), 3u);
}

// The lockout's mode: a full shard drops the entry that recovers soonest, so a new address's
// failures are still recorded and an address spraying cannot go unrecorded.
TEST(Keyed, EvictOldestMakesRoomForNewAddresses) {
  fakeClock clk;
  const Window w[] = {{60s, 20, 0}};  // the lockout: T = 3 s, τ = 60 s
  auto k = NewKeyed(0, w, clk.fn(), WhenFull::EvictOldest);
  std::vector<Keyed::Addr> all;
  for (uint32_t i = 0; i < 4'000; ++i) {
    base::IPAddr a;
    a.is4 = true;
    a.bytes[0] = 10, a.bytes[1] = uint8_t(i >> 16), a.bytes[2] = uint8_t(i >> 8), a.bytes[3] = uint8_t(i);
    all.emplace_back(a);
    clk.advance(1);  // every entry a little younger than the one before
    ASSERT_TRUE(k->Allow(a).Allowed) << i;
  }
  EXPECT_EQ(k->Overflow.load(), 0u);
  EXPECT_GT(k->Evicted.load(), 0u);
  EXPECT_LE(k->Len(), Keyed::kShards * k->MaxKeys());
  // An address that burns its budget in a full shard is blocked: its events were kept.
  const Keyed::Addr& last = all.back();
  for (int i = 1; i < 20; ++i) k->Allow(last);
  EXPECT_TRUE(k->Blocked(last));
  // The first address was the oldest in its shard and has been dropped for a newer one.
  EXPECT_LT(k->Len(), static_cast<int64_t>(all.size()));
}

TEST(Keyed, PeriodicSweepDropsRecoveredClients) {
  fakeClock clk;
  const Window w[] = {{1s, 5, 0}};
  auto k = NewKeyed(200'000, w, clk.fn());
  for (int i = 0; i < 200; ++i) {
    base::IPAddr a;
    a.is4 = true;
    a.bytes = {192, 0, uint8_t(i >> 8), uint8_t(i)};
    k->Allow(a);
  }
  EXPECT_EQ(k->Len(), 200);
  // Each shard sweeps at most once per 10 s, on a committed request that lands in it.
  clk.advance(Keyed::kSweepEvery + 1);
  for (int i = 0; i < 10'000; ++i) {
    base::IPAddr a;
    a.is4 = false;
    a.bytes[0] = 0x20, a.bytes[1] = 0x01, a.bytes[14] = uint8_t(i >> 8), a.bytes[15] = uint8_t(i);
    k->take(a, false);  // checks never sweep
  }
  EXPECT_EQ(k->Len(), 200);
  for (int i = 0; i < 2000; ++i) {
    base::IPAddr a;
    a.is4 = false;
    a.bytes[0] = 0x20, a.bytes[1] = 0x02, a.bytes[14] = uint8_t(i >> 8), a.bytes[15] = uint8_t(i);
    k->Allow(a);  // visits every shard once at least; each sweeps and keeps only live entries
  }
  EXPECT_EQ(k->Len(), 2000);
}

// Many threads on one limiter with the clock frozen: exactly the burst is admitted, however
// the compare-and-swap loop, the all-windows mutex and the shard locks interleave.
TEST(Concurrency, ManyThreadsNeverExceedBudget) {
  constexpr int kThreads = 8, kPerThread = 2'000;
  fakeClock clk;  // frozen: exactly the burst is admissible
  const Window one[] = {{1s, 1000, 0}};
  const Window three[] = {{1s, 1000, 0}, {1min, 700, 0}, {1h, 5000, 0}};
  auto g1 = NewGlobal(one, clk.fn());
  auto g3 = NewGlobal(three, clk.fn());
  auto k = NewKeyed(200'000, one, clk.fn());
  std::atomic<int64_t> n1{0}, n3{0}, nk{0}, nkOwn{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      base::IPAddr own;
      own.is4 = true;
      own.bytes = {10, 9, 9, uint8_t(t)};
      for (int i = 0; i < kPerThread; ++i) {
        n1 += g1->Allow().Allowed;
        n3 += g3->Allow().Allowed;
        nk += k->Allow(addr("192.0.2.50")).Allowed;
        nkOwn += k->Allow(own).Allowed;
        k->Blocked(own);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(n1.load(), 1000);
  EXPECT_EQ(n3.load(), 700);
  EXPECT_EQ(nk.load(), 1000);
  EXPECT_EQ(nkOwn.load(), kThreads * 1000);
  EXPECT_EQ(k->Len(), kThreads + 1);
}

// Reads of the clock the limiters use unless given one.
int64_t monotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * sec + ts.tv_nsec;
}

// The default clock is CLOCK_MONOTONIC (time since boot), not the wall clock, which a step
// of the system clock would move by hours.
TEST(Keyed, MonotonicClockByDefault) {
  int64_t before = monotonicNow();
  int64_t got = SteadyClock();
  EXPECT_GE(got, before);
  EXPECT_LE(got, monotonicNow());
  const Window w[] = {{1h, 1, 0}};
  auto k = NewKeyed(1000, w);
  EXPECT_TRUE(k->Allow(addr("192.0.2.1")).Allowed);
  Decision d = k->Allow(addr("192.0.2.1"));
  EXPECT_FALSE(d.Allowed);
  EXPECT_GT(d.Wait, 3500 * sec);
  EXPECT_LE(d.Wait, 3600 * sec);
}

}  // namespace
}  // namespace vorn::ratelimit
