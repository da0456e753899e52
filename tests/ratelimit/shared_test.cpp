// The Redis client's lifetimes: checks waiting on several workers when the client is closed
// (as a reload's retirer does) and then dropped, while the connections still wind down.
#include "ratelimit/shared.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/async.h"
#include "workers.h"

namespace vorn::ratelimit {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

using test::worker;

// A Redis that loads the script (the first command on a connection) and never answers
// anything after it; counts the checks it was sent.
struct silentRedis {
  worker w;
  tcp::acceptor acc{w.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<int> checks{0};

  silentRedis() { asio::co_spawn(w.io, accept(), asio::detached); }
  ~silentRedis() {
    asio::post(w.io, [this] { acc.close(); });
    w.stop();  // before the acceptor goes
  }
  uint16_t port() const { return acc.local_endpoint().port(); }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(w.io, serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket s) {
    std::string seen;
    bool loaded = false;
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      seen.append(buf, n);
      if (!loaded && seen.find("SCRIPT") != std::string::npos) {
        loaded = true;
        static const std::string sha = "$40\r\n0123456789abcdef0123456789abcdef01234567\r\n";
        co_await asio::async_write(s, asio::buffer(sha), asio::as_tuple(asio::use_awaitable));
      }
      for (size_t at = seen.find("EVALSHA"); at != std::string::npos; at = seen.find("EVALSHA", at + 1)) checks++;
      seen.erase(0, seen.size() > 8 ? seen.size() - 8 : 0);  // keep a name cut in two
    }
  }
};

TEST(RedisClient, CloseWhileChecksWaitThenDropTheClient) {
  silentRedis redis;
  std::vector<std::unique_ptr<worker>> workers;
  for (int i = 0; i < 2; i++) workers.push_back(std::make_unique<worker>());

  RedisOptions o;
  o.host = "127.0.0.1";
  o.port = redis.port();
  o.timeout = 5s;  // far beyond the test: only the close may end the checks
  o.prefix = "t:";
  auto client = RedisClient::New(o, obs::Logger(), nullptr);
  const Window w[] = {{std::chrono::seconds(60), 2, 0}};
  auto limiter = std::make_shared<SharedLimiter>(client, "rl", w, NewKeyed(100, w), nullptr);

  const Keyed::Addr client1 = *base::ParseAddr("10.0.0.1");
  constexpr int kPerWorker = 20;
  std::atomic<int> done{0}, admitted{0};
  for (auto& wk : workers)
    for (int i = 0; i < kPerWorker; i++)
      asio::co_spawn(
          wk->io,
          [&, limiter]() -> asio::awaitable<void> {
            auto d = co_await limiter->Take(client1, true);
            admitted += d.Allowed ? 1 : 0;
            done++;
          },
          asio::detached);
  // Every check is on the wire, unanswered.
  ASSERT_TRUE(vorn::test::Eventually([&] { return redis.checks.load() >= 2 * kPerWorker; })) << redis.checks.load();
  EXPECT_EQ(done.load(), 0);

  auto closed = Clock::now();
  client->Close();
  client->Close();  // twice is harmless
  client.reset();
  ASSERT_TRUE(vorn::test::Eventually([&] { return done.load() == 2 * kPerWorker; }));
  EXPECT_LT(Clock::now() - closed, 2s);
  // Decided by the local limiter: its budget of two, once per worker's share of one key.
  EXPECT_EQ(admitted.load(), 2);
  limiter.reset();  // the last reference to the client goes while its connections wind down
  for (auto& wk : workers) asio::post(wk->io, [] {});
}

}  // namespace
}  // namespace vorn::ratelimit
