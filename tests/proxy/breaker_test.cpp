// The circuit breaker's transitions under an injected clock, and its races.
#include "proxy/breaker.h"

#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::proxy {
namespace {

// Nanoseconds, the unit the injected clock reports in.
constexpr int64_t kCool = 10'000'000'000;  // 10 s

struct fixture {
  // Starts well above 0, so cool-down arithmetic is not tested only near a zero clock.
  std::atomic<int64_t> now{1'000'000'000'000};
  // Threshold 5 and cool-down kCool; the breaker reads time from now, which tests advance by hand.
  Breaker b{5, kCool, [this] { return now.load(); }};
  void fail(int n) {
    for (int i = 0; i < n; ++i) b.Failure();
  }
};

// A breaker without an injected clock times its cool-down on the monotonic clock: a step of
// the system clock back by an hour would otherwise keep it open for that hour.
TEST(Breaker, DefaultClockIsMonotonic) {
  timespec before{}, after{};
  clock_gettime(CLOCK_MONOTONIC, &before);
  // SteadyNanos() must fall between two CLOCK_MONOTONIC readings taken around it.
  int64_t got = SteadyNanos();
  clock_gettime(CLOCK_MONOTONIC, &after);
  EXPECT_GE(got, int64_t{before.tv_sec} * 1'000'000'000 + before.tv_nsec);
  EXPECT_LE(got, int64_t{after.tv_sec} * 1'000'000'000 + after.tv_nsec);
  Breaker b(1, 0);
  b.Failure();
  EXPECT_EQ(b.State(), Breaker::kOpen);
  EXPECT_TRUE(b.Acquire());  // a cool-down of 0 has passed at once
}

TEST(Breaker, OpensOnlyAfterThresholdConsecutiveFailures) {
  fixture f;
  f.fail(4);
  // The Success between two runs of four resets the count, so eight failures in all leave it
  // closed.
  f.b.Success();
  f.fail(4);
  EXPECT_EQ(f.b.State(), Breaker::kClosed);
  EXPECT_EQ(f.b.Opens(), 0u);
  f.b.Failure();  // the fifth in a row
  EXPECT_EQ(f.b.State(), Breaker::kOpen);
  EXPECT_EQ(f.b.Opens(), 1u);
  EXPECT_FALSE(f.b.Ready());
  EXPECT_FALSE(f.b.Acquire());
  // One nanosecond short of the cool-down still refuses; the full kCool admits.
  f.now += kCool - 1;
  EXPECT_FALSE(f.b.Ready());
  EXPECT_FALSE(f.b.Acquire());
  f.now += 1;
  EXPECT_TRUE(f.b.Ready());
  EXPECT_TRUE(f.b.Acquire());
  EXPECT_EQ(f.b.State(), Breaker::kHalfOpen);
  // Acquire() moved the breaker to half-open and took its one probe, so no one else is admitted.
  EXPECT_FALSE(f.b.Ready());
  EXPECT_FALSE(f.b.Acquire());  // one probe only
}

TEST(Breaker, ProbeOutcomes) {
  enum outcome { success, failure, neutral };
  struct tc {
    const char* name;
    outcome probe;
    int32_t state;
    uint64_t opens;
    bool readyAtOnce;
  };
  const tc cases[] = {
      {"a good probe closes", success, Breaker::kClosed, 1, true},
      {"a failed probe opens for a full cool-down", failure, Breaker::kOpen, 2, false},
      {"a disconnected probe may be retried at once", neutral, Breaker::kOpen, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    f.fail(5);
    f.now += kCool;
    ASSERT_TRUE(f.b.Acquire());
    if (c.probe == success) f.b.Success();
    if (c.probe == failure) f.b.Failure();
    if (c.probe == neutral) f.b.Neutral();
    EXPECT_EQ(f.b.State(), c.state);
    EXPECT_EQ(f.b.Opens(), c.opens);
    EXPECT_EQ(f.b.Ready(), c.readyAtOnce);
    EXPECT_EQ(f.b.Acquire(), c.readyAtOnce);
  }
}

TEST(Breaker, GoodProbeResetsTheFailureCount) {
  fixture f;
  f.fail(5);
  f.now += kCool;
  ASSERT_TRUE(f.b.Acquire());
  f.b.Success();
  f.fail(4);
  EXPECT_EQ(f.b.State(), Breaker::kClosed);
}

TEST(Breaker, LateFailureWhileOpenReArmsTheCoolDownWithoutCounting) {
  fixture f;
  f.fail(5);
  f.now += kCool / 2;
  // Re-arms the cool-down from now: the breaker is ready at 1.5·kCool after opening, not at kCool.
  f.b.Failure();  // an attempt admitted before the opening reports late
  EXPECT_EQ(f.b.Opens(), 1u);
  f.now += kCool / 2;
  EXPECT_FALSE(f.b.Ready());
  f.now += kCool / 2;
  EXPECT_TRUE(f.b.Ready());
}

TEST(Breaker, LateSuccessWhileOpenCloses) {
  fixture f;
  f.fail(5);
  f.b.Success();
  EXPECT_EQ(f.b.State(), Breaker::kClosed);
  EXPECT_TRUE(f.b.Acquire());
}

TEST(Breaker, NeutralOutsideHalfOpenChangesNothing) {
  fixture f;
  f.fail(4);
  // Outside half-open, Neutral leaves the count of four intact, so one more Failure opens the
  // breaker.
  f.b.Neutral();
  f.b.Failure();
  EXPECT_EQ(f.b.State(), Breaker::kOpen);  // the count survived
  f.b.Neutral();
  EXPECT_FALSE(f.b.Ready());  // still cooling down
}

TEST(Breaker, ExactlyOneConcurrentAcquireWinsTheProbe) {
  for (int round = 0; round < 20; ++round) {
    fixture f;
    f.fail(5);
    f.now += kCool;
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        while (!go.load()) {
        }
        // Eight threads, started together by the spin on go, each try 100 Acquires; only the first
        // moves the breaker to half-open and wins.
        for (int k = 0; k < 100; ++k)
          if (f.b.Acquire()) winners++;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
  }
}

TEST(Breaker, ConcurrentFailuresReachingTheThresholdCountOneOpening) {
  fixture f;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // 400 failures, far past the threshold, count one opening, because failures while open do
      // not add to Opens().
      for (int k = 0; k < 50; ++k) f.b.Failure();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.b.State(), Breaker::kOpen);
  EXPECT_EQ(f.b.Opens(), 1u);
}

}  // namespace
}  // namespace vorn::proxy
