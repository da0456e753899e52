// Target choice, the retry budget, back-off and the cancellable sleep of the attempt loop, and
// the health loop's stop in the middle of a sweep.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "proxy/pool.h"

namespace vorn::proxy {

// Writes Pool's retrying_ counter directly, so a test can set how many requests are already
// retrying without running any.
struct poolTestPeer {
  static void setRetrying(Pool& p, int64_t n) { p.retrying_.store(n); }
};

namespace {

using namespace std::chrono_literals;

// Builds a pool whose targets sit on loopback ports 1000, 1001 and so on. A threshold of 1 lets a
// single Failure() open a target's breaker, and the one-hour timeout keeps it open for the whole
// test.
std::shared_ptr<Pool> makePool(size_t targets, config::HealthCheck hc = {}) {
  config::Service svc;
  svc.name = "svc";
  for (size_t i = 0; i < targets; ++i) svc.targets.push_back("http://127.0.0.1:" + std::to_string(1000 + i));
  svc.circuit_breaker.threshold = 1;
  svc.circuit_breaker.timeout = std::chrono::hours(1);
  svc.health_check = hc;
  auto p = NewPool(obs::NewMetrics(), obs::Logger(), NewBuffers(131072), svc);
  EXPECT_TRUE(p.has_value());
  return *p;
}

TEST(Pick, ChoosesAmongHealthyReadyTargets) {
  struct tc {
    const char* name;
    std::vector<bool> healthy;
    std::vector<bool> open;
    std::vector<int64_t> inflight;
    std::vector<uint64_t> draws;  // the random indexes, in order (cycled)
    int avoid;                    // -1: none
    int want;                     // -1: none
  };
  // Read each case with its draws: two draws name the candidates, the one with fewer attempts in
  // flight wins, and a tie goes to the first draw. For example, inflight {5, 2} with draws {0, 1}
  // gives target 1.
  const tc cases[] = {
      {"the first draw wins a tie", {true, true}, {false, false}, {2, 2}, {0, 1}, -1, 0},
      {"fewer attempts in flight wins", {true, true}, {false, false}, {5, 2}, {0, 1}, -1, 1},
      {"a repeated draw is no second candidate",
       {true, true, true},
       {false, false, false},
       {5, 5, 0},
       {0, 0, 0, 0},
       -1,
       0},
      {"unhealthy targets are passed over", {false, true}, {false, false}, {0, 9}, {0, 0, 0, 0}, -1, 1},
      {"with none healthy, health is ignored", {false, false}, {false, false}, {0, 0}, {1, 0}, -1, 1},
      {"a healthy target with an open breaker counts as unavailable",
       {true, false},
       {true, false},
       {0, 0},
       {0, 0, 0, 0},
       -1,
       1},
      {"open breakers are passed over", {true, true}, {false, true}, {9, 0}, {1, 1, 1, 1}, -1, 0},
      {"the failed target is avoided", {true, true}, {false, false}, {0, 9}, {0, 0, 0, 0}, 0, 1},
      {"the failed target comes back when the other refuses", {true, true}, {false, true}, {0, 0}, {0, 1}, 0, 0},
      {"nothing admits", {true, true}, {true, true}, {0, 0}, {0, 1}, -1, -1},
      {"one target: health does not count", {false}, {false}, {0}, {0}, 0, 0},
      {"one target: only its breaker stops it", {true}, {true}, {0}, {0}, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = makePool(c.healthy.size());
    size_t next = 0;
    // The stub ignores its argument and hands out the case's draws in order, wrapping round, so
    // the draws alone decide which targets pick samples.
    p->SetRandForTest([&](uint64_t) { return c.draws[next++ % c.draws.size()]; });
    const auto& ts = p->Targets();
    for (size_t i = 0; i < ts.size(); ++i) {
      ts[i]->healthy = c.healthy[i];
      // One Failure() is enough to open the breaker, because makePool sets the threshold to 1.
      if (c.open[i]) ts[i]->breaker->Failure();
      ts[i]->inflight = c.inflight[i];
    }
    Target* got = p->pick(c.avoid < 0 ? nullptr : ts[c.avoid].get());
    Target* want = c.want < 0 ? nullptr : ts[c.want].get();
    EXPECT_EQ(got, want);
    for (auto& t : ts) t->inflight = 0;
  }
}

TEST(Pick, SpreadsOverTwoEqualTargets) {
  auto p = makePool(2);
  int hits[2] = {0, 0};
  // Uses the pool's own random source; each target must win more than 800 of the 2000 picks, i.e.
  // over 40%.
  for (int i = 0; i < 2000; ++i) hits[p->pick(nullptr) == p->Targets()[0].get() ? 0 : 1]++;
  EXPECT_GT(hits[0], 800);
  EXPECT_GT(hits[1], 800);
}

TEST(RetryBudget, BoundsOfTheBalance) {
  retryBudget b;
  // A fresh budget allows three withdrawals and is then empty, and each withdrawal takes 1000
  // tokens (see the next test, where 999 is too few).
  EXPECT_TRUE(b.withdraw());
  EXPECT_TRUE(b.withdraw());
  EXPECT_TRUE(b.withdraw());
  EXPECT_FALSE(b.withdraw());
  EXPECT_EQ(b.tokens.load(), 0);
  // A deposit adds 200 only while the balance is below 20000: 19999 becomes 20199, and a second
  // deposit leaves it there.
  b.tokens = 19999;
  b.deposit();
  EXPECT_EQ(b.tokens.load(), 20199);
  b.deposit();
  EXPECT_EQ(b.tokens.load(), 20199);

  // Uncapped, 4000 deposits from 10000 would reach 810000; racing threads must still stop between
  // 20000 and 20199.
  b.tokens = 10000;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) b.deposit();
    });
  for (auto& t : threads) t.join();
  EXPECT_GE(b.tokens.load(), 20000);
  EXPECT_LE(b.tokens.load(), 20199);
}

