// Compiling a configuration document into a generation.
#include <algorithm>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/strings.h"
#include "config/validate.h"
#include "gateway/gateway.h"
#include "gateway/route.h"
#include "http/tls.h"

namespace vorn::gateway {

namespace {

// Answers every request that no route takes.
class notFoundHandler final : public http::Handler {
 public:
  // The counters are held by reference; `notFound` may be null, and then nothing is counted.
  explicit notFoundHandler(counters& c) : c_(c) {}
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request&) override {
    if (c_.notFound) c_.notFound->fetch_add(1, std::memory_order_relaxed);
    co_await writeError(w, stateOf(w), 404, "not found");
  }

 private:
  counters& c_;
};

}  // namespace

// Builds the first generation with no previous one, so every pool, provider and Redis client is
// created fresh; only a compiled generation is installed with Swap, and a failure returns the
// error with no gateway.
base::Result<std::unique_ptr<Gateway>> Gateway::New(std::shared_ptr<const config::Gateway> cfg, obs::Logger log,
                                                    std::shared_ptr<obs::Metrics> metrics) {
  auto g = std::make_unique<Gateway>(std::move(log), std::move(metrics));
  auto gen = g->compile(std::move(cfg), nullptr);
  if (!gen) return base::Fail(gen.error());
  g->Swap(std::move(*gen));
  return g;
}

