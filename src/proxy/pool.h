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
#include "proxy/info.h"
#include "ratelimit/concurrency.h"

namespace vorn::proxy {

namespace asio = boost::asio;

// The errors a pool answers with 503 "service unavailable".
const base::Error& ErrNoHealthyUpstream();       // "no healthy upstream"
const base::Error& ErrConcurrencyLimit();        // "upstream concurrency limit reached"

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
  obs::CounterRef requests;
  obs::CounterRef failures;
  int hcOK = 0;
  int hcFail = 0;
};

// How a pool's error answers are written: status and message; the gateway installs a hook
// that writes its JSON error body with the request's state.
using ErrorWriter = std::function<asio::awaitable<void>(http::ResponseWriter& w, int status, std::string_view message)>;
// Installs the error-writer hook (once, before the first request).
void SetErrorWriter(ErrorWriter fn);

class Pool final : public http::Handler {
 public:
  ~Pool() override;

  const std::string Name;
  const std::string Fingerprint;

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  // The engine's transport: target choice and the attempt.
  asio::awaitable<base::Result<std::unique_ptr<http::ClientResponse>>> RoundTrip(http::ClientRequest& req);
  // Stops the pool: closes idle connections and removes the per-target gauges (the counters
  // stay). Safe to call twice.
  void Close();

  const std::vector<std::unique_ptr<Target>>& Targets() const { return targets_; }
  http::Transport& Transport() { return *transport_; }

  // The engine's hooks.
  void direct(http::ClientRequest& out, http::Request& in) const;
  base::Status modifyResponse(http::ClientResponse& resp, http::Request& in) const;
  asio::awaitable<void> handleError(http::ResponseWriter& w, http::Request& in, base::Error err) const;

  struct ctorKey;  // NewPool only
  Pool(ctorKey, std::string name, std::string fingerprint);

 private:
  friend base::Result<std::shared_ptr<Pool>> NewPool(std::shared_ptr<obs::Metrics>, obs::Logger,
                                                    std::shared_ptr<Buffers>, const config::Service&);
  std::vector<std::unique_ptr<Target>> targets_;
  std::shared_ptr<http::Transport> transport_;
  std::shared_ptr<http::ReverseProxy> rp_;
  std::shared_ptr<ratelimit::Concurrency> bulkhead_;
  int retries_ = 0;
  std::string basePath_;  // escaped path of the targets' URLs
  bool preserve_ = false;
  config::HealthCheck hc_;
  obs::Logger log_;
  std::shared_ptr<obs::Metrics> metrics_;
  obs::CounterRef retryCount_;
  std::atomic<int64_t> retrying_{0};
  std::atomic<int64_t> budget_{3000};
  std::vector<std::vector<std::string>> gaugeLabels_;
  std::atomic<bool> closed_{false};
};

base::Result<std::shared_ptr<Pool>> NewPool(std::shared_ptr<obs::Metrics> metrics, obs::Logger log,
                                            std::shared_ptr<Buffers> buffers, const config::Service& svc);

// Lower-case hex SHA-256 over a canonical text of the service settings (without its plugins,
// routes and body limit) and the digests of its TLS files.
std::string Fingerprint(const config::Service& svc);

// base without one trailing "/", "/", path without one leading "/".
std::string joinPath(std::string_view base, std::string_view path);

}  // namespace vorn::proxy
