// The front door: the handler of the public listener. It takes the current configuration
// generation once per request, creates the request state, assigns the request id and the
// trace span, answers "/_health", refuses unsupported methods and unsafe paths, takes a slot
// of the concurrency gate, arms the deadlines, runs the generation's handler, stops any
// unexpected failure inside it, and records the route statistics and the access-log line.
//
// Threads: one Gateway serves every worker at once. The generation pointer is swapped
// atomically by the reload path; counters are atomics.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/duration.h"
#include "config/types.h"
#include "gateway/request.h"
#include "http/request.h"
#include "identity/provider.h"
#include "obs/log.h"
#include "obs/metrics.h"
#include "proxy/pool.h"
#include "ratelimit/concurrency.h"
#include "ratelimit/gcra.h"
#include "ratelimit/shared.h"
#include "security/filters.h"
#include "security/mtls.h"

namespace vorn::gateway {

// Hashing for maps keyed by text that are searched with string views (no key copies).
struct textHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One configuration generation as the front door sees it. The compiler of a configuration
// fills the rest (router, routes, global chain, pools); the front door needs only these.
struct compiled {
  std::shared_ptr<const config::Gateway> cfg;
  std::shared_ptr<http::Handler> handler;  // the global chain and the router
  security::ClientIP clientIP;
  std::string certHeader;  // canonical name of the forwarded client-certificate header; "" when none
  std::shared_ptr<const security::ClientCerts> clientCerts;  // null without "client_tls"
  std::shared_ptr<ratelimit::Concurrency> conc;
  base::Duration bodyIdle{0};
  base::Duration maxDuration{0};
  bool accessLog = true;
  // Statistics of every route of the generation (and "_unmatched"), fetched once at compile
  // time so that a request never takes the registry's lock.
  std::unordered_map<std::string, std::shared_ptr<obs::RouteStats>, textHash, std::equal_to<>> stats;
  std::shared_ptr<obs::Metrics> metrics;
  // One pool per service; pools carry over to the next generation when unchanged.
  std::unordered_map<std::string, std::shared_ptr<proxy::Pool>> pools;
  // One provider per identity provider; carried over like the pools.
  std::unordered_map<std::string, std::shared_ptr<vorn::identity::Provider>> providers;
  // The connections to server.redis (null without it); carried over while the section and
  // the password it names are unchanged.
  std::shared_ptr<ratelimit::RedisClient> redis;
};

class route;
struct stripList;
class authBuilder;

// Rejection counters and the in-flight gauge.
struct counters {
  obs::CounterRef badRequest, concurrency, rateLimit, ipFilter, auth, authLockout, authUnavailable, bodyLimit, notFound,
      method, panics;
  std::atomic<int64_t> inflight{0};
};

// Registers the counter series (and the "vorn_inflight_requests" gauge over `c.inflight`).
void registerCounters(obs::Metrics& m, counters& c);

class Gateway final : public http::Handler {
 public:
  // Builds the gateway and its first generation from a validated document ("New" of the
  // request pipeline). The logger is the process logger; the registry is the process's.
  static base::Result<std::unique_ptr<Gateway>> New(std::shared_ptr<const config::Gateway> cfg, obs::Logger log,
                                                    std::shared_ptr<obs::Metrics> metrics);
  // A gateway with no generation yet (tests install one with Swap).
  Gateway(obs::Logger log, std::shared_ptr<obs::Metrics> metrics);
  ~Gateway() override;

  // Builds a generation from `cfg`; pools and identity providers of `previous` whose
  // fingerprints are unchanged carry over. On failure, what this call created is closed and
  // nothing changes. Never runs twice at once (start-up, then the reload task).
  base::Result<std::shared_ptr<const compiled>> compile(std::shared_ptr<const config::Gateway> cfg,
                                                        const compiled* previous);
  // Closes the pools and providers of the current generation and any that wait for their
  // retirement (shutdown).
  void Close();
  // Compiles `cfg` with the current generation at hand and swaps it in; pools of the
  // previous generation that the new one does not carry over are closed after the
  // retirement delay (requests still running on them keep working until then). On error
  // nothing changes. Called by one task at a time (the reload watcher).
  base::Status Reload(std::shared_ptr<const config::Gateway> cfg);
  // How long replaced pools stay open (120 s; tests shorten it).
  void SetRetireDelay(base::Duration d) { retireDelay_ = d; }
  base::Result<std::shared_ptr<route>> compileRoute(std::shared_ptr<proxy::Pool> pool,
                                                    std::shared_ptr<ratelimit::Keyed> lockout, authBuilder& builder,
                                                    std::shared_ptr<const stripList> strip, const config::Server& srv,
                                                    const config::Service& svc, const config::Route& rt);

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

  // The current generation; the reload path swaps it.
  std::shared_ptr<const compiled> Current() const { return cur_.load(std::memory_order_acquire); }
  void Swap(std::shared_ptr<const compiled> next) { cur_.store(std::move(next), std::memory_order_release); }

  bool Draining() const { return draining_.load(std::memory_order_acquire); }
  void SetDraining() { draining_.store(true, std::memory_order_release); }
  // The configuration document of the current generation (null before the first).
  std::shared_ptr<const config::Gateway> Config() const;
  // The current generation's client-certificate verifier, or null.
  std::shared_ptr<const security::ClientCerts> ClientCerts() const;

  counters& Counters() { return c_; }
  obs::Metrics& MetricsRegistry() { return *metrics_; }

  // Statistics and access log of one request.
  void finish(const compiled& gen, respWriter& w, http::Request& r);

 private:
  asio::awaitable<void> serve(const compiled& gen, respWriter& w, http::Request& r, reqState& st);
  void closeRetiring();

  std::atomic<std::shared_ptr<const compiled>> cur_;
  base::Duration retireDelay_{std::chrono::seconds(120)};
  std::shared_ptr<class retirer> retirer_;  // created at the first retirement
  // Generations whose gauges read "whatever generation is current".
  bool generationGauges_ = false;
  std::atomic<bool> draining_{false};
  obs::Logger log_;
  std::shared_ptr<obs::Metrics> metrics_;
  std::shared_ptr<proxy::Buffers> buffers_;
  counters c_;
};

// True for the methods the gateway forwards at all.
bool allowedMethod(std::string_view m);

}  // namespace vorn::gateway
