// Upstream pools: one per configured service, forwarding requests to the service's targets
// over one shared client transport through the reverse-proxy engine. The pool supplies the
// engine's director, response hook, error handler and copy buffers, and is itself the
// engine's transport (the attempt loop).
//
// Threads: a pool is built on the control thread and then used by every worker at once.
// Per-target state is atomic; the configuration fields never change after NewPool. Close
// runs once, from the reload or shutdown path.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "config/types.h"
#include "http/client.h"
#include "http/request.h"
#include "http/reverse_proxy.h"
#include "obs/log.h"
#include "obs/metrics.h"
#include "proxy/breaker.h"
#include "proxy/control.h"
#include "proxy/info.h"
#include "ratelimit/concurrency.h"

namespace vorn::proxy {

namespace asio = boost::asio;

// The errors a pool answers with 503 "service unavailable".
const base::Error& ErrNoHealthyUpstream();  // "no healthy upstream"
const base::Error& ErrConcurrencyLimit();   // "upstream concurrency limit reached"

// Copy buffers shared by every pool of the process.
class Buffers final : public http::BufferPool {
 public:
  explicit Buffers(size_t size) : size_(size) {}
  // A pooled buffer, or a new one of `size` bytes.
  std::vector<char> Get() override;
  // Keeps a buffer of at least `size` bytes (cut to `size`); drops smaller ones.
  void Put(std::vector<char> buf) override;
  size_t Size() const { return size_; }

 private:
  size_t size_;
  std::mutex mu_;
  std::vector<std::vector<char>> free_;
};
std::shared_ptr<Buffers> NewBuffers(size_t size);

struct Target {
  std::string scheme;    // "http" or "https"
  std::string hostPort;  // what the transport dials: host and port as written
  std::string host;      // host and port as written in the target URL (metric label, Info.Target)
  std::atomic<int64_t> inflight{0};
  std::atomic<bool> healthy{true};
  std::unique_ptr<Breaker> breaker;
  obs::CounterRef requests;
  obs::CounterRef failures;
  int hcOK = 0;  // consecutive good probes; touched only by this target's probe
  int hcFail = 0;
};

// The shared retry budget of a pool: every request deposits, a retry under load withdraws.
struct retryBudget {
  std::atomic<int64_t> tokens{3000};
  // +200 while the balance is below 20,000.
  void deposit();
  // -1,000 when the balance holds it.
  bool withdraw();
};

// The wait before retry n+1 (n retries made): half of min(5 ms << n, 200 ms) plus a uniform
// jitter of up to the same half.
base::Duration backoff(int n);

// Waits `d` on the context's executor; false when the context ended first. The timer is
// stopped on every exit path.
asio::awaitable<bool> sleepCtx(http::Context& ctx, base::Duration d);

// The error comes from the connect step: the connection was never made.
bool isDialError(const base::Error& err);

// How a pool's error answers are written: status and message. The gateway passes one that
// writes its JSON error body with the request's state; without one, a pool answers plain text.
using ErrorWriter = std::function<asio::awaitable<void>(http::ResponseWriter& w, int status, std::string_view message)>;

class Pool final : public http::Handler {
 public:
  ~Pool() override;

  const std::string Name;
  const std::string Fingerprint;

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  // The engine's transport: target choice and the attempt.
  asio::awaitable<base::Result<std::unique_ptr<http::ClientResponse>>> RoundTrip(http::ClientRequest& req);
  // Stops the pool: ends the health loop and waits for it (its probes in flight are not
  // counted), closes idle connections and removes the per-target gauges (the counters
  // stay). Safe to call twice. Called from the control thread it cannot wait; the loop then
  // ends on its own without touching the pool again.
  void Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // A pool replaced by a reload: only requests already running use it, so its connections
  // are closed when idle and no longer kept for reuse (new connections are still made for
  // those requests' retries).
  void StopPooling();

