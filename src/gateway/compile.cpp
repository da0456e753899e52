// Compiling a configuration document into a generation.
#include <memory>

#include "gateway/gateway.h"

namespace vorn::gateway {

namespace {

// Answers every request that no route takes.
class notFoundHandler final : public http::Handler {
 public:
  explicit notFoundHandler(counters& c) : c_(c) {}
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request&) override {
    if (c_.notFound) c_.notFound->fetch_add(1, std::memory_order_relaxed);
    co_await writeError(w, stateOf(w), 404, "not found");
  }

 private:
  counters& c_;
};

}  // namespace

base::Result<std::unique_ptr<Gateway>> Gateway::New(std::shared_ptr<const config::Gateway> cfg, obs::Logger log,
                                                     std::shared_ptr<obs::Metrics> metrics) {
  auto g = std::make_unique<Gateway>(std::move(log), std::move(metrics));
  auto gen = g->compile(std::move(cfg), nullptr);
  if (!gen) return base::Fail(gen.error());
  g->Swap(std::move(*gen));
  return g;
}

base::Result<std::shared_ptr<const compiled>> Gateway::compile(std::shared_ptr<const config::Gateway> cfg,
                                                               const compiled* previous) {
  (void)previous;
  const config::Server& srv = cfg->server;
  auto gen = std::make_shared<compiled>();
  gen->cfg = cfg;
  gen->metrics = metrics_;

  if (srv.max_concurrency > 0) {
    auto conc = ratelimit::NewConcurrency(srv.max_concurrency, srv.queue_timeout);
    if (!conc) return base::Fail(conc.error());
    gen->conc = std::move(*conc);
  }
  auto cip = security::NewClientIP(srv.trusted_proxies, srv.client_ip_header);
  if (!cip) return base::Fail(cip.error());
  gen->clientIP = std::move(*cip);
  gen->bodyIdle = srv.body_idle_timeout;
  gen->maxDuration = srv.max_request_duration;
  gen->accessLog = srv.AccessLog();
  gen->stats["_unmatched"] = metrics_->Route("_unmatched");

  if (!generationGauges_) {
    generationGauges_ = true;
    metrics_->Gauge(
        [this] {
          auto g = Current();
          return g && g->conc ? static_cast<double>(g->conc->InFlight()) : 0.0;
        },
        "vorn_concurrency_in_use");
  }

  gen->handler = std::make_shared<notFoundHandler>(c_);
  return std::shared_ptr<const compiled>(std::move(gen));
}

void Gateway::Close() {}

}  // namespace vorn::gateway
