// The admin handler: liveness, readiness, metrics, and (when switched on) the profiling
// endpoints and the API document, routed by path with the route path rules. Requests here
// do not pass the front door: no request id, no access log, no statistics.
#include "gateway/admin.h"

#include <cstdint>
#include <string>

#include "base/io.h"
#include "docs/docs.h"
#include "gateway/server.h"
#include "http/router.h"

namespace vorn::gateway {

asio::awaitable<void> writePlain(http::ResponseWriter& w, int status, std::string_view text) {
  auto& h = w.Headers();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)co_await w.Write(text);
}

// Scans `&`-separated pairs from the left and stops at the first whose name matches exactly: for
// "a=1&b&c=3", name "b" gives "" (present without a value), "c" gives "3", and "d" gives nullopt.
std::optional<std::string_view> queryParam(std::string_view q, std::string_view name) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    size_t eq = kv.find('=');
    if (kv.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

namespace {

// The order is relied on below: the first three (healthz, readyz, metrics) are the ones limited to
// GET and HEAD by the `ep <= metrics` test, so a new plain endpoint belongs before metrics and any
// other after it.
enum endpoint : uint32_t {
  healthz,
  readyz,
  metrics,
  pprofIndex,
  pprofCmdline,
  pprofProfile,
  pprofSymbol,
  pprofTrace,
  openapi,
  docsPage,
  docsAsset,
};

// The exposition is rendered into one buffer, then written as the body.
class stringWriter final : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view p) override {
    out.append(p);
    return p.size();
  }
  std::string out;
};

class adminRouter final : public http::Handler {
 public:
  explicit adminRouter(Server& s) : s_(s) {
    add("/healthz", healthz);
    add("/readyz", readyz);
    add("/metrics", metrics);
    // Profiling and documentation paths are registered only when switched on, so otherwise they
    // fall through to the router's 404; the documentation also needs a documentation server to
    // exist.
    if (s.Proc.Pprof) {
      add("/debug/pprof/", pprofIndex);
      add("/debug/pprof/cmdline", pprofCmdline);
      add("/debug/pprof/profile", pprofProfile);
      add("/debug/pprof/symbol", pprofSymbol);
      add("/debug/pprof/trace", pprofTrace);
    }
    if (s.Proc.Docs && s.Docs) {
      add("/openapi.json", openapi);
      add("/docs", docsPage);
      for (std::string_view p : docs::AssetPaths()) add(p, docsAsset);
    }
  }

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    http::Match m;
    router_.Find(r.RawPath, r.RawQuery, m);
    if (m.kind == http::Match::Kind::Redirect) {
      w.Headers().Set("Location", m.redirect);
      co_await writePlain(w, 301, "Moved Permanently\n");
      co_return;
    }
    if (m.kind == http::Match::Kind::NotFound) {
      co_await writePlain(w, 404, "404 page not found\n");
      co_return;
    }
    // The router hands back the number given to Register, which here is always an endpoint value.
    const auto ep = static_cast<endpoint>(m.handler);
    // Only the three plain endpoints are limited to GET and HEAD here; the others take any method
    // at this point.
    if (ep <= metrics && r.Method != "GET" && r.Method != "HEAD") {
      w.Headers().Set("Allow", "GET, HEAD");
      co_await writePlain(w, 405, "Method Not Allowed\n");
      co_return;
    }
    switch (ep) {
      case healthz: (void)co_await w.Write("ok"); break;
      case readyz:
        // While the gateway drains, readiness answers 503 and liveness still answers ok.
        if (s_.G->Draining()) {
          co_await writePlain(w, 503, "draining\n");
        } else {
          (void)co_await w.Write("ready");
        }
        break;
      case metrics: {
        w.Headers().Set("Content-Type", "text/plain; version=0.0.4");
        // WritePrometheus is not awaited and writes through base::Writer, so the whole exposition
        // is collected in memory and then sent with one awaited Write.
        stringWriter sw;
        s_.G->MetricsRegistry().WritePrometheus(sw);
        (void)co_await w.Write(sw.out);
        break;
      }
      case pprofIndex: co_await pprof::Index(w, r); break;
      case pprofCmdline: co_await pprof::Cmdline(w, r); break;
      case pprofProfile: co_await pprof::Profile(w, r); break;
      case pprofSymbol: co_await pprof::Symbol(w, r); break;
      case pprofTrace: co_await pprof::Trace(w, r); break;
      case openapi: co_await s_.Docs->ServeSpec(w, r); break;
      case docsPage: co_await s_.Docs->ServePage(w, r); break;
      case docsAsset: co_await s_.Docs->ServeAsset(w, r); break;
    }
  }

 private:
  // The Register result is ignored; the label "admin" names every admin pattern.
  void add(std::string_view pattern, endpoint ep) { (void)router_.Register(pattern, ep, "admin"); }

  Server& s_;
  http::Router router_;
};

}  // namespace

std::unique_ptr<http::Handler> Server::adminHandler() { return std::make_unique<adminRouter>(*this); }

}  // namespace vorn::gateway
