// Upstream pools.
#include "proxy/pool.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/io.h"
#include "base/percent.h"
#include "base/strings.h"
#include "config/validate.h"
#include "http/tls.h"

namespace vorn::proxy {

const base::Error& ErrNoHealthyUpstream() {
  // One static instance per sentinel, built on first call; handleError compares errors against
  // these.
  static const base::Error e = base::Error::Sentinel("no healthy upstream");
  return e;
}

const base::Error& ErrConcurrencyLimit() {
  static const base::Error e = base::Error::Sentinel("upstream concurrency limit reached");
  return e;
}

namespace {

// Put discards a returned buffer once this many are already free.
constexpr size_t kKeepBuffers = 64;  // buffers kept for reuse beyond those in use
// The host a director sets before the attempt loop picks a target; it can never resolve
// (and, short, it is set without an allocation).
constexpr std::string_view kPlaceholderHost = "vorn.invalid";

// The default ErrorWriter: headers are set before WriteHeader, and the body is the message plus a
// newline, with the write result ignored.
asio::awaitable<void> plainError(http::ResponseWriter& w, int status, std::string_view message) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  (void)co_await w.Write(body);
}

// Percent-encodes what a path may not hold as it is (the decoded base path of a target URL).
std::string escapePath(std::string_view p) {
  // Characters kept as they are; every other byte is percent-encoded, including '%', '?' and '#'.
  static constexpr base::PercentSafe kPathSafe{"-._~/!$&'()*+,;=:@"};
  std::string out;
  base::AppendPercentEncoded(out, p, kPathSafe);
  return out;
}

// EVP_Digest sets n to the digest length (32 for SHA-256), so the result is 64 hex characters.
std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

// The same digest as raw bytes, used by Fingerprint to fold file contents into the text it hashes.
std::string sha256Raw(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
}

// The engine calls the pool through this (the engine holds its transport by shared pointer;
// the pool owns the engine, so the engine must not own the pool).
class poolTripper final : public http::RoundTripper {
 public:
  // Non-owning pointer: the pool owns rp_, which owns this tripper, so the pool outlives every
  // call through it.
  explicit poolTripper(Pool* p) : p_(p) {}
  asio::awaitable<base::Result<std::unique_ptr<http::ClientResponse>>> RoundTrip(http::ClientRequest& req) override {
    return p_->RoundTrip(req);
  }