namespace {

// The merged plugins of a route: the service's, then the route's; a route plugin replaces
// the service plugin of the same name as a whole.
std::vector<const config::Plugin*> mergePlugins(const config::Service& svc, const config::Route& rt) {
  // Reserving both sizes keeps the vector from reallocating; it holds pointers into svc and rt,
  // which must outlive the result.
  std::vector<const config::Plugin*> out;
  out.reserve(svc.plugins.size() + rt.plugins.size());
  for (const auto& p : svc.plugins) out.push_back(&p);
  for (const auto& p : rt.plugins) {
    // A route plugin replaces the service plugin of the same name in place, keeping that plugin's
    // position: service [auth, cors] with route [cors, rate-limiting] gives [auth, the route's
    // cors, rate-limiting].
    auto it = std::find_if(out.begin(), out.end(), [&](const config::Plugin* q) { return q->name == p.name; });
    if (it != out.end()) {
      *it = &p;
    } else {
      out.push_back(&p);
    }
  }
  return out;
}

// A canonical text of every field of an auth block, with the names: equal exactly for equal
// blocks (lengths keep one field's text from running into the next).
std::string authKey(const config::Auth& a) {
  // Each text field is written as name=length:value;, so type "jwt" gives "type=3:jwt;", and a
  // list as name[count] followed by unnamed entries: secrets {"a","bc"} gives
  // "secrets[2]=1:a;=2:bc;".
  std::string k;
  auto text = [&](std::string_view name, std::string_view v) { k += fmt::format("{}={}:{};", name, v.size(), v); };
  auto list = [&](std::string_view name, const std::vector<std::string>& v) {
    k += fmt::format("{}[{}]", name, v.size());
    for (const auto& s : v) text("", s);
  };
  // Durations are written as their tick count, so equal durations always give equal text.
  auto dur = [&](std::string_view name, base::Duration d) { k += fmt::format("{}={};", name, d.count()); };
  text("type", a.type);
  text("provider", a.provider);
  text("algorithm", a.algorithm);
  list("algorithms", a.algorithms);
  list("secrets", a.secrets);
  text("public_key_file", a.public_key_file);
  text("issuer", a.issuer);
  text("audience", a.audience);
  // The optional require_exp has three states, so unset is kept apart from false.
  text("require_exp", !a.require_exp ? "unset" : *a.require_exp ? "true" : "false");
  dur("leeway", a.leeway);
  list("keys", a.keys);
  text("header", a.header);
  list("consumers", a.consumers);
  list("consumer_groups", a.consumer_groups);
  text("forward", a.forward ? "true" : "false");
  list("required_scopes", a.required_scopes);
  k += fmt::format("claim_headers[{}]", a.claim_headers.size());
  // Claim headers are written in the map's iteration order, with the claim as the name and the
  // header as the value.
  for (const auto& [c, h] : a.claim_headers) text(c, h);
  dur("cache_ttl", a.cache_ttl);
  text("redirect_url", a.redirect_url);
  text("logout_path", a.logout_path);
  text("post_logout_redirect_url", a.post_logout_redirect_url);
  list("scopes", a.scopes);
  list("session_secrets", a.session_secrets);
  dur("session_lifetime", a.session_lifetime);
  text("cookie_name", a.cookie_name);
  text("cookie_domain", a.cookie_domain);
  text("forward_access_token", a.forward_access_token ? "true" : "false");
  text("allow_bearer", a.allow_bearer ? "true" : "false");
  return k;
}

// The generation's Redis client: the previous generation's while the section and the
// password it names are unchanged, else a new one (`created`).
base::Result<std::shared_ptr<ratelimit::RedisClient>> redisClient(const config::Redis& r, const compiled* previous,
                                                                  const obs::Logger& log,
                                                                  const std::shared_ptr<obs::Metrics>& metrics,
                                                                  bool& created) {
  // The endpoint and the password are resolved before the reuse check, so a password variable that
  // became unset fails the compile even when the section is unchanged.
  auto ep = config::RedisEndpoint(r);
  if (!ep) return base::Fail(base::Wrapf(ep.error(), "server.redis"));
  ratelimit::RedisOptions o;
  o.host = ep->first;
  o.port = ep->second;
  if (!r.password_env.empty()) {
    const char* pw =
        std::getenv(r.password_env.c_str());  // NOLINT(concurrency-mt-unsafe): nothing sets the environment
    // An empty value is rejected like an unset one.
    if (pw == nullptr || *pw == 0) return base::Failf("server.redis.password_env: {} is not set", r.password_env);
    o.password = pw;
  }
  o.timeout = r.timeout;
  o.prefix = r.key_prefix;
  // Reuse needs the previous generation to hold both a client and its configuration, an equal
  // redis section, and the same password as read now; changing only the variable's value creates a
  // new client.
  if (previous != nullptr && previous->redis && previous->cfg && previous->cfg->server.redis == r &&
      previous->redis->Options().password == o.password)
    return previous->redis;
  if (r.tls) {
    http::TLSClientOptions to;
    to.rootCAFile = r.tls->ca_file;
    to.serverName = r.tls->server_name;
    auto t = http::TLSClientConfig::New(std::move(to));
    if (!t) return base::Fail(base::Wrapf(t.error(), "server.redis.tls"));
    o.tls = std::move(*t);
  }
  // `created` is set only on this path, so the caller must start it false; a reused client leaves
  // it untouched, and the caller will then not close or publish it.
  created = true;
  return ratelimit::RedisClient::New(std::move(o), log, metrics);
}

}  // namespace

// Serves an OIDC callback or logout path outside of any route.
class oidcEndpoint final : public http::Handler {
 public:
  oidcEndpoint(Gateway* g, std::string name, std::shared_ptr<const vorn::identity::OIDC> o, bool logout)
      : g_(g), name_(std::move(name)), o_(std::move(o)), logout_(logout) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    reqState* st = stateOf(w);
    // The route name set here labels the request's state for these endpoints, which belong to no
    // route.
    if (st != nullptr) st->route = name_;
    // (no co_await inside a conditional expression: g++ 12 miscompiles it)
    vorn::identity::endpointAnswer a;
    if (logout_) {
      a = o_->Logout(w, r);
    } else {
      a = co_await o_->Callback(w, r);
    }
    // Status 0 means the OIDC call has already answered; any other status is answered here as the
    // gateway's error body.
    if (a.status == 0) co_return;
    // Only a 401 is counted as an authentication failure; other statuses leave the counter alone.
    if (a.status == 401) g_->Counters().auth->fetch_add(1, std::memory_order_relaxed);
    co_await writeError(w, st, a.status, a.message);
  }

 private:
  Gateway* g_;
  std::string name_;
  std::shared_ptr<const vorn::identity::OIDC> o_;
  bool logout_;
};

