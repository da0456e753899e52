/*
 * Holds one identity provider: its endpoints, from configuration or from the discovery document,
 * and its key set, both published through atomic shared pointers that request threads read without
 * locking. A background task on the control executor keeps them current, backing off after
 * failures, while ForceRefresh lets a request ask for an early key fetch, at most once per 30 s
 * and shared by all callers waiting at the same time. lockFetch and unlockFetch keep discovery and
 * key fetches from overlapping. PostForm performs token-endpoint calls with the configured client
 * credentials and sorts failures into OAuth refusals and provider unavailability; oneShot is the
 * wake-up signal used by these coordinating paths.
 */
#include "identity/provider.h"

#include <algorithm>
#include <condition_variable>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>

#include "base/io.h"
#include "base/percent.h"
#include "base/random.h"
#include "base/strings.h"
#include "config/json_reader.h"
#include "http/tls.h"
#include "proxy/control.h"
#include "proxy/pool.h"

namespace vorn::identity {

namespace {

using namespace std::chrono_literals;

// The largest response body read from the provider: 1 << 20 = 1048576 bytes.
constexpr size_t kMaxAnswer = 1 << 20;
// The shortest time between two forced key refreshes started by ForceRefresh.
constexpr base::Duration kForcedEvery = 30s;
// Background retry delays after a failure double from kFirstRetry up to kMaxRetry: 1, 2, 4, 8, 16,
// then 30 s.
constexpr base::Duration kFirstRetry = 1s;
constexpr base::Duration kMaxRetry = 30s;

// Zero or negative configured durations mean "use the default".
base::Duration orDefault(base::Duration v, base::Duration def) { return v > base::Duration::zero() ? v : def; }

// "application/x-www-form-urlencoded" escaping (space as '+').
void formEscape(std::string& out, std::string_view s) {
  // Everything but unreserved characters is percent-encoded and spaces become '+', so "a b&c"
  // becomes "a+b%26c".
  base::AppendPercentEncoded(out, s, base::kPercentUnreserved, /*spaceAsPlus=*/true);
}

// The parts of an absolute URL that the checks need.
struct urlParts {
  std::string_view scheme, userinfo, host;
  size_t authorityAt = 0;  // offset of the authority
  // An "@" with nothing before it still counts as user info, and checkURL refuses it.
  bool hasUser = false;    // an '@' in the authority, even with nothing before it
  bool ok = false;
};

// Gives ok only when the scheme is nonempty and made of letters, digits, '+', '-' or '.', "//"
// follows the colon, a bracketed host is closed, and the URL holds no space or control byte. The
// authority ends at the first '/', '?' or '#', and the last '@' in it ends the user info.
urlParts splitURL(std::string_view url) {
  urlParts u;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return u;
  u.scheme = url.substr(0, colon);
  for (char c : u.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return u;
  if (url.substr(colon + 1, 2) != "//") return u;
  u.authorityAt = colon + 3;
  std::string_view auth = url.substr(u.authorityAt);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    u.userinfo = auth.substr(0, at);
    u.hasUser = true;
    auth.remove_prefix(at + 1);
  }
  if (auth.starts_with('[')) {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return u;
    u.host = auth.substr(1, close - 1);
  } else {
    u.host = auth.substr(0, auth.find(':'));
  }
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return u;
  u.ok = true;
  return u;
}

// The URL with any password replaced by "xxxxx", for messages.
std::string redacted(const std::string& url) {
  urlParts u = splitURL(url);
  size_t colon = u.userinfo.find(':');
  if (!u.ok || colon == std::string_view::npos) return url;
  std::string out = url;
  out.replace(u.authorityAt + colon + 1, u.userinfo.size() - colon - 1, "xxxxx");
  return out;
}

// A text member of a discovery document (string or null).
base::Status readText(config::JsonReader& r, std::string_view name, std::string& out) {
  // A null leaves `out` untouched; only a string replaces it.
  auto k = r.Peek();
  if (!k) return base::Fail(k.error());
  if (*k == config::JsonKind::Null) return r.ReadLiteral();
  if (*k != config::JsonKind::String)
    return base::Failf("cannot read {} as a string for {}", config::JsonKindName(*k), base::Quote(name));
  out.clear();
  return r.ReadString(&out);
}

}  // namespace

const base::Error& ErrUnavailable() { return security::ErrUnavailable(); }
const base::Error& ErrUnauthorized() { return security::ErrUnauthorized(); }
const base::Error& ErrOAuth() {
  // A single static sentinel, so base::Is can recognise every error made by NewOAuthError.
  static const base::Error e = base::Error::Sentinel("oauth error");
  return e;
}

base::Error NewOAuthError(const OAuthError& e) {
  return base::Error::Wrap(ErrOAuth(), fmt::format("oauth error {} {}", e.Status, e.Code));
}

// --- the completion signal ---

struct oneShot::waiter {
  // The timer is set to expire at the latest possible time, so only a cancel ever ends its wait.
  explicit waiter(const asio::any_io_executor& ex) : t(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer t;
  bool fired = false;  // touched on the waiter's executor only
};

// Repeated calls do nothing. The waiters are taken under the lock but woken outside it, each by a
// task posted to its own executor, so `fired` and the timer are only touched there.
void oneShot::Complete() {
  std::vector<std::shared_ptr<waiter>> ws;
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    ws.swap(waiters_);
  }
  for (auto& w : ws)
    asio::post(w->t.get_executor(), [w] {
      w->fired = true;
      w->t.cancel();
    });
}

bool oneShot::Done() const {
  std::lock_guard lk(mu_);
  return done_;
}

// Gives true once completed and false when ctx ends first; with a null ctx it waits for completion
// alone. A signal already complete returns at once without registering.
asio::awaitable<bool> oneShot::Wait(http::Context* ctx) {
  auto w = std::make_shared<waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lk(mu_);
    if (done_) co_return true;
    waiters_.push_back(w);
  }
  // The wake-up is posted to this executor, so it cannot run before the wait below starts.
  struct link final : http::Context::Watcher {
    explicit link(waiter& w) : w(w) {}
    void ContextDone() override { w.t.cancel(); }
    waiter& w;
  } l(*w);
  // A ctx that refuses the watcher ends the wait immediately with false.
  bool watching = ctx != nullptr && ctx->AddWatcher(&l);
  if (ctx != nullptr && !watching) co_return false;
  while (!w->fired && !(ctx && ctx->Done())) co_await w->t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (watching) ctx->RemoveWatcher(&l);
  co_return w->fired;
}