 private:
  Pool* p_;
};

// Defaults when unset: connect 2s, response header 30s. With max_conns_per_target at 0, idle
// connections per target are capped at 256 and maxConnsPerTarget is passed as 0.
base::Result<std::shared_ptr<http::Transport>> newTransport(const config::Service& svc) {
  http::TransportOptions o;
  o.connectTimeout = svc.connect_timeout.count() > 0 ? svc.connect_timeout : std::chrono::seconds(2);
  o.tlsHandshakeTimeout = std::chrono::seconds(5);
  o.responseHeaderTimeout = svc.timeout.count() > 0 ? svc.timeout : std::chrono::seconds(30);
  o.expectContinueTimeout = std::chrono::seconds(1);
  o.idleConnTimeout = std::chrono::seconds(90);
  o.maxIdleConnsPerTarget = svc.max_conns_per_target > 0 ? static_cast<int>(svc.max_conns_per_target) : 256;
  o.maxConnsPerTarget = svc.max_conns_per_target > 0 ? static_cast<int>(svc.max_conns_per_target) : 0;
  o.maxResponseHeaderBytes = 65536;
  o.readBufferSize = 8192;
  o.writeBufferSize = 8192;

  const config::UpstreamTLS& t = svc.tls;
  http::TLSClientOptions topts;
  topts.serverName = t.server_name;
  if (!t.ca_file.empty()) {
    // The CA file is read only to check that it holds at least one PEM certificate; the transport
    // gets its path.
    auto pem = base::ReadFile(t.ca_file);
    if (!pem) return base::Fail(base::Wrapf(pem.error(), fmt::format("service {}: ca_file", svc.name)));
    if (pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      return base::Failf("service {}: ca_file has no certificates", svc.name);
    topts.rootCAFile = t.ca_file;
  }
  // Either file alone is enough to attempt the load, so a lone cert or key fails here with the
  // service name.
  if (!t.cert_file.empty() || !t.key_file.empty()) {
    auto cert = http::Certificate::Load(t.cert_file, t.key_file);
    if (!cert) return base::Fail(base::Wrapf(cert.error(), fmt::format("service {}: client certificate", svc.name)));
    topts.certificate = *cert;
  }
  // A TLS client config is built only when some option is set; otherwise the transport keeps its
  // default TLS settings.
  if (!topts.serverName.empty() || !topts.rootCAFile.empty() || topts.certificate) {
    auto cfg = http::TLSClientConfig::New(std::move(topts));
    if (!cfg) return base::Fail(base::Wrapf(cfg.error(), fmt::format("service {}: tls", svc.name)));
    o.tls = *cfg;
  }
  return http::Transport::New(std::move(o));
}

void appendField(std::string& out, std::string_view key, std::string_view value) {
  // Each field becomes one line, key=quoted value.
  out += key;
  out += '=';
  out += base::Quote(value);
  out += '\n';
}

}  // namespace

// The last freed buffer is reused under the lock; a new one of size_ bytes is allocated outside
// it.
std::vector<char> Buffers::Get() {
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      std::vector<char> b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  return std::vector<char>(size_);
}

void Buffers::Put(std::vector<char> buf) {
  // Smaller buffers are dropped; since capacity is at least size_, the resize restores the full
  // length without reallocating.
  if (buf.capacity() < size_) return;
  buf.resize(size_);
  std::lock_guard lk(mu_);
  if (free_.size() < kKeepBuffers) free_.push_back(std::move(buf));
}

std::shared_ptr<Buffers> NewBuffers(size_t size) { return std::make_shared<Buffers>(size); }

// Exactly one slash joins the parts: joinPath("/api/", "/users") gives "/api/users", and
// joinPath("", "") gives "/".
std::string joinPath(std::string_view base, std::string_view path) {
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out;
  out.reserve(base.size() + 1 + path.size());
  out += base;
  out += '/';
  out += path;
  return out;
}

// Digests every setting that shapes the pool, so two configs compare equal only if all these
// fields match.
std::string Fingerprint(const config::Service& svc) {
  std::string text;
  appendField(text, "name", svc.name);
  appendField(text, "url", svc.url);
  for (const auto& t : svc.targets) appendField(text, "target", t);
  appendField(text, "timeout", std::to_string(svc.timeout.count()));
  appendField(text, "connect_timeout", std::to_string(svc.connect_timeout.count()));
  appendField(text, "retries", std::to_string(svc.retries));
  appendField(text, "max_concurrency", std::to_string(svc.max_concurrency));
  appendField(text, "max_conns_per_target", std::to_string(svc.max_conns_per_target));
  appendField(text, "preserve_host", svc.preserve_host ? "true" : "false");
  appendField(text, "circuit_breaker.threshold", std::to_string(svc.circuit_breaker.threshold));
  appendField(text, "circuit_breaker.timeout", std::to_string(svc.circuit_breaker.timeout.count()));
  appendField(text, "health_check.path", svc.health_check.path);
  appendField(text, "health_check.interval", std::to_string(svc.health_check.interval.count()));
  appendField(text, "health_check.timeout", std::to_string(svc.health_check.timeout.count()));
  appendField(text, "health_check.healthy_threshold", std::to_string(svc.health_check.healthy_threshold));
  appendField(text, "health_check.unhealthy_threshold", std::to_string(svc.health_check.unhealthy_threshold));
  appendField(text, "tls.ca_file", svc.tls.ca_file);
  appendField(text, "tls.server_name", svc.tls.server_name);
  appendField(text, "tls.cert_file", svc.tls.cert_file);
  appendField(text, "tls.key_file", svc.tls.key_file);
  // TLS files are hashed by content, so a certificate replaced at the same path changes the
  // fingerprint. An unreadable file contributes the same digest as an empty one.
  for (const std::string* f : {&svc.tls.ca_file, &svc.tls.cert_file, &svc.tls.key_file}) {
    if (f->empty()) continue;
    auto content = base::ReadFile(*f);
    text += sha256Raw(content ? *content : std::string());
  }
  return sha256Hex(text);
}

// Tag type the Pool constructor requires.
struct Pool::ctorKey {};

Pool::Pool(ctorKey, std::string name, std::string fingerprint)
    : Name(std::move(name)), Fingerprint(std::move(fingerprint)) {}

// Close is idempotent, so an explicit Close before destruction is harmless.
Pool::~Pool() { Close(); }

base::Result<std::shared_ptr<Pool>> NewPool(const std::shared_ptr<obs::Metrics>& metrics, obs::Logger log,
                                            std::shared_ptr<Buffers> buffers, const config::Service& svc,
                                            ErrorWriter errorWriter) {
  // Order matters: the transport and targets are built first, and health checks start last, once
  // the pool is complete. On an early return, the pool is destroyed, and ~Pool's Close removes any
  // gauges already registered.
  auto transport = newTransport(svc);
  if (!transport) return base::Fail(transport.error());
  auto p = std::make_shared<Pool>(Pool::ctorKey{}, svc.name, Fingerprint(svc));
  p->transport_ = std::move(*transport);
  p->log_ = log.With({{"service", svc.name}});
  p->metrics_ = metrics;
  p->retryCount_ = metrics->Counter("vorn_upstream_retries_total", {"service", svc.name});
  p->retries_ = static_cast<int>(svc.retries);
  p->preserve_ = svc.preserve_host;
  p->hc_ = svc.health_check;
  p->errorWriter_ = errorWriter ? std::move(errorWriter) : ErrorWriter(plainError);
  if (svc.max_concurrency > 0) {
    // A zero wait, so ServeHTTP's TryAcquire either takes a slot at once or rejects.
    auto b = ratelimit::NewConcurrency(svc.max_concurrency, base::Duration{0});
    if (!b) return base::Fail(b.error());
    p->bulkhead_ = std::move(*b);
  }
  // Breaker defaults are 5 failures and a 10s cool-down; Breaker itself raises a threshold below 1
  // to 1.
  const int64_t threshold = svc.circuit_breaker.threshold > 0 ? svc.circuit_breaker.threshold : 5;
  const base::Duration cooldown =
      svc.circuit_breaker.timeout.count() > 0 ? svc.circuit_breaker.timeout : base::Duration(std::chrono::seconds(10));
  for (const auto& raw : svc.targets) {
    auto u = config::parseURL(raw);
    if (!u) return base::Fail(base::Wrapf(u.error(), fmt::format("service {}: target", svc.name)));
    auto t = std::make_unique<Target>();
    t->breaker = std::make_unique<Breaker>(static_cast<int32_t>(threshold), cooldown.count());
    t->scheme = base::ToLowerASCII(u->scheme);
    // The port is appended only when the URL names one, e.g. host "a" and port "8080" give
    // "a:8080".
    t->hostPort = u->port.empty() ? u->host : u->host + ":" + u->port;
    t->host = t->hostPort;
    p->basePath_ = escapePath(u->path);
    t->requests = metrics->Counter("vorn_upstream_requests_total", {"service", svc.name, "target", t->host});
    t->failures = metrics->Counter("vorn_upstream_failures_total", {"service", svc.name, "target", t->host});
    Target* tp = t.get();
    std::vector<std::string> labels{"service", svc.name, "target", t->host};
    const std::string& tl = t->host;
    // The gauges capture a raw Target pointer. This stays valid because each Target lives in
    // targets_ through a unique_ptr, and Close removes the gauges under owner p.get() from ~Pool's
    // body, before the members are destroyed.
    metrics->Gauge([tp] { return static_cast<double>(tp->inflight.load(std::memory_order_relaxed)); },
                   "vorn_upstream_inflight", {"service", svc.name, "target", tl}, p.get());
    metrics->Gauge([tp] { return static_cast<double>(tp->breaker->State()); }, "vorn_upstream_breaker_state",
                   {"service", svc.name, "target", tl}, p.get());
    metrics->Gauge([tp] { return static_cast<double>(tp->breaker->Opens()); }, "vorn_upstream_breaker_opens",
                   {"service", svc.name, "target", tl}, p.get());
    metrics->Gauge([tp] { return tp->healthy.load(std::memory_order_relaxed) ? 1.0 : 0.0; }, "vorn_upstream_healthy",
                   {"service", svc.name, "target", tl}, p.get());
    // Kept so Close can remove the four gauges with the same labels.
    p->gaugeLabels_.push_back(std::move(labels));
    p->targets_.push_back(std::move(t));
  }
  if (p->targets_.empty()) return base::Failf("service {}: no targets", svc.name);

  auto rp = std::make_shared<http::ReverseProxy>();
  Pool* raw = p.get();
  // The callbacks capture the raw pool pointer, which is safe for the same reason as poolTripper:
  // the pool owns rp_.
  rp->Director = [raw](http::ClientRequest& out, http::Request& in) { raw->direct(out, in); };
  rp->Transport = std::make_shared<poolTripper>(raw);
  rp->Buffers = std::move(buffers);
  rp->ModifyResponse = [raw](http::ClientResponse& resp, http::Request& in) { return raw->modifyResponse(resp, in); };
  rp->ErrorHandler = [raw](http::ResponseWriter& w, http::Request& in, base::Error err) {
    return raw->handleError(w, in, std::move(err));
  };
  p->rp_ = std::move(rp);
  // The loop receives the pool as a weak pointer and locks it only for a sweep.
  p->startHealth(p);
  return p;
}

void Pool::StopPooling() {
  if (transport_) transport_->StopPooling();
}

void Pool::Close() {
  // The first caller flips closed_ and does the work; later calls return at once.
  if (closed_.exchange(true)) return;
  // Health is stopped before anything else, so that after this the loop no longer probes targets.
  stopHealth();
  if (transport_) transport_->CloseIdleConnections();
  for (const auto& l : gaugeLabels_) {
    for (const char* name : {"vorn_upstream_inflight", "vorn_upstream_breaker_state", "vorn_upstream_breaker_opens",
                             "vorn_upstream_healthy"})
      metrics_->RemoveGauge(name, {l[0], l[1], l[2], l[3]}, this);
  }
}

asio::awaitable<void> Pool::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // Returns the bulkhead slot on every way out of the coroutine, including an exception or the
  // frame being destroyed.
  struct release {
    ratelimit::Concurrency* c = nullptr;
    ~release() {
      if (c != nullptr) c->Release();
    }
  } slot;
  if (bulkhead_) {
    // With no free slot the request is answered at once with 503 and Retry-After through
    // handleError, never reaching the proxy.
    if (!bulkhead_->TryAcquire()) {
      Info scratch;
      infoFrom(r, scratch).Err = ErrConcurrencyLimit();
      co_await handleError(w, r, ErrConcurrencyLimit());
      co_return;
    }
    slot.c = bulkhead_.get();
  }
  co_await rp_->ServeHTTP(w, r);
}

