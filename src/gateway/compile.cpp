// Compiling a configuration document into a generation.
#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/strings.h"
#include "gateway/gateway.h"
#include "gateway/route.h"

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
  // Every error answer of an upstream pool is the gateway's JSON error body.
  proxy::SetErrorWriter([](http::ResponseWriter& w, int status, std::string_view message) {
    return writeError(w, stateOf(w), status, message);
  });
  auto gen = g->compile(std::move(cfg), nullptr);
  if (!gen) return base::Fail(gen.error());
  g->Swap(std::move(*gen));
  return g;
}

namespace {

// The merged plugins of a route: the service's, then the route's; a route plugin replaces
// the service plugin of the same name as a whole.
std::vector<const config::Plugin*> mergePlugins(const config::Service& svc, const config::Route& rt) {
  std::vector<const config::Plugin*> out;
  for (const auto& p : svc.plugins) out.push_back(&p);
  for (const auto& p : rt.plugins) {
    auto it = std::find_if(out.begin(), out.end(), [&](const config::Plugin* q) { return q->name == p.name; });
    if (it != out.end()) {
      *it = &p;
    } else {
      out.push_back(&p);
    }
  }
  return out;
}

std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace

// Builds the authenticators of one compile; alive only during it.
class authBuilder {
 public:
  authBuilder(std::shared_ptr<const security::Consumers> consumers, std::shared_ptr<stripList> strip)
      : consumers_(std::move(consumers)), strip_(std::move(strip)) {}

  base::Result<std::shared_ptr<const authenticator>> build(const config::Auth& a) {
    // Every claim header of the generation is removed from every incoming request.
    for (const auto& [claim, header] : a.claim_headers) {
      std::string h = base::CanonicalHeaderKey(header);
      if (std::find(strip_->headers.begin(), strip_->headers.end(), h) == strip_->headers.end())
        strip_->headers.push_back(std::move(h));
    }
    if (a.type == "jwt") {
      if (!a.provider.empty())
        return base::Failf("auth type \"jwt\" with an identity provider is not supported by this build yet");
      auto v = security::NewJWT(a);
      if (!v) return base::Fail(v.error());
      return std::make_shared<const jwtAuth>(std::move(*v), a.required_scopes, a.forward);
    }
    if (a.type == "apikey") {
      return std::make_shared<const apiKeyAuth>(security::NewAPIKeys(consumers_, a),
                                                consumers_->Admission(a.consumers, a.consumer_groups), a.forward);
    }
    if (a.type == "mtls") {
      if (!clientCerts) return base::Failf("mtls auth needs server.client_tls");
      return std::make_shared<const mtlsAuth>(clientCerts, consumers_,
                                              consumers_->Admission(a.consumers, a.consumer_groups));
    }
    if (a.type == "oidc" || a.type == "introspection")
      return base::Failf("auth type {} is not supported by this build yet", base::Quote(a.type));
    return base::Failf("unknown auth type {}", base::Quote(a.type));
  }

  // The generation's client-certificate verifier (null without "client_tls").
  std::shared_ptr<const security::ClientCerts> clientCerts;

