#include "ratelimit/concurrency.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async.h"
#include "workers.h"

namespace vorn::ratelimit {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_ptr<Concurrency> gate(int64_t cap, base::Duration wait) {
  auto g = NewConcurrency(cap, wait);
  EXPECT_TRUE(g.has_value());
  return *g;
}

// Runs one Acquire on `io` (on this thread) and answers its result and how long it took.
struct outcome {
  bool got = false;
  Clock::duration took{};
};
outcome acquireOn(asio::io_context& io, Concurrency& g, http::Context* ctx) {
  std::optional<bool> res;
  auto start = Clock::now();
  asio::co_spawn(io, g.Acquire(ctx), [&](std::exception_ptr e, bool got) {
    if (e) std::rethrow_exception(e);
    res = got;
  });
  io.restart();
  while (!res) io.run_one_for(10s);
  return {*res, Clock::now() - start};
}

using test::worker;

TEST(Concurrency, CapacityBoundsAndZeroWaitRefusesAtOnce) {
  EXPECT_FALSE(NewConcurrency(0, 0s).has_value());
  auto g = gate(2, 0s);
  asio::io_context io;
  EXPECT_TRUE(g->TryAcquire());
  EXPECT_TRUE(acquireOn(io, *g, nullptr).got);
  EXPECT_EQ(g->InFlight(), 2);
  EXPECT_FALSE(g->TryAcquire());
  auto third = acquireOn(io, *g, nullptr);
  EXPECT_FALSE(third.got);
  EXPECT_LT(third.took, 1s);
  g->Release();
  EXPECT_EQ(g->InFlight(), 1);
  EXPECT_TRUE(acquireOn(io, *g, nullptr).got);
  g->Release();
  g->Release();
  EXPECT_EQ(g->InFlight(), 0);
  EXPECT_EQ(g->Cap(), 2);
}

TEST(Concurrency, WaiterTimesOutOrGetsAReleasedSlot) {
  auto g = gate(1, 100ms);
  asio::io_context io;
  ASSERT_TRUE(g->TryAcquire());
  auto late = acquireOn(io, *g, nullptr);
  EXPECT_FALSE(late.got);
  EXPECT_GE(late.took, 100ms);
  EXPECT_EQ(g->Waiting(), 0);
  EXPECT_EQ(g->InFlight(), 1);

  // Released from another thread after 20 ms: the waiter takes that slot.
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    g->Release();
  });
  auto served = acquireOn(io, *g, nullptr);
  releaser.join();
  EXPECT_TRUE(served.got);
  EXPECT_EQ(g->InFlight(), 1);
  g->Release();
  EXPECT_EQ(g->InFlight(), 0);
}

TEST(Concurrency, CancelledWaiterLeavesWithoutTakingTheSlot) {
  auto g = gate(1, 30s);
  asio::io_context io;
  http::Context ctx(io.get_executor());
  ASSERT_TRUE(g->TryAcquire());
  std::thread client([&] {
    EXPECT_TRUE(vorn::test::Eventually([&] { return g->Waiting() == 1; }));
    ctx.Cancel();
  });
  auto r = acquireOn(io, *g, &ctx);
  client.join();
  EXPECT_FALSE(r.got);
  EXPECT_LT(r.took, 10s);
  EXPECT_EQ(g->Waiting(), 0);
  // An ended context does not even join the line.
  EXPECT_FALSE(acquireOn(io, *g, &ctx).got);
  g->Release();
  EXPECT_EQ(g->InFlight(), 0);
  EXPECT_TRUE(g->TryAcquire());  // the slot is free again
  g->Release();
}

// A worker shutting down destroys its parked waiters: they leave the line, and a slot
// already granted to one but never used goes back.
TEST(Concurrency, WaitersDestroyedWithTheirWorkerGiveEverythingBack) {
  for (bool grantFirst : {false, true}) {
    SCOPED_TRACE(grantFirst ? "granted, not yet resumed" : "still in line");
    auto g = gate(1, 30s);
    ASSERT_TRUE(g->TryAcquire());
    {
      asio::io_context io;
      asio::co_spawn(io, g->Acquire(nullptr), asio::detached);
      io.poll();
      ASSERT_EQ(g->Waiting(), 1);
      if (grantFirst) {
        g->Release();  // taken for the waiter; its wake-up is queued on `io`
        EXPECT_EQ(g->Waiting(), 0);
        EXPECT_EQ(g->InFlight(), 1);
      }
    }
    if (!grantFirst) {
      EXPECT_EQ(g->Waiting(), 0);
      g->Release();
    }
    EXPECT_EQ(g->InFlight(), 0);
  }
}

