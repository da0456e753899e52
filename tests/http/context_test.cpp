/*
 * Tests for Context, a cancellation object bound to an executor. The first Cancel or passed
 * deadline fixes its error. Wait coroutines wake on it, and Watchers and OnDone callbacks run
 * once, posted to the executor rather than run on the cancelling thread. Each test cancels from a
 * second thread, then drives the io_context so the posted wake-ups run. Checks made before run_for
 * therefore see nothing delivered yet.
 */
#include "http/context.h"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace vorn::http {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(Context, FirstReasonWins) {
  asio::io_context io;
  Context c(io.get_executor());
  EXPECT_FALSE(c.Done());
  EXPECT_TRUE(c.Err().Empty());
  // Cancel with no argument records ErrCanceled; the later "later" reason is dropped because the
  // error is already set.
  c.Cancel();
  c.Cancel(base::Error::New("later"));
  EXPECT_TRUE(c.Done());
  EXPECT_TRUE(base::Is(c.Err(), ErrCanceled()));
  EXPECT_EQ(c.Err().Message(), "context canceled");
  c.SetDeadline(Clock::now() - 1s);  // ended already: stays canceled
  EXPECT_TRUE(base::Is(c.Err(), ErrCanceled()));
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  asio::io_context io;
  Context c(io.get_executor());
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await c.Wait();
        woke = true;
      },
      asio::detached);
  io.poll();  // the waiter is parked now
  ASSERT_FALSE(woke);
  // The custom reason given on the other thread becomes Err's message, as checked below once the
  // loop has run.
  std::thread t([&] { c.Cancel(base::Error::New("client gone")); });
  t.join();
  // run_for bounds the wait, so a lost wake-up fails the expectation instead of hanging the test.
  io.run_for(2s);
  EXPECT_TRUE(woke);
  EXPECT_EQ(c.Err().Message(), "client gone");
}

// Records how often ContextDone fires and on which thread, so tests can check delivery goes
// through the executor.
struct countingWatcher : Context::Watcher {
  int calls = 0;
  std::thread::id on;
  void ContextDone() override {
    ++calls;
    on = std::this_thread::get_id();
  }
};

TEST(Context, WatchersRunOnceOnTheExecutorAndOnlyWhileRegistered) {
  asio::io_context io;
  Context c(io.get_executor());
  countingWatcher kept, removed, late;
  ASSERT_TRUE(c.AddWatcher(&kept));
  ASSERT_TRUE(c.AddWatcher(&removed));
  c.RemoveWatcher(&removed);
  c.RemoveWatcher(&removed);  // twice is harmless
  std::thread t([&] { c.Cancel(); });
  t.join();
  EXPECT_EQ(kept.calls, 0);  // not on the cancelling thread
  io.run_for(1s);
  EXPECT_EQ(kept.calls, 1);
  EXPECT_EQ(kept.on, std::this_thread::get_id());
  EXPECT_EQ(removed.calls, 0);
  // AddWatcher returns false once the context has ended, and the rejected watcher is not called
  // even after the loop runs again.
  EXPECT_FALSE(c.AddWatcher(&late));  // ended already
  io.run_for(100ms);
  EXPECT_EQ(late.calls, 0);
}

TEST(Context, OnDoneRunsOnceOnTheExecutorAndNeverAfterItsScope) {
  asio::io_context io;
  Context c(io.get_executor());
  int kept = 0, gone = 0;
  std::thread::id on;
  Context::OnDone keep(c, [&] {
    ++kept;
    on = std::this_thread::get_id();
  });
  ASSERT_TRUE(keep);
  {
    // Destroyed before Cancel, so its callback must never run and gone stays 0.
    Context::OnDone scoped(c, [&] { ++gone; });
    ASSERT_TRUE(scoped);
  }
  std::thread t([&] { c.Cancel(); });
  t.join();
  EXPECT_EQ(kept, 0);  // not on the cancelling thread
  io.run_for(1s);
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(on, std::this_thread::get_id());
  EXPECT_EQ(gone, 0);
  c.Cancel(base::Error::New("again"));
  // run_for leaves the io_context stopped once it runs out of work, so restart is needed; the
  // second Cancel must not deliver to keep again.
  io.restart();
  io.run_for(100ms);
  EXPECT_EQ(kept, 1);

  // Ended already: nothing registered, and the callback never runs.
  int late = 0;
  {
    Context::OnDone after(c, [&] { ++late; });
    EXPECT_FALSE(after);
    io.restart();
    io.run_for(100ms);
  }
  EXPECT_EQ(late, 0);
}

// The watcher leaves its scope while the cancelling thread's wake-up is already on its way.
TEST(Context, OnDoneLeftBeforeAPostedWakeUpIsNotCalled) {
  asio::io_context io;
  Context c(io.get_executor());
  int calls = 0;
  {
    Context::OnDone w(c, [&] { ++calls; });
    ASSERT_TRUE(w);
    std::thread t([&] { c.Cancel(); });
    t.join();  // the wake-up is posted, not run
  }
  io.run_for(1s);
  // The scope closed after the wake-up was posted but before io ran it, so the posted handler must
  // find the callback gone.
  EXPECT_EQ(calls, 0);
}

TEST(Context, DeadlineEndsTheContextAndOnlyEarlierOnesCount) {
  asio::io_context io;
  Context c(io.get_executor());
  auto start = Clock::now();
  c.SetDeadline(start + 10s);
  c.SetDeadline(start + 50ms);  // earlier: replaces
  c.SetDeadline(start + 20s);   // later: ignored
  // Deadline keeps the earliest time set: 10s, then 50ms replaces it, and 20s is ignored, leaving
  // start + 50ms.
  EXPECT_EQ(*c.Deadline(), start + 50ms);
  Clock::time_point ended;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await c.Wait();
        ended = Clock::now();
      },
      asio::detached);
  // Returns after the 50ms deadline fires and the waiter finishes, well before 5s.
  io.run_for(5s);
  ASSERT_TRUE(c.Done());
  EXPECT_TRUE(base::Is(c.Err(), ErrDeadlineExceeded()));
  EXPECT_EQ(c.Err().Message(), "context deadline exceeded");
  EXPECT_GE(ended, start + 50ms);

  Context past(io.get_executor());
  // A deadline already in the past ends the context immediately, without running the loop.
  past.SetDeadline(Clock::now() - 1ms);
  EXPECT_TRUE(base::Is(past.Err(), ErrDeadlineExceeded()));
}

TEST(Context, WaitIsAbandonedWhenTheOtherOperationWins) {
  asio::io_context io;
  auto c = std::make_unique<Context>(io.get_executor());
  c->SetDeadline(Clock::now() + 1h);
  int winner = -1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, 10ms);
        // The 10ms timer beats the one-hour deadline, so r holds index 0 and the || operator
        // abandons Wait.
        auto r = co_await (t.async_wait(asio::use_awaitable) || c->Wait());
        winner = static_cast<int>(r.index());
        io.stop();  // the deadline timer would keep the loop busy for an hour
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_EQ(winner, 0);
  EXPECT_FALSE(c->Done());
  // Ending and destroying the context with its wake-up still queued is safe.
  c->Cancel();
  // The context is destroyed while its wake-up is still queued; the run afterwards drains that
  // queued handler.
  c.reset();
  io.restart();
  io.run_for(100ms);
}

}  // namespace
}  // namespace vorn::http