// The scheme and host are placeholders until the attempt loop picks a target. With basePath_
// "/api", a Target of "/users?id=1" becomes "/api/users?id=1": only the path part is joined, and
// the query is re-appended unchanged.
void Pool::direct(http::ClientRequest& out, http::Request&) const {
  out.Scheme = "http";
  out.Host = kPlaceholderHost;
  if (!basePath_.empty() && basePath_ != "/") {
    size_t q = out.Target.find('?');
    std::string_view path = std::string_view(out.Target).substr(0, q);
    std::string joined = joinPath(basePath_, path);
    if (q != std::string::npos) joined += std::string_view(out.Target).substr(q);
    out.Target = std::move(joined);
  }
  // Without preserve_host the Host header is left empty rather than copied from the client.
  if (!preserve_) out.HostHeader.clear();
  // An empty User-Agent tells the transport to send none.
  if (!out.Headers.Has("User-Agent")) out.Headers.AddCanonical("User-Agent", "");
}

asio::awaitable<base::Status> Pool::modifyResponse(http::ClientResponse& resp, http::Request& in) const {
  // Headers naming the upstream software are stripped, and nosniff is added only if the upstream
  // sent none. The route's hook then runs last and can still change both.
  resp.Headers.Del({"Server", "X-Powered-By", "X-Aspnet-Version", "X-Aspnetmvc-Version"});
  if (resp.Headers.Get("X-Content-Type-Options").empty())
    resp.Headers.SetCanonical("X-Content-Type-Options", "nosniff");
  Info scratch;
  Info& info = infoFrom(in, scratch);
  if (info.ModifyResponse) co_return co_await info.ModifyResponse(resp, in);
  co_return base::Status{};
}