// Builds the authenticators of one compile; alive only during it.
class authBuilder {
 public:
  authBuilder(std::shared_ptr<const security::Consumers> consumers, std::shared_ptr<stripList> strip,
              const compiled* gen = nullptr)
      : consumers_(std::move(consumers)), strip_(std::move(strip)), gen_(gen) {}

  base::Result<std::shared_ptr<const authenticator>> build(const config::Auth& a) {
    // Every claim header of the generation is removed from every incoming request.
    for (const auto& [claim, header] : a.claim_headers) {
      // Keys are canonicalised first, so the same header spelled in another case is listed once.
      std::string h = base::CanonicalHeaderKey(header);
      if (std::find(strip_->headers.begin(), strip_->headers.end(), h) == strip_->headers.end())
        strip_->headers.push_back(std::move(h));
    }
    // A "jwt" block naming a provider takes the provider's keys; without one, the block's own keys
    // or secrets are used, so the order of these tests matters.
    if (a.type == "jwt" && !a.provider.empty()) return providerJWT(a);
    if (a.type == "introspection") return introspection(a);
    if (a.type == "jwt") {
      auto v = security::NewJWT(a);
      if (!v) return base::Fail(v.error());
      return std::make_shared<const jwtAuth>(std::move(*v), a.required_scopes, a.forward);
    }
    if (a.type == "apikey") {
      return std::make_shared<const apiKeyAuth>(security::NewAPIKeys(consumers_, a),
                                                consumers_->Admission(a.consumers, a.consumer_groups), a.forward);
    }
    if (a.type == "mtls") {
      // An mtls route fails the compile unless server.client_tls names a CA file, since
      // clientCerts is only set from it.
      if (!clientCerts) return base::Failf("mtls auth needs server.client_tls");
      return std::make_shared<const mtlsAuth>(clientCerts, consumers_,
                                              consumers_->Admission(a.consumers, a.consumer_groups));
    }
    if (a.type == "oidc") return oidc(a);
    return base::Failf("unknown auth type {}", base::Quote(a.type));
  }

  // The generation's client-certificate verifier (null without "client_tls").
  std::shared_ptr<const security::ClientCerts> clientCerts;
  // Where OIDC endpoints are registered (the generation being built, its router, the
  // gateway that answers their errors); unset in builders that make no OIDC endpoints.
  compiled* genOut = nullptr;
  routerHandler* rh = nullptr;
  Gateway* g = nullptr;
  obs::Logger log;

 private:
  std::shared_ptr<vorn::identity::Provider> provider(const config::Auth& a) const {
    // Without a generation every provider lookup fails, so provider-based types are refused as
    // unknown.
    if (!gen_) return nullptr;
    auto it = gen_->providers.find(a.provider);
    return it == gen_->providers.end() ? nullptr : it->second;
  }

  base::Result<std::shared_ptr<const authenticator>> providerJWT(const config::Auth& a) {
    auto p = provider(a);
    if (!p) return base::Failf("unknown identity provider {}", base::Quote(a.provider));
    // An empty issuer in the block falls back to the provider's issuer, and require_exp defaults
    // to true when unset.
    auto v = security::NewKeySourceJWT(p, a.algorithms, a.issuer.empty() ? p->Issuer() : a.issuer, a.audience,
                                       a.require_exp.value_or(true), a.leeway);
    if (!v) return base::Fail(v.error());
    return std::make_shared<const jwtAuth>(std::move(*v), a.required_scopes, a.forward);
  }

  // Routes whose auth blocks are equal share one introspector (and its cache).
  base::Result<std::shared_ptr<const authenticator>> introspection(const config::Auth& a) {
    auto p = provider(a);
    if (!p) return base::Failf("unknown identity provider {}", base::Quote(a.provider));
    std::string key = authKey(a);
    // operator[] inserts an empty slot on first use, which is then filled; the key is the whole
    // auth block, so any differing field gets its own introspector.
    auto& i = introspectors_[key];
    if (!i) i = vorn::identity::NewIntrospector(p, a.cache_ttl, a.audience);
    return std::make_shared<const introspectAuth>(i, a.required_scopes, a.forward);
  }