 private:
  std::shared_ptr<const security::Consumers> consumers_;
  std::shared_ptr<stripList> strip_;
};

base::Result<std::shared_ptr<const compiled>> Gateway::compile(std::shared_ptr<const config::Gateway> cfg,
                                                               const compiled* previous) {
  const config::Server& srv = cfg->server;
  auto gen = std::make_shared<compiled>();
  gen->cfg = cfg;
  gen->metrics = metrics_;

  // 1. Consumers, gate and client-address resolver.
  auto consumers = security::NewConsumers(cfg->consumers);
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

  // 2. Statistics.
  gen->stats["_unmatched"] = metrics_->Route("_unmatched");

  // 3. The gate's gauge reads whatever generation is current.
  if (!generationGauges_) {
    generationGauges_ = true;
    metrics_->Gauge(
        [this] {
          auto g = Current();
          return g && g->conc ? static_cast<double>(g->conc->InFlight()) : 0.0;
        },
        "vorn_concurrency_in_use");
  }

  // 4. Client certificates.
  if (!srv.client_tls.ca_file.empty()) {
    auto cc = security::NewClientCerts(srv.client_tls.ca_file, srv.client_tls.crl_file, srv.client_tls.mode,
                                       srv.client_tls.header);
    if (!cc) return base::Fail(cc.error());
    gen->clientCerts = std::move(*cc);
    gen->certHeader = base::CanonicalHeaderKey(srv.client_tls.header);
  }

  // What this compile created, closed again if it fails.
  std::vector<std::shared_ptr<proxy::Pool>> created;
  auto fail = [&](base::Error e) -> base::Result<std::shared_ptr<const compiled>> {
    for (auto& p : created) p->Close();
    return base::Fail(std::move(e));
  };

  // 5. Identity providers.
  if (!cfg->identity_providers.empty())
    return fail(base::Errorf("identity provider {}: identity providers are not supported by this build yet",
                             cfg->identity_providers.front().name));

  // 6. Pools, reused by fingerprint.
  for (const auto& svc : cfg->services) {
    std::shared_ptr<proxy::Pool> pool;
    if (previous != nullptr) {
      if (auto it = previous->pools.find(svc.name); it != previous->pools.end() &&
                                                    it->second->Fingerprint == proxy::Fingerprint(svc))
        pool = it->second;
    }
    if (!pool) {
      auto p = proxy::NewPool(metrics_, log_, buffers_, svc);
      if (!p) return fail(p.error());
      pool = std::move(*p);
      created.push_back(pool);
    }
    gen->pools[svc.name] = std::move(pool);
  }

  // 7. Lockout, router, strip list and the authenticators' builder.
  auto lockout = newLockout();
  auto rh = std::make_shared<routerHandler>();
  auto strip = std::make_shared<stripList>();
  strip->headers.push_back("X-Auth-Subject");
  authBuilder builder(consumers, strip);
  builder.clientCerts = gen->clientCerts;

  // 8. Routes.
  bool rootTaken = false;
  for (const auto& svc : cfg->services) {
    for (const auto& rt : svc.routes) {
      auto compiledRoute = compileRoute(gen->pools[svc.name], lockout, builder, strip, srv, svc, rt);
      if (!compiledRoute) return fail(compiledRoute.error());
      const std::string& name = (*compiledRoute)->name;
      gen->stats[name] = metrics_->Route(name);
      auto id = static_cast<uint32_t>(rh->handlers.size());
      rh->handlers.push_back(*compiledRoute);
      for (const auto& path : rt.paths) {
        if (auto st = rh->router.Register(path, id, name); !st)
          return fail(base::Wrapf(st.error(), fmt::format("route {}", name)));
        if (path == "/") rootTaken = true;
      }
    }
  }
  // 9. The not-found handler takes what no route takes.
  if (!rootTaken) {
    auto id = static_cast<uint32_t>(rh->handlers.size());
    rh->handlers.push_back(std::make_shared<notFoundHandler>(c_));
    if (auto st = rh->router.Register("/", id, "not found"); !st) return fail(st.error());
  }

  // 10. The gateway-wide chain.
  auto chain = std::make_shared<globalChain>();
  chain->g = this;
  chain->next = rh;
  for (const auto& p : cfg->plugins) {
    if (p.name == "ip-filter") {
      auto f = security::NewIPFilter(p.config.allow, p.config.deny);
      if (!f) return fail(f.error());
      chain->ipf = std::move(*f);
    } else if (p.name == "cors") {
      auto c = security::NewCORS(p.config);
      if (!c) return fail(c.error());
      chain->cors = std::move(*c);
    } else if (p.name == "rate-limiting") {
      chain->rl = newLimiter(p.config);
    }
  }
  gen->handler = std::move(chain);
  return std::shared_ptr<const compiled>(std::move(gen));
}

base::Result<std::shared_ptr<route>> Gateway::compileRoute(std::shared_ptr<proxy::Pool> pool,
                                                           std::shared_ptr<ratelimit::Keyed> lockout,
                                                           authBuilder& builder,
                                                           std::shared_ptr<const stripList> strip,
                                                           const config::Server& srv, const config::Service& svc,
                                                           const config::Route& rt) {
  auto r = std::make_shared<route>();
  r->g = this;
  r->name = svc.name + "/" + rt.name;
  r->methods = rt.methods;
  r->allow = joinComma(rt.methods);
  r->websocket = rt.websocket;
  r->maxBody = rt.max_body_bytes.bytes;
  r->tlsEdge = srv.ssl_handoff == "external";
  r->strip = std::move(strip);
  r->lockout = std::move(lockout);
  r->pool = std::move(pool);
  for (const config::Plugin* p : mergePlugins(svc, rt)) {
    if (p->name == "ip-filter") {
      auto f = security::NewIPFilter(p->config.allow, p->config.deny);
      if (!f) return base::Fail(base::Wrapf(f.error(), fmt::format("route {}", r->name)));
      r->ipf = std::move(*f);
    } else if (p->name == "rate-limiting") {
      r->rl = newLimiter(p->config);
    } else if (p->name == "auth") {
      if (!p->config.auth) return base::Failf("route {}: auth plugin without a block", r->name);
      auto a = builder.build(*p->config.auth);
      if (!a) return base::Fail(base::Wrapf(a.error(), fmt::format("route {}", r->name)));
      r->auth = std::move(*a);
      for (const auto& [claim, header] : p->config.auth->claim_headers)
        r->claimHeaders.emplace_back(claim, base::CanonicalHeaderKey(header));
    } else if (p->name == "request-transformer") {
      r->reqT = std::make_shared<const reqTransform>(newReqTransform(p->config));
    } else if (p->name == "response-transformer") {
      r->respT = std::make_shared<const respTransform>(newRespTransform(p->config));
    }
  }
  r->templateNames = templateParams(r->reqT.get(), r->respT.get());
  r->log = log_;
  return r;
}

void Gateway::Close() {
  closeRetiring();
  auto gen = Current();
  if (!gen) return;
  for (const auto& [name, pool] : gen->pools) pool->Close();
}

}  // namespace vorn::gateway