asio::awaitable<void> Pool::handleError(http::ResponseWriter& w, http::Request& in, base::Error err) const {
  Info scratch;
  Info& info = infoFrom(in, scratch);
  // Only the first error is kept, so a later error-handler call does not overwrite the cause
  // already logged.
  if (info.Err.Empty()) info.Err = err;
  int status = 502;
  std::string_view msg = "bad gateway";
  // Checks run in order and the first match wins. A cancellation counts as 499 only when the
  // client's own context has ended; otherwise it falls through to the later checks, or to 502.
  if (in.Ctx != nullptr && in.Ctx->Done() && base::Is(err, http::ErrCanceled())) {
    status = 499;
    msg = "client closed request";
  } else if (base::Is(err, http::ErrBodyTooLarge())) {
    status = 413;
    msg = "request body too large";
  } else if (base::Is(err, ErrNoHealthyUpstream()) || base::Is(err, ErrConcurrencyLimit())) {
    status = 503;
    msg = "service unavailable";
    // Set before errorWriter_ writes the head, so the header is sent with the 503.
    w.Headers().Set("Retry-After", "1");
  } else if (http::IsTimeout(err)) {
    status = 504;
    msg = "upstream timeout";
  }
  co_await errorWriter_(w, status, msg);
}

}  // namespace vorn::proxy