  // Routes whose auth blocks are equal share one login (its endpoints are registered once).
  base::Result<std::shared_ptr<const authenticator>> oidc(const config::Auth& a) {
    auto p = provider(a);
    if (!p) return base::Failf("unknown identity provider {}", base::Quote(a.provider));
    std::string key = authKey(a);
    auto& o = oidcs_[key];
    if (!o) {
      auto made = vorn::identity::OIDC::NewOIDC(p, log, a);
      if (!made) return base::Fail(made.error());
      o = std::move(*made);
      // Cookie prefixes are added only when a login is first made; an equal block later reuses it,
      // and its cookies are already listed.
      for (auto& c : o->CookiePrefixes())
        if (std::find(strip_->cookies.begin(), strip_->cookies.end(), c) == strip_->cookies.end())
          strip_->cookies.push_back(std::move(c));
      // The callback is always registered, the logout path only when set; both endpoint names are
      // fixed, so all logins share their statistics entries.
      if (auto st = endpoint(o->CallbackPath(), "_oidc_callback", o, false); !st) return base::Fail(st.error());
      if (!o->LogoutPath().empty()) {
        if (auto st = endpoint(o->LogoutPath(), "_oidc_logout", o, true); !st) return base::Fail(st.error());
      }
    }
    return std::make_shared<const oidcAuth>(o, a.required_scopes, a.forward_access_token);
  }

  // Registers an endpoint unless the router already serves exactly this path.
  base::Status endpoint(const std::string& path, const std::string& name, std::shared_ptr<const vorn::identity::OIDC> o,
                        bool logout) {
    // A builder without a generation, router and gateway registers nothing and reports success.
    if (rh == nullptr || genOut == nullptr || g == nullptr) return {};
    http::Match m = rh->router.Find(path, "");
    // Only a pattern with exactly this text counts as taken; a path merely matched by another
    // pattern still gets its own registration.
    if (m.kind == http::Match::Kind::Found && m.pattern != nullptr && m.pattern->text == path) return {};
    genOut->stats[name] = g->MetricsRegistry().Route(name);
    // The id is the handler's index, so the handler must be pushed before Register uses that id;
    // route handlers share the same vector and numbering.
    auto id = static_cast<uint32_t>(rh->handlers.size());
    rh->handlers.push_back(std::make_shared<oidcEndpoint>(g, name, std::move(o), logout));
    if (auto st = rh->router.Register(path, id, name); !st) return base::Fail(st.error());
    return {};
  }

  std::shared_ptr<const security::Consumers> consumers_;
  std::shared_ptr<stripList> strip_;
  const compiled* gen_;
  std::unordered_map<std::string, std::shared_ptr<vorn::identity::Introspector>> introspectors_;
  std::unordered_map<std::string, std::shared_ptr<vorn::identity::OIDC>> oidcs_;
};

