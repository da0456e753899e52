#include "docs/docs.h"

#include <array>
#include <mutex>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "base/strings.h"
#include "docs/assets.h"

namespace vorn::docs {

namespace {

// The page and everything it loads come from the admin listener itself, so that it works on
// an admin network without internet: Swagger UI is embedded (assets.h) and the start-up
// script is a file of its own, because the page's Content-Security-Policy allows no inline
// script. The page is a constant: the document is fetched from "/openapi.json", never
// written into the page.
constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>vorn docs</title>
  <link rel="stylesheet" href="/docs/swagger-ui.css">
</head>
<body>
  <div id="swagger-ui"></div>
  <script src="/docs/swagger-ui-bundle.js"></script>
  <script src="/docs/docs.js"></script>
</body>
</html>
)html";

// validatorUrl null: no badge fetched from the public validator.
constexpr std::string_view kStartScript = R"js(window.onload = function () {
  window.ui = SwaggerUIBundle({
    url: "/openapi.json",
    dom_id: "#swagger-ui",
    presets: [SwaggerUIBundle.presets.apis],
    layout: "BaseLayout",
    deepLinking: true,
    validatorUrl: null
  });
};
)js";

// Only this origin: scripts, styles, fetches and frames. Swagger UI's stylesheet draws its
// icons from data: URIs, which name no origin.
constexpr std::string_view kPagePolicy =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'self'";

constexpr std::string_view kBearer = "bearerAuth";
constexpr std::string_view kAPIKey = "apiKeyAuth";

// The security scheme an auth plugin stands for, or empty for types the document does not
// describe (mtls).
std::string_view schemeOf(const config::Plugin& p) {
  if (p.name != "auth" || !p.config.auth) return {};
  const std::string& t = p.config.auth->type;
  if (t == "jwt" || t == "oidc" || t == "introspection") return kBearer;
  if (t == "apikey") return kAPIKey;
  return {};
}

Value schemeValue(std::string_view scheme, const config::Plugin& p) {
  Value v;
  if (scheme == kBearer) {
    v.Set("type", "http");
    v.Set("scheme", "bearer");
  } else {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): schemeOf gave a scheme, so auth is set
    const std::string& header = p.config.auth->header;
    v.Set("type", "apiKey");
    v.Set("in", "header");
    v.Set("name", header.empty() ? std::string("X-Api-Key") : header);
  }
  return v;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// A route path as the document lists it: a catch-all {rest...} becomes {rest}, the
// exact-match marker {$} disappears.
std::string pathKey(std::string p) {
  replaceAll(p, "...}", "}");
  replaceAll(p, "{$}", "");
  return p;
}

std::string operationID(const std::string& route, const std::string& method) {
  std::string id = route;
  for (char& c : id) {
    if (c == '-') c = '_';
  }
  id.push_back('_');
  id += base::ToLowerASCII(method);
  return id;
}

Value responses() {
  Value v;
  auto described = [](const char* text) {
    Value d;
    d.Set("description", text);
    return d;
  };
  v.Set("200", described("OK"));
  v.Set("429", described("Rate limit exceeded"));
  v.Set("502", described("Bad gateway"));
  v.Set("503", described("Service unavailable (circuit open)"));
  return v;
}

void writeBody(http::ResponseWriter& w, std::string_view contentType, size_t size) {
  w.Headers().Set("Content-Type", contentType);
  w.Headers().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
}

struct asset {
  std::string_view path;
  std::string_view contentType;
  std::string_view (*body)();
};

constexpr asset kAssets[] = {
    {"/docs/swagger-ui.css", "text/css; charset=utf-8", SwaggerUICSS},
    {"/docs/swagger-ui-bundle.js", "text/javascript; charset=utf-8", SwaggerUIBundleJS},
    {"/docs/docs.js", "text/javascript; charset=utf-8", [] { return kStartScript; }},
};

}  // namespace

