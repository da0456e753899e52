// Limits shared by several gateway instances through one Redis server: the same generic cell
// rate algorithm as the local limiters, run atomically inside Redis by one Lua script (loaded
// once, called by its SHA-1), on Redis's own clock so that the instances' clocks never meet.
//
// RedisClient keeps one connection per worker (io_context), created by the first check made
// on that worker. Checks made while a batch is on the wire queue up and leave in the next
// write, so at high concurrency one round trip carries many checks; replies are matched in
// order. A check that has no answer within the time-out, or that finds the connection down or
// degraded, reports "no answer" at once and the caller decides locally (fail-open to the local
// limiter). Connections reconnect by themselves with backoff.
//
// Threads: a connection and its queue are touched only on their worker's thread; the client's
// connection table and state are behind a mutex. A connection's coroutines own (shared) all
// they read, so Close only has to post a close to each worker; it never waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "obs/log.h"
#include "obs/metrics.h"
#include "ratelimit/gcra.h"

namespace vorn::http {
class TLSClientConfig;
}

namespace vorn::ratelimit {

namespace asio = boost::asio;

struct RedisOptions {
  std::string host;
  uint16_t port = 0;
  std::string password;                          // empty: no AUTH
  std::shared_ptr<http::TLSClientConfig> tls;    // null: plain TCP
  std::chrono::nanoseconds timeout{50'000'000};  // per check
  std::string prefix;                            // of every key
};

// The Lua script (exposed for tests).
std::string_view GcraScript();

class RedisClient : public std::enable_shared_from_this<RedisClient> {
 public:
  struct conn;

  // Registers the counters; the gauge waits for Publish.
  static std::shared_ptr<RedisClient> New(RedisOptions opts, obs::Logger log, std::shared_ptr<obs::Metrics> metrics);
  // Registers the gauge "vorn_redis_connected" (owned by this client, taking it over from a
  // predecessor): called once the client is in use, so that a client made for a
  // configuration that is then rejected never replaces the one still serving.
  void Publish();
  RedisClient(RedisOptions opts, obs::Logger log, std::shared_ptr<obs::Metrics> metrics);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Runs the script for `key` over the windows; with commit the request is recorded when
  // admitted. nullopt: no answer in time (the caller decides locally).
  asio::awaitable<std::optional<Decision>> Check(std::string key, std::span<const gcra> windows, bool commit);
  // Ends every connection (posted to its worker) and removes the gauge; later checks get no
  // answer. Safe from any thread, twice too.
  void Close();

  const RedisOptions& Options() const { return opts_; }
  // True while every connection made so far is up and answering in time.
  bool Connected() const { return connected_.load(std::memory_order_relaxed) == 1; }

  // Called by the connections (their thread) when their state changes.
  void noteState(const conn* c, bool ok);

  struct stats {
    obs::CounterRef checks, batches, fallbacks;
  };
  const stats& Stats() const { return stats_; }

 private:
  std::shared_ptr<conn> connFor(const asio::any_io_executor& ex);

  const RedisOptions opts_;
  obs::Logger log_;
  std::shared_ptr<obs::Metrics> metrics_;
  stats stats_;
  std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<void*, std::shared_ptr<conn>> conns_;  // by io_context
  std::unordered_map<const conn*, bool> states_;
  std::atomic<int> connected_{-1};  // -1 not yet known, 0 no, 1 yes
};

// One rate limit (or the lockout) shared through Redis, with the local limiter that decides
// whenever Redis has no answer in time.
class SharedLimiter {
 public:
  // `name` tells this limit's keys apart from every other's (the same on every instance);
  // exactly one of keyed and global is set.
  SharedLimiter(std::shared_ptr<RedisClient> redis, const std::string& name, std::span<const Window> windows,
                std::shared_ptr<Keyed> keyed, std::shared_ptr<Global> global);

  // Like Keyed::take (commit) or Global::Allow, across every instance.
  asio::awaitable<Decision> Take(const Keyed::Addr& a, bool commit) const;

  const std::shared_ptr<Keyed>& Local() const { return keyed_; }

 private:
  std::shared_ptr<RedisClient> redis_;
  std::string prefix_;  // the client's prefix and the name
  std::vector<gcra> g_;
  std::shared_ptr<Keyed> keyed_;
  std::shared_ptr<Global> global_;
};

}  // namespace vorn::ratelimit