base::Result<std::shared_ptr<const compiled>> Gateway::compile(std::shared_ptr<const config::Gateway> cfgOwned,
                                                               const compiled* previous) {
  auto gen = std::make_shared<compiled>();
  gen->cfg = std::move(cfgOwned);
  // `cfg` points into the generation's own copy, which keeps the configuration alive as long as
  // the generation.
  const config::Gateway* cfg = gen->cfg.get();
  const config::Server& srv = cfg->server;
  gen->metrics = metrics_;

  // 1. Consumers, gate and client-address resolver.
  auto consumers = security::NewConsumers(cfg->consumers);
  // A zero or negative max_concurrency leaves the generation without a gate; the gauge below then
  // reads 0.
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
    // The gauge is registered once per gateway; the lambda reads Current() at each scrape, so
    // later generations need no registration.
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
  std::vector<std::shared_ptr<vorn::identity::Provider>> createdProviders;
  bool redisCreated = false;
  // Only what this compile made is closed: pools and providers reused from the previous generation
  // stay open, and the Redis client is closed only if it was created here.
  auto fail = [&](base::Error e) -> base::Result<std::shared_ptr<const compiled>> {
    for (auto& p : created) p->Close();
    for (auto& p : createdProviders) p->Close();
    if (redisCreated) gen->redis->Close();
    return base::Fail(std::move(e));
  };

  // 5. Identity providers, reused by fingerprint.
  for (const auto& ip : cfg->identity_providers) {
    std::shared_ptr<vorn::identity::Provider> prov;
    if (previous != nullptr) {
      // A provider is reused only when the previous generation has one of the same name whose
      // fingerprint equals that of this configuration entry; anything else creates a new one.
      if (auto it = previous->providers.find(ip.name);
          it != previous->providers.end() && it->second->Fingerprint == vorn::identity::Fingerprint(ip))
        prov = it->second;
    }
    if (!prov) {
      auto p = vorn::identity::Provider::New(log_, metrics_, ip);
      if (!p) return fail(p.error());
      prov = std::move(*p);
      createdProviders.push_back(prov);
      // The readiness gauge is registered when a provider is created; it looks the provider up by
      // name in whatever generation is current and reports 0 when it is absent or not ready.
      metrics_->Gauge(
          [this, name = ip.name] {
            auto g = Current();
            if (!g) return 0.0;
            auto it = g->providers.find(name);
            return it != g->providers.end() && it->second->Ready() ? 1.0 : 0.0;
          },
          "vorn_idp_ready", {"provider", ip.name});
    }
    gen->providers[ip.name] = std::move(prov);
  }

  // 6. Pools, reused by fingerprint. Every error answer of an upstream pool is the gateway's
  // JSON error body.
  auto poolError = [](http::ResponseWriter& w, int status, std::string_view message) {
    return writeError(w, stateOf(w), status, message);
  };
  for (const auto& svc : cfg->services) {
    std::shared_ptr<proxy::Pool> pool;
    if (previous != nullptr) {
      // Same reuse rule as for providers, keyed by service name and the service's fingerprint.
      if (auto it = previous->pools.find(svc.name);
          it != previous->pools.end() && it->second->Fingerprint == proxy::Fingerprint(svc))
        pool = it->second;
    }
    if (!pool) {
      auto p = proxy::NewPool(metrics_, log_, buffers_, svc, poolError);
      if (!p) return fail(p.error());
      pool = std::move(*p);
      created.push_back(pool);
    }
    gen->pools[svc.name] = std::move(pool);
  }

  // 7. Redis, lockout, router, strip list and the authenticators' builder.
  if (srv.redis) {
    auto r = redisClient(*srv.redis, previous, log_, metrics_, redisCreated);
    if (!r) return fail(r.error());
    gen->redis = std::move(*r);
  }
  auto lockout = newLockout();
  std::shared_ptr<const ratelimit::SharedLimiter> sharedLockout;
  // The cluster lockout policy needs a Redis client; without one, only the local lockout is used.
  if (gen->redis && srv.lockout.policy == "cluster") sharedLockout = newSharedLockout(gen->redis, lockout);
  auto rh = std::make_shared<routerHandler>();
  auto strip = std::make_shared<stripList>();
  // X-Auth-Subject is always stripped, whatever claim headers the routes configure.
  strip->headers.push_back("X-Auth-Subject");
  authBuilder builder(consumers, strip, gen.get());
  builder.clientCerts = gen->clientCerts;
  builder.genOut = gen.get();
  builder.rh = rh.get();
  builder.g = this;
  builder.log = log_;

  // 8. Routes.
  bool rootTaken = false;
  for (const auto& svc : cfg->services) {
    for (const auto& rt : svc.routes) {
      // The pool exists, because step 6 filled gen->pools for every service.
      auto compiledRoute = compileRoute(gen->pools[svc.name], lockout, builder, strip, srv, svc, rt);
      if (!compiledRoute) return fail(compiledRoute.error());
      (*compiledRoute)->sharedLockout = sharedLockout;
      const std::string& name = (*compiledRoute)->name;
      gen->stats[name] = metrics_->Route(name);
      // As with OIDC endpoints, the id is the index this handler takes in rh->handlers; every path
      // of the route registers the same id.
      auto id = static_cast<uint32_t>(rh->handlers.size());
      rh->handlers.push_back(*compiledRoute);
      for (const auto& path : rt.paths) {
        if (auto st = rh->router.Register(path, id, name); !st)
          return fail(base::Wrapf(st.error(), fmt::format("route {}", name)));
        // Only a route with the exact path "/" counts as taking the root.
        if (path == "/") rootTaken = true;
      }
    }
  }
  // 9. The not-found handler takes what no route takes.
  if (!rootTaken) {
    // The fallback is registered last, after all routes, and only when no route registered "/".
    auto id = static_cast<uint32_t>(rh->handlers.size());
    rh->handlers.push_back(std::make_shared<notFoundHandler>(c_));
    if (auto st = rh->router.Register("/", id, "not found"); !st) return fail(st.error());
  }

  // 10. The gateway-wide chain.
  auto chain = std::make_shared<globalChain>();
  chain->g = this;
  chain->next = rh;
  // Gateway-wide plugins are applied in configuration order; a later plugin of the same name
  // replaces the earlier one, and other names are ignored here.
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
      // The limiter is built with whatever Redis client the generation has, possibly none;
      // "plugins" names it.
      chain->rl = newLimiter(p.config, gen->redis, "plugins");
    }
  }
  gen->handler = std::move(chain);
  // Only now that nothing can fail: a rejected configuration leaves the serving client's
  // gauge in place.
  if (redisCreated) gen->redis->Publish();
  return std::shared_ptr<const compiled>(std::move(gen));
}