Value buildSpec(const config::Gateway& gw) {
  Value paths;
  Value schemes;
  for (const auto& svc : gw.services) {
    // Schemes: the service's plugins, then those of all its routes in route order; a later
    // plugin of the same kind replaces the scheme (the last apikey header wins).
    auto addScheme = [&](const config::Plugin& p) {
      std::string_view s = schemeOf(p);
      if (!s.empty()) schemes.Set(std::string(s), schemeValue(s, p));
    };
    for (const auto& p : svc.plugins) addScheme(p);
    for (const auto& rt : svc.routes) {
      for (const auto& p : rt.plugins) addScheme(p);
    }

    for (const auto& rt : svc.routes) {
      std::string_view security;
      for (const auto* list : {&svc.plugins, &rt.plugins}) {
        for (const auto& p : *list) {
          std::string_view s = schemeOf(p);
          if (!s.empty()) security = s;
        }
      }
      const config::Plugin* limit = nullptr;
      for (const auto& p : rt.plugins) {
        if (p.name == "rate-limiting") limit = &p;
      }

      Value item;
      for (const auto& method : rt.methods) {
        Value op;
        op.Set("summary", rt.name);
        op.Set("operationId", operationID(rt.name, method));
        op.Set("tags", Value::Array({Value(svc.name)}));
        op.Set("responses", responses());
        if (!security.empty()) {
          Value req;
          req.Set(std::string(security), Value::Array());
          op.Set("security", Value::Array({std::move(req)}));
        }
        if (limit) {
          const auto& c = limit->config;
          op.Set("description", fmt::format("Rate limited (second={} minute={} hour={})", c.second, c.minute, c.hour));
        }
        item.Set(base::ToLowerASCII(method), std::move(op));
      }
      for (const auto& p : rt.paths) paths.Set(pathKey(p), item);
    }
  }

  Value info;
  info.Set("title", "vorn");
  info.Set("version", gw.version.empty() ? std::string("0") : gw.version);
  Value components;
  components.Set("securitySchemes", std::move(schemes));

  Value doc;
  doc.Set("openapi", "3.0.0");
  doc.Set("info", std::move(info));
  doc.Set("paths", std::move(paths));
  doc.Set("components", std::move(components));
  return doc;
}

std::string_view PageHTML() { return kPage; }

std::shared_ptr<Server> Server::New() { return std::make_shared<Server>(); }

std::shared_ptr<Server> New() { return Server::New(); }

void Server::Rebuild(const config::Gateway& gw) {
  auto next = std::make_shared<const std::string>(MarshalIndent(buildSpec(gw)));
  std::unique_lock lock(mu_);
  spec_.swap(next);
  // the old document is freed after the lock is released (when `next` goes), or later by
  // a reader still sending it
}

std::shared_ptr<const std::string> Server::Spec() const {
  std::shared_lock lock(mu_);
  return spec_;
}

asio::awaitable<void> Server::ServeSpec(http::ResponseWriter& w, http::Request&) {
  auto spec = Spec();
  writeBody(w, "application/json", spec->size());
  if (!spec->empty()) (void)co_await w.Write(*spec);
}

asio::awaitable<void> Server::ServePage(http::ResponseWriter& w, http::Request&) {
  w.Headers().Set("Content-Security-Policy", kPagePolicy);
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  writeBody(w, "text/html; charset=utf-8", kPage.size());
  (void)co_await w.Write(kPage);
}

std::span<const std::string_view> AssetPaths() {
  static const auto paths = [] {
    std::array<std::string_view, std::size(kAssets)> out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = kAssets[i].path;
    return out;
  }();
  return paths;
}

asio::awaitable<void> Server::ServeAsset(http::ResponseWriter& w, http::Request& r) {
  for (const auto& a : kAssets) {
    if (a.path != r.RawPath) continue;
    std::string_view body = a.body();
    w.Headers().Set("X-Content-Type-Options", "nosniff");
    writeBody(w, a.contentType, body.size());
    (void)co_await w.Write(body);
    co_return;
  }
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  (void)co_await w.Write("404 page not found\n");
}

}  // namespace vorn::docs