// --- discovery documents ---

base::Result<discoveryDoc> parseDiscovery(std::string_view body) {
  // Members other than the six endpoint texts and the list of token endpoint auth methods are
  // skipped, and anything after the top-level object is refused.
  config::JsonReader r(body, 64);
  auto k = r.Peek();
  if (!k) return base::Fail(k.error());
  if (*k != config::JsonKind::Object)
    return base::Failf("cannot read {} as a discovery document", config::JsonKindName(*k));
  if (auto st = r.BeginObject(); !st) return base::Fail(st.error());
  discoveryDoc d;
  struct field {
    std::string_view name;
    std::string discoveryDoc::* text;
  };
  static constexpr field kText[] = {{"issuer", &discoveryDoc::Issuer},
                                    {"authorization_endpoint", &discoveryDoc::AuthorizationEndpoint},
                                    {"token_endpoint", &discoveryDoc::TokenEndpoint},
                                    {"introspection_endpoint", &discoveryDoc::IntrospectionEndpoint},
                                    {"end_session_endpoint", &discoveryDoc::EndSessionEndpoint},
                                    {"jwks_uri", &discoveryDoc::JWKSURI}};
  for (;;) {
    std::string name;
    auto more = r.NextMember(&name);
    if (!more) return base::Fail(more.error());
    if (!*more) break;
    base::Status st;
    std::string* dst = nullptr;
    for (const auto& f : kText)
      if (base::EqualFoldASCII(name, f.name)) dst = &(d.*f.text);
    if (dst) {
      st = readText(r, name, *dst);
    } else if (base::EqualFoldASCII(name, "token_endpoint_auth_methods_supported")) {
      auto kind = r.Peek();
      if (!kind) return base::Fail(kind.error());
      // A null list leaves the methods unchanged; a real list replaces any earlier one.
      if (*kind == config::JsonKind::Null) {
        st = r.ReadLiteral();
      } else if (*kind != config::JsonKind::Array) {
        st = base::Failf("cannot read {} as a list for {}", config::JsonKindName(*kind), base::Quote(name));
      } else {
        d.TokenAuthMethods.clear();
        st = r.BeginArray();
        while (st) {
          auto el = r.NextElement();
          if (!el) return base::Fail(el.error());
          if (!*el) break;
          std::string m;
          st = readText(r, name, m);
          d.TokenAuthMethods.push_back(std::move(m));
        }
      }
    } else {
      st = r.Skip();
    }
    if (!st) return base::Fail(st.error());
  }
  if (!r.AtEnd()) return base::Failf("invalid character after top-level value");
  return d;
}