// Waiters parked on different workers are served in the order in which they began waiting,
// each resumed on its own worker's thread; newcomers do not overtake them.
TEST(Concurrency, WaitersAreServedInArrivalOrderOnTheirOwnThreads) {
  constexpr int kWaiters = 4;
  auto g = gate(1, 30s);
  std::vector<std::unique_ptr<worker>> workers;
  for (int i = 0; i < kWaiters; ++i) workers.push_back(std::make_unique<worker>());
  ASSERT_TRUE(g->TryAcquire());

  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> done{0};
  std::atomic<bool> wrongThread{false};
  for (int i = 0; i < kWaiters; ++i) {
    auto& w = *workers[i];
    asio::co_spawn(
        w.io,
        [&, i]() -> asio::awaitable<void> {
          bool got = co_await g->Acquire(nullptr);
          if (std::this_thread::get_id() != w.t.get_id()) wrongThread = true;
          if (got) {
            std::lock_guard lk(mu);
            order.push_back(i);
          }
          // Hold the slot a moment so that a wrong hand-off would show.
          asio::steady_timer hold(co_await asio::this_coro::executor, 2ms);
          co_await hold.async_wait(asio::use_awaitable);
          if (got) g->Release();
          ++done;
        },
        asio::detached);
    ASSERT_TRUE(vorn::test::Eventually([&] { return g->Waiting() == i + 1; }));
  }
  EXPECT_FALSE(g->TryAcquire());
  g->Release();
  ASSERT_TRUE(vorn::test::Eventually([&] { return done.load() == kWaiters; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(wrongThread.load());
  EXPECT_EQ(g->InFlight(), 0);
  EXPECT_EQ(g->Waiting(), 0);
}

// Releases racing time-outs and cancellations from several workers: at no time are more
// slots held than the capacity, and every slot comes back.
TEST(Concurrency, ReleasesRacingTimeoutsAndCancelsKeepTheCount) {
  constexpr int kWorkers = 3, kTasks = 6, kRounds = 150;
  auto g = gate(2, 300us);
  std::atomic<int> holders{0}, maxHolders{0}, finished{0}, granted{0};
  {
    std::vector<std::unique_ptr<worker>> workers;
    for (int i = 0; i < kWorkers; ++i) workers.push_back(std::make_unique<worker>());
    for (int wi = 0; wi < kWorkers; ++wi)
      for (int ti = 0; ti < kTasks; ++ti) {
        asio::co_spawn(
            workers[wi]->io,
            [&, wi, seed = wi * 100 + ti]() -> asio::awaitable<void> {
              std::minstd_rand rnd(static_cast<unsigned>(seed));
              auto ex = co_await asio::this_coro::executor;
              for (int r = 0; r < kRounds; ++r) {
                auto ctx = std::make_shared<http::Context>(ex);
                // Some requests go away while they wait, ended from another worker's thread.
                if (rnd() % 4 == 0) asio::post(workers[(wi + 1) % kWorkers]->io, [ctx] { ctx->Cancel(); });
                bool got = co_await g->Acquire(ctx.get());
                if (!got) continue;
                ++granted;
                int now = ++holders;
                for (int m = maxHolders.load(); now > m && !maxHolders.compare_exchange_weak(m, now);) {
                }
                asio::steady_timer hold(ex, std::chrono::microseconds(rnd() % 400));
                co_await hold.async_wait(asio::use_awaitable);
                --holders;
                g->Release();
              }
              ++finished;
            },
            asio::detached);
      }
    ASSERT_TRUE(vorn::test::Eventually([&] { return finished.load() == kWorkers * kTasks; }));
  }
  EXPECT_LE(maxHolders.load(), 2);
  EXPECT_GT(granted.load(), 0);
  EXPECT_EQ(g->InFlight(), 0);
  EXPECT_EQ(g->Waiting(), 0);
  EXPECT_TRUE(g->TryAcquire());
  EXPECT_TRUE(g->TryAcquire());
  EXPECT_FALSE(g->TryAcquire());
}

}  // namespace
}  // namespace vorn::ratelimit