base::Result<std::shared_ptr<route>> Gateway::compileRoute(std::shared_ptr<proxy::Pool> pool,
                                                           std::shared_ptr<ratelimit::Keyed> lockout,
                                                           authBuilder& builder, std::shared_ptr<const stripList> strip,
                                                           const config::Server& srv, const config::Service& svc,
                                                           const config::Route& rt) {
  auto r = std::make_shared<route>();
  r->g = this;
  // The route name is "service/route", for example "users/list"; it names the route's statistics
  // and its compile errors.
  r->name = svc.name + "/" + rt.name;
  r->methods = rt.methods;
  // The Allow value lists the methods in configuration order joined by ", ": GET and POST give
  // "GET, POST".
  r->allow = base::Join(rt.methods, ", ");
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
      // The route limiter uses the generation's Redis client when the builder has a generation,
      // else none.
      r->rl = newLimiter(p->config, builder.genOut != nullptr ? builder.genOut->redis : nullptr, r->name);
    } else if (p->name == "auth") {
      // An auth plugin must carry an auth block, else the compile fails for that route.
      if (!p->config.auth) return base::Failf("route {}: auth plugin without a block", r->name);
      auto a = builder.build(*p->config.auth);
      if (!a) return base::Fail(base::Wrapf(a.error(), fmt::format("route {}", r->name)));
      r->auth = std::move(*a);
      // Each claim header is kept with its canonical key, matching the names that build added to
      // the strip list.
      for (const auto& [claim, header] : p->config.auth->claim_headers)
        r->claimHeaders.emplace_back(claim, base::CanonicalHeaderKey(header));
    } else if (p->name == "request-transformer") {
      r->reqT = std::make_shared<const reqTransform>(newReqTransform(p->config));
    } else if (p->name == "response-transformer") {
      r->respT = std::make_shared<const respTransform>(newRespTransform(p->config));
    }
  }
  // Template names are taken from both transformers after all plugins are applied; either may be
  // null.
  r->templateNames = templateParams(r->reqT.get(), r->respT.get());
  r->log = log_;
  return r;
}

void Gateway::Close() {
  // Retiring generations are closed first, then the current one's pools, providers and Redis
  // client; a gateway without a generation stops after the first step.
  closeRetiring();
  auto gen = Current();
  if (!gen) return;
  for (const auto& [name, pool] : gen->pools) pool->Close();
  for (const auto& [name, p] : gen->providers) p->Close();
  if (gen->redis) gen->redis->Close();
}

}  // namespace vorn::gateway