// --- construction ---

std::string Fingerprint(const config::IdentityProvider& c) {
  // Each field is written as name, '=', value length, ':', value and newline, so values cannot run
  // into one another: name "ab" gives "name=2:ab\n". The resulting digest changes whenever any
  // listed setting changes.
  std::string text;
  auto field = [&](std::string_view name, std::string_view value) {
    text += name;
    text += '=';
    text += std::to_string(value.size());
    text += ':';
    text += value;
    text += '\n';
  };
  field("name", c.name);
  field("issuer", c.issuer);
  field("discovery", !c.discovery ? "unset" : *c.discovery ? "true" : "false");
  field("jwks_url", c.jwks_url);
  field("authorization_url", c.authorization_url);
  field("token_url", c.token_url);
  field("introspection_url", c.introspection_url);
  field("end_session_url", c.end_session_url);
  field("client_id", c.client_id);
  field("client_secret", c.client_secret);
  field("ca_file", c.ca_file);
  field("allow_http", c.allow_http ? "true" : "false");
  field("timeout", std::to_string(c.timeout.count()));
  field("refresh_interval", std::to_string(c.refresh_interval.count()));
  // The CA file's contents are included, so a changed file changes the fingerprint; an unreadable
  // file adds nothing.
  if (!c.ca_file.empty()) {
    if (auto pem = base::ReadFile(c.ca_file)) text += *pem;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

Provider::Provider(obs::Logger log, const config::IdentityProvider& cfg, std::string fingerprint)
    : Name(cfg.name), Fingerprint(std::move(fingerprint)), cfg_(cfg), log_(std::move(log)) {
  // Defaults: a 5 s timeout and a 10 minute refresh interval.
  cfg_.timeout = orDefault(cfg_.timeout, 5s);
  cfg_.refresh_interval = orDefault(cfg_.refresh_interval, std::chrono::minutes(10));
}

base::Result<std::shared_ptr<Provider>> Provider::New(obs::Logger log, const std::shared_ptr<obs::Metrics>& metrics,
                                                      const config::IdentityProvider& cfg) {
  auto p = std::shared_ptr<Provider>(
      new Provider(log.With({{"provider", std::string_view(cfg.name)}}), cfg, identity::Fingerprint(cfg)));
  http::TransportOptions o;
  o.connectTimeout = p->cfg_.timeout;
  o.tlsHandshakeTimeout = p->cfg_.timeout;
  o.responseHeaderTimeout = p->cfg_.timeout;
  o.idleConnTimeout = 90s;
  o.maxIdleConnsPerTarget = 16;
  http::TLSClientOptions topts;
  // A CA file is accepted only if it reads and contains at least one PEM certificate header.
  if (!cfg.ca_file.empty()) {
    auto pem = base::ReadFile(cfg.ca_file);
    if (!pem) return base::Fail(base::Wrapf(pem.error(), fmt::format("identity provider {}", cfg.name)));
    if (pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      return base::Failf("identity provider {}: no certificates in {}", cfg.name, cfg.ca_file);
    topts.rootCAFile = cfg.ca_file;
  }
  auto tls = http::TLSClientConfig::New(std::move(topts));
  if (!tls) return base::Fail(base::Wrapf(tls.error(), fmt::format("identity provider {}", cfg.name)));
  o.tls = *tls;
  auto t = http::Transport::New(std::move(o));
  if (!t) return base::Fail(base::Wrapf(t.error(), fmt::format("identity provider {}", cfg.name)));
  p->client_ = std::move(*t);
  if (metrics) {
    p->ok_ = metrics->Counter("vorn_idp_refresh_total", {"provider", cfg.name, "result", "success"});
    p->fail_ = metrics->Counter("vorn_idp_refresh_total", {"provider", cfg.name, "result", "failure"});
  }
  // Without discovery the endpoints come from the configuration alone and are published at once,
  // so Endpoints works before the first key fetch.
  if (!cfg.DiscoveryOn()) p->eps_.store(std::make_shared<const identity::Endpoints>(p->endpoints(nullptr)));
  asio::any_io_executor ex = proxy::ControlExecutor();
  p->run_ = std::make_shared<proxy::BackgroundTask>(ex);
  // The task gets the BackgroundTask, through which Close stops it.
  asio::co_spawn(ex, run(p, p->run_), asio::detached);
  return p;
}

Provider::~Provider() { Close(); }

void Provider::Close() {
  // call_once makes Close and the destructor idempotent.
  std::call_once(closed_, [this] {
    // The task holds the provider only during a refresh and stops once its context has
    // ended, so a close from the control thread itself need not wait.
    if (run_) run_->Stop();
    if (client_) client_->Close();
  });
}

// --- the background task ---

asio::awaitable<void> Provider::run(std::weak_ptr<Provider> weak, std::shared_ptr<proxy::BackgroundTask> st) {
  // Each pass locks the weak pointer only inside the inner braces, so the provider is released
  // before the sleep and can be destroyed while the task waits.
  proxy::FinishOnExit fin{*st};
  base::Duration retry = kFirstRetry;
  for (;;) {
    base::Duration wait;
    {
      auto p = weak.lock();
      if (!p || st->ctx.Done()) co_return;
      auto res = co_await p->refresh();
      // A stop that arrives during the refresh ends the task without counting or logging the
      // result.
      if (st->ctx.Done()) co_return;
      if (res) {
        if (p->ok_) p->ok_->fetch_add(1, std::memory_order_relaxed);
        retry = kFirstRetry;
        wait = p->cfg_.refresh_interval;
      } else {
        if (p->fail_) p->fail_->fetch_add(1, std::memory_order_relaxed);
        p->log_.Warn("identity provider refresh failed", {{"error", res.error()}, {"retry_in", retry}});
        wait = retry;
        // Each failure doubles the next delay up to kMaxRetry; a success resets it to kFirstRetry.
        retry = std::min(retry * 2, kMaxRetry);
      }
    }
    // Up to a tenth more, so that providers and instances do not refresh in step.
    wait += base::Duration(int64_t(base::FastRandN(uint64_t(wait.count() / 10) + 1)));
    if (!co_await proxy::sleepCtx(st->ctx, wait)) co_return;
  }
}

// A loop, because several coroutines woken by the same release may all find the fetch busy again;
// each new holder makes a fresh oneShot for the next release.
asio::awaitable<void> Provider::lockFetch() const {
  while (fetchBusy_) {
    auto free = fetchFree_;
    co_await free->Wait(nullptr);
  }
  fetchBusy_ = true;
  fetchFree_ = std::make_shared<oneShot>();
}

// Completing the old signal wakes every waiter; the first to resume takes the lock.
void Provider::unlockFetch() const {
  fetchBusy_ = false;
  fetchFree_->Complete();
}

// Discovery runs only until endpoints are known; after that each refresh fetches only the key set.
asio::awaitable<base::Status> Provider::refresh() const {
  co_await lockFetch();
  base::Status st;
  if (!eps_.load(std::memory_order_acquire)) st = co_await discover();
  if (st) st = co_await fetchKeys();
  unlockFetch();
  co_return st;
}

asio::awaitable<base::Result<http::FetchResponse>> Provider::exchange(std::string_view method, const std::string& url,
                                                                      const http::Header& h,
                                                                      std::string_view body) const {
  // Replayable: a provider's endpoints (discovery, keys, token, introspection) may be asked
  // twice — a replayed code or refresh token is refused, never applied twice — so a request
  // that met a connection the provider closed as it went out (a keep-alive time-out racing
  // it) is sent again instead of failing the login.
  auto r = co_await http::Fetch(*client_, method, url, h, body, cfg_.timeout, kMaxAnswer, nullptr, true);
  if (!r) {
    if (r.error().Message().starts_with("response body larger than")) co_return base::Failf("response too large");
    co_return base::Fail(r.error());
  }
  // Any status other than 200 fails, naming the URL with its password hidden.
  if (r->status != 200) co_return base::Failf("{}: status {}", redacted(url), r->status);
  co_return r;
}

// An empty URL means "not offered" and passes. User info is refused, the scheme is compared in any
// letter case, and plain http is accepted only with allow_http.
base::Status Provider::checkURL(const std::string& url) const {
  if (url.empty()) return {};
  urlParts u = splitURL(url);
  if (!u.ok || u.host.empty() || u.hasUser) return base::Failf("invalid endpoint {}", base::Quote(url));
  std::string scheme(u.scheme);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https" && !(scheme == "http" && cfg_.allow_http))
    return base::Failf("endpoint {} must use https", base::Quote(url));
  return {};
}

identity::Endpoints Provider::endpoints(const discoveryDoc* doc) const {
  identity::Endpoints e;
  // A configured URL always wins; the discovered one is used only when the configured one is
  // empty.
  auto pick = [](const std::string& configured, const std::string* found) {
    return !configured.empty() || !found ? configured : *found;
  };
  e.Issuer = cfg_.issuer;
  e.Authorization = pick(cfg_.authorization_url, doc ? &doc->AuthorizationEndpoint : nullptr);
  e.Token = pick(cfg_.token_url, doc ? &doc->TokenEndpoint : nullptr);
  e.Introspection = pick(cfg_.introspection_url, doc ? &doc->IntrospectionEndpoint : nullptr);
  e.EndSession = pick(cfg_.end_session_url, doc ? &doc->EndSessionEndpoint : nullptr);
  e.JWKS = pick(cfg_.jwks_url, doc ? &doc->JWKSURI : nullptr);
  if (doc && !doc->TokenAuthMethods.empty()) {
    auto has = [&](std::string_view m) {
      return std::find(doc->TokenAuthMethods.begin(), doc->TokenAuthMethods.end(), m) != doc->TokenAuthMethods.end();
    };
    // The client credentials go in the form body only when the provider lists client_secret_post
    // and not client_secret_basic: ["client_secret_post"] gives true, ["client_secret_basic",
    // "client_secret_post"] gives false. An empty or absent list leaves PostAuth at its default.
    e.PostAuth = !has("client_secret_basic") && has("client_secret_post");
  }
  return e;
}

asio::awaitable<base::Status> Provider::discover() const {
  std::string_view issuer = cfg_.issuer;
  if (issuer.ends_with('/')) issuer.remove_suffix(1);
  std::string url = std::string(issuer) + "/.well-known/openid-configuration";
  http::Header h;
  h.Set("Accept", "application/json");
  auto r = co_await exchange("GET", url, h, "");
  if (!r) co_return base::Fail(base::Wrapf(r.error(), "discovery"));
  auto doc = parseDiscovery(r->body);
  if (!doc) co_return base::Fail(base::Wrapf(doc.error(), "discovery"));
  // The issuer must match the configured text exactly, trailing slash included.
  if (doc->Issuer != cfg_.issuer)
    co_return base::Failf("discovery: issuer {} does not match configured {}", base::Quote(doc->Issuer),
                          base::Quote(cfg_.issuer));
  for (const std::string* u : {&doc->AuthorizationEndpoint, &doc->TokenEndpoint, &doc->IntrospectionEndpoint,
                               &doc->EndSessionEndpoint, &doc->JWKSURI}) {
    if (auto st = checkURL(*u); !st) co_return base::Fail(base::Wrapf(st.error(), "discovery"));
  }
  // Published only after every endpoint has passed checkURL; any failure leaves the endpoints
  // unset, so the background task discovers again on its next pass.
  eps_.store(std::make_shared<const identity::Endpoints>(endpoints(&*doc)), std::memory_order_release);
  co_return base::Status{};
}

asio::awaitable<base::Status> Provider::fetchKeys() const {
  auto eps = eps_.load(std::memory_order_acquire);
  // No endpoints yet or no jwks URL is not an error; there is simply no key set to load.
  if (!eps || eps->JWKS.empty()) co_return base::Status{};
  http::Header h;
  h.Set("Accept", "application/json");
  auto r = co_await exchange("GET", eps->JWKS, h, "");
  if (!r) co_return base::Fail(base::Wrapf(r.error(), "jwks"));
  size_t skipped = 0;
  auto set = parseJWKS(r->body, &skipped);
  if (!set) co_return base::Fail(set.error());
  if (skipped > 0) log_.Debug("jwks keys skipped", {{"skipped", skipped}});
  // The whole set is swapped at once; a failed fetch or parse keeps the previous set.
  keys_.store(std::make_shared<const keySet>(std::move(*set)), std::memory_order_release);
  co_return base::Status{};
}

// --- request-side operations ---

base::Result<identity::Endpoints> Provider::Endpoints() const {
  // Returns a copy, so callers keep a consistent set even if discovery publishes a new one.
  auto e = eps_.load(std::memory_order_acquire);
  if (!e)
    return base::Fail(base::Error::Wrap(
        ErrUnavailable(), fmt::format("{}: provider {} not discovered yet", ErrUnavailable().Message(), Name)));
  return *e;
}

// Once a key set is loaded, a miss is a plain "no matching key". Endpoints without a jwks URL give
// a lasting error; otherwise the keys are still awaited and the error wraps ErrUnavailable.
base::Result<security::PublicKey> Provider::Key(std::string_view kid, std::string_view alg) const {
  if (auto set = keys_.load(std::memory_order_acquire)) {
    if (const security::PublicKey* k = set->lookup(kid, alg)) return *k;
    return base::Failf("no matching key");
  }
  auto e = eps_.load(std::memory_order_acquire);
  if (e && e->JWKS.empty()) return base::Failf("provider has no jwks");
  return base::Fail(base::Error::Wrap(
      ErrUnavailable(), fmt::format("{}: provider {} keys not loaded", ErrUnavailable().Message(), Name)));
}

asio::awaitable<bool> Provider::ForceRefresh() const {
  std::shared_ptr<oneShot> sig;
  bool start = false;
  {
    std::lock_guard lk(flightMu_);
    auto now = std::chrono::steady_clock::now();
    // A forced fetch already running is joined; otherwise one started less than kForcedEvery ago
    // makes the call return false at once without waiting.
    if (flight_) {
      sig = flight_;
    } else if (forcedOnce_ && now - lastForced_ < kForcedEvery) {
      co_return false;
    } else {
      sig = flight_ = std::make_shared<oneShot>();
      lastForced_ = now;
      forcedOnce_ = true;
      start = true;
    }
  }
  // Spawned on the control executor with its own reference, so it completes even if the requesting
  // coroutine goes away.
  if (start) asio::co_spawn(proxy::ControlExecutor(), forced(shared_from_this(), sig), asio::detached);
  co_await sig->Wait(nullptr);
  co_return true;
}

// Takes the fetch lock so it never overlaps the background refresh. flight_ is cleared before
// completion, so a caller woken by the signal that asks again starts a new flight, subject to the
// 30 s limit.
asio::awaitable<void> Provider::forced(std::shared_ptr<const Provider> self, std::shared_ptr<oneShot> sig) {
  co_await self->lockFetch();
  auto st = co_await self->fetchKeys();
  self->unlockFetch();
  if (!st) self->log_.Warn("jwks refresh for unknown kid failed", {{"error", st.error()}});
  {
    std::lock_guard lk(self->flightMu_);
    self->flight_.reset();
  }
  sig->Complete();
}

// Ready once endpoints are known and either there is no jwks URL or a key set is loaded.
bool Provider::Ready() const {
  auto e = eps_.load(std::memory_order_acquire);
  return e && (e->JWKS.empty() || keys_.load(std::memory_order_acquire) != nullptr);
}

// Fields are sent in name order because std::map keeps them sorted.
asio::awaitable<base::Result<std::string>> Provider::PostForm(std::string url,
                                                              std::map<std::string, std::string> fields) const {
  auto eps = Endpoints();
  if (!eps) co_return base::Fail(eps.error());
  if (url.empty()) co_return base::Failf("provider endpoint not available");
  if (eps->PostAuth) {
    fields["client_id"] = cfg_.client_id;
    fields["client_secret"] = cfg_.client_secret;
  }
  std::string body;
  for (const auto& [k, v] : fields) {  // sorted by name
    if (!body.empty()) body += '&';
    formEscape(body, k);
    body += '=';
    formEscape(body, v);
  }
  http::Header h;
  h.Set("Content-Type", "application/x-www-form-urlencoded");
  h.Set("Accept", "application/json");
  // For Basic authentication the client id and secret are each form-escaped before joining with
  // ':' and base64 encoding.
  if (!eps->PostAuth) {
    std::string cred;
    formEscape(cred, cfg_.client_id);
    cred += ':';
    formEscape(cred, cfg_.client_secret);
    h.Set("Authorization", "Basic " + base::Base64Encode(cred));
  }
  auto unavailable = [](std::string_view what) {
    return base::Error::Wrap(ErrUnavailable(), fmt::format("{}: {}", ErrUnavailable().Message(), what));
  };
  auto r = co_await http::Fetch(*client_, "POST", url, h, body, cfg_.timeout, kMaxAnswer, nullptr, true);
  if (!r) {
    if (r.error().Message().starts_with("response body larger than"))
      co_return base::Fail(unavailable("reading provider response"));
    co_return base::Fail(unavailable(r.error().Message()));
  }
  if (r->status == 200) co_return std::move(r->body);
  // A 4xx other than 429 is the provider refusing the request: the JSON "error" member becomes the
  // code, so 400 with {"error":"invalid_grant"} gives "oauth error 400 invalid_grant". A body that
  // cannot be read leaves the code empty. 429, 5xx and transport failures wrap ErrUnavailable
  // instead.
  if (r->status < 500 && r->status != 429) {
    OAuthError oe{r->status, {}};
    config::JsonReader jr(r->body, 16);
    if (auto k = jr.Peek(); k && *k == config::JsonKind::Object && jr.BeginObject()) {
      std::string name;
      for (auto more = jr.NextMember(&name); more && *more; name.clear(), more = jr.NextMember(&name)) {
        std::string v;
        auto vk = jr.Peek();
        if (name == "error" && vk && *vk == config::JsonKind::String) {
          if (!jr.ReadString(&v)) break;
          oe.Code = std::move(v);
        } else if (!jr.Skip()) {
          break;
        }
      }
    }
    co_return base::Fail(NewOAuthError(oe));
  }
  co_return base::Fail(unavailable(fmt::format("provider status {}", r->status)));
}

}  // namespace vorn::identity