  // Target choice for the next attempt, avoiding `avoid` (the target that just failed) when
  // another admits; null when no breaker admits.
  Target* pick(Target* avoid);
  // The load check of the retry budget.
  bool allowRetry(bool alreadyRetrying);
  retryBudget& Budget() { return budget_; }
  int64_t Retrying() const { return retrying_.load(std::memory_order_relaxed); }
  // Replaces the uniform draw in [0, n) of target choice (tests only; before any traffic).
  void SetRandForTest(std::function<uint64_t(uint64_t)> fn) { rand_ = std::move(fn); }

  const std::vector<std::unique_ptr<Target>>& Targets() const { return targets_; }
  http::Transport& Transport() { return *transport_; }

  // The reverse-proxy engine's hooks, all implemented by the pool (NewPool installs them):
  //   Director       -> direct() (pool.cpp): the placeholder host, the base path, Host and
  //                     User-Agent; the real target is chosen per attempt.
  //   Transport      -> RoundTrip() (attempt.cpp), reached through poolTripper (pool.cpp):
  //                     target choice, breakers, retries and the attempt on transport_.
  //   ModifyResponse -> modifyResponse() (pool.cpp): strips server fields, then the route's
  //                     own hook from proxy::Info.
  //   ErrorHandler   -> handleError() (pool.cpp): maps the error to a status and writes it
  //                     with the ErrorWriter given to NewPool.
  // ServeHTTP (pool.cpp) applies the bulkhead before the engine runs; the health loop is in
  // health.cpp.
  void direct(http::ClientRequest& out, http::Request& in) const;
  asio::awaitable<base::Status> modifyResponse(http::ClientResponse& resp, http::Request& in) const;
  asio::awaitable<void> handleError(http::ResponseWriter& w, http::Request& in, base::Error err) const;

  struct ctorKey;              // NewPool only
  friend struct poolTestPeer;  // unit tests set the retrying count
  Pool(ctorKey, std::string name, std::string fingerprint);

 private:
  friend base::Result<std::shared_ptr<Pool>> NewPool(const std::shared_ptr<obs::Metrics>&, obs::Logger,
                                                     std::shared_ptr<Buffers>, const config::Service&, ErrorWriter);
  std::vector<std::unique_ptr<Target>> targets_;
  std::shared_ptr<http::Transport> transport_;
  std::shared_ptr<http::ReverseProxy> rp_;
  std::shared_ptr<ratelimit::Concurrency> bulkhead_;
  ErrorWriter errorWriter_;
  int retries_ = 0;
  std::string basePath_;  // escaped path of the targets' URLs
  bool preserve_ = false;
  config::HealthCheck hc_;
  obs::Logger log_;
  std::shared_ptr<obs::Metrics> metrics_;
  obs::CounterRef retryCount_;
  std::atomic<int64_t> retrying_{0};
  retryBudget budget_;
  std::vector<std::vector<std::string>> gaugeLabels_;
  std::atomic<bool> closed_{false};
  std::function<uint64_t(uint64_t)> rand_;
  uint64_t randN(uint64_t n) const;

  // The health loop's cancellation and `done` signal; shared with the loop so that it can
  // finish after the pool is gone.
  std::shared_ptr<BackgroundTask> health_;
  void startHealth(const std::shared_ptr<Pool>& self);
  void stopHealth();
  static asio::awaitable<void> healthLoop(std::weak_ptr<Pool> pool, std::shared_ptr<BackgroundTask> run);
  static asio::awaitable<void> probe(std::shared_ptr<Pool> pool, http::Context& ctx, Target& t);
};

// `errorWriter` writes the pool's error answers; empty: a plain-text body.
base::Result<std::shared_ptr<Pool>> NewPool(const std::shared_ptr<obs::Metrics>& metrics, obs::Logger log,
                                            std::shared_ptr<Buffers> buffers, const config::Service& svc,
                                            ErrorWriter errorWriter = {});

// Lower-case hex SHA-256 over a canonical text of the service settings (without its plugins,
// routes and body limit) and the digests of its TLS files.
std::string Fingerprint(const config::Service& svc);

// base without one trailing "/", "/", path without one leading "/".
std::string joinPath(std::string_view base, std::string_view path);

}  // namespace vorn::proxy