// With two requests retrying, a newcomer passes without touching the budget. At three it must
// withdraw 1000 tokens, so 999 refuses and 1000 admits, leaving 0.
TEST(RetryBudget, ConsultedOnlyFromTheThirdRetryingRequest) {
  auto p = makePool(2);
  p->Budget().tokens = 999;
  poolTestPeer::setRetrying(*p, 2);
  EXPECT_TRUE(p->allowRetry(false));
  poolTestPeer::setRetrying(*p, 3);
  EXPECT_FALSE(p->allowRetry(false));
  EXPECT_TRUE(p->allowRetry(true));  // already retrying: the budget is not touched
  EXPECT_EQ(p->Budget().tokens.load(), 999);
  p->Budget().tokens = 1000;
  EXPECT_TRUE(p->allowRetry(false));
  EXPECT_EQ(p->Budget().tokens.load(), 0);
}

// The range is [base/2, base], where base is 5 ms doubled per retry and capped at 200 ms: n=5
// gives 80–160 ms and n=6 hits the cap. n=64 and n=-1 give 0.
TEST(Backoff, RangesPerRetry) {
  struct tc {
    int n;
    base::Duration lo, hi;
  };
  const tc cases[] = {
      {0, 2500us, 5ms},  {1, 5ms, 10ms},     {4, 40ms, 80ms}, {5, 80ms, 160ms},
      {6, 100ms, 200ms}, {40, 100ms, 200ms}, {64, 0ms, 0ms},  {-1, 0ms, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    base::Duration lo = base::Duration::max(), hi = base::Duration::min();
    for (int i = 0; i < 2000; ++i) {
      base::Duration d = backoff(c.n);
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    EXPECT_GE(lo, c.lo);
    EXPECT_LE(hi, c.hi);
    // The jitter covers the range rather than sticking to one end.
    EXPECT_LE(lo - c.lo, (c.hi - c.lo) / 10);
    EXPECT_LE(c.hi - hi, (c.hi - c.lo) / 10);
  }
}

TEST(SleepCtx, ElapsesOrEndsWithTheContext) {
  asio::io_context io;
  // cut and already start true, so a sleep that never finished would leave them true and fail the
  // checks.
  bool full = false, cut = true, already = true;
  http::Context a(io.get_executor()), b(io.get_executor()), c(io.get_executor());
  c.Cancel();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { full = co_await sleepCtx(a, 1ms); }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { cut = co_await sleepCtx(b, 1h); }, asio::detached);
  // c was cancelled before the sleep began, so sleepCtx must answer false without waiting the
  // hour.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { already = co_await sleepCtx(c, 1h); }, asio::detached);
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    // Ending b from another thread is the only thing that lets io.run() return before the
    // hour-long timer fires.
    b.Cancel();
  });
  io.run();  // returns only when no timer is left waiting
  canceller.join();
  EXPECT_TRUE(full);
  EXPECT_FALSE(cut);
  EXPECT_FALSE(already);
}

// The probe hangs because the upstream never answers, and Close() stops the loop mid-sweep. The
// target must keep its initial state: healthy, with both counters at 0.
TEST(HealthLoop, CloseDuringASweepChangesNothing) {
  // An upstream that accepts probes and never answers.
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::atomic<int> accepted{0};
  std::vector<asio::ip::tcp::socket> held;
  // Each accepted socket is kept in held so the probe never sees its connection close, and the
  // accept re-arms itself for the next one.
  std::function<void()> accept = [&] {
    acc.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      held.push_back(std::move(s));
      accepted++;
      accept();
    });
  };
  accept();
  std::thread server([&] { io.run(); });

  config::Service svc;
  svc.name = "svc";
  svc.targets = {"http://127.0.0.1:" + std::to_string(acc.local_endpoint().port())};
  svc.health_check = {"/healthz", 10ms, 30s, 2, 1};
  auto p = NewPool(obs::NewMetrics(), obs::Logger(), NewBuffers(131072), svc);
  ASSERT_TRUE(p.has_value());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (accepted.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Exactly one connection means a single probe is in flight when Close() is called.
  ASSERT_EQ(accepted.load(), 1);
  (*p)->Close();  // returns once the probe in flight has ended
  const Target& t = *(*p)->Targets().front();
  EXPECT_TRUE(t.healthy.load());
  EXPECT_EQ(t.hcFail, 0);
  EXPECT_EQ(t.hcOK, 0);
  // The acceptor and sockets are closed on io's own thread. The cancelled accept gets an error and
  // does not re-arm, so io.run() runs out of work and the server thread joins.
  asio::post(io, [&] {
    acc.close();
    held.clear();
  });
  server.join();
}

}  // namespace
}  // namespace vorn::proxy
