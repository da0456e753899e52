/*
 * Tests the OpenAPI document builder and the docs HTTP endpoints. Each configuration is built with
 * the small helpers below or read through the configuration loader. It is then either turned into
 * a Value tree by buildSpec or serialised by Server::Rebuild and read back with Spec, and compared
 * member by member or byte for byte. Before any Rebuild, Spec yields an empty string. Later tests
 * drive ServeSpec, ServePage and ServeAsset through a real HTTP server and client, check that the
 * page names only served assets, and compare the embedded Swagger UI files with the files on disk.
 */
#include "docs/docs.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_string.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/json_reader.h"
#include "docs/assets.h"
#include "http/client.h"
#include "http/server.h"

namespace vorn::docs {
namespace {

using namespace std::chrono_literals;

// Builds a plugin named "auth" with the given type and header; an empty header is passed through
// as is, and the header tests show an apikey scheme then falls back to X-Api-Key.
config::Plugin authPlugin(std::string type, std::string header = "") {
  config::Plugin p;
  p.name = "auth";
  // emplace makes the optional auth section present, so the two assignments below have an object
  // to write into.
  p.config.auth.emplace();
  p.config.auth->type = std::move(type);
  p.config.auth->header = std::move(header);
  return p;
}

// Builds a "rate-limiting" plugin; buildSpec prints its second, minute and hour numbers in the
// operation's description.
config::Plugin rateLimit(int64_t second, int64_t minute, int64_t hour) {
  config::Plugin p;
  p.name = "rate-limiting";
  p.config.second = second;
  p.config.minute = minute;
  p.config.hour = hour;
  return p;
}

// plugins defaults to none, so such a route adds no security or rate-limit description of its own.
config::Route route(std::string name, std::vector<std::string> paths, std::vector<std::string> methods,
                    std::vector<config::Plugin> plugins = {}) {
  config::Route r;
  r.name = std::move(name);
  r.paths = std::move(paths);
  r.methods = std::move(methods);
  r.plugins = std::move(plugins);
  return r;
}

// The URL is a fixed loopback address that none of the expected documents contain; only the
// service name shows, as each operation's tag.
config::Service service(std::string name, std::vector<config::Route> routes, std::vector<config::Plugin> plugins = {}) {
  config::Service s;
  s.name = std::move(name);
  s.url = "http://127.0.0.1:9";
  s.routes = std::move(routes);
  s.plugins = std::move(plugins);
  return s;
}

// Walks nested object members, one Find per key, and throws naming the first missing key so the
// test fails with that name instead of dereferencing null; an empty key list returns v itself.
const Value& at(const Value& v, std::initializer_list<std::string_view> keys) {
  const Value* cur = &v;
  for (auto k : keys) {
    cur = cur->Find(k);
    if (!cur) throw std::runtime_error("missing member " + std::string(k));
  }
  return *cur;
}

// The "security" requirement of an operation: the one scheme name, "" when absent.
std::string securityOf(const Value& op) {
  // An operation without a security member yields "", which the cases use for routes with no auth.
  const Value* s = op.Find("security");
  if (!s) return "";
  // EXPECT rather than ASSERT, because ASSERT needs a void function; the checks require exactly
  // one requirement object holding exactly one scheme whose scopes are an empty array.
  EXPECT_EQ(s->Items().size(), 1u);
  EXPECT_EQ(s->Items()[0].Members().size(), 1u);
  // The structured binding on the first member gives the scheme name and its scope list.
  const auto& [name, scopes] = *s->Items()[0].Members().begin();
  EXPECT_EQ(scopes.kind(), Value::Kind::Array);
  EXPECT_TRUE(scopes.Items().empty());
  return name;
}

// The fixed "responses" member of every operation, as written at operation depth.
const std::string kResponses = R"j("responses": {
          "200": {
            "description": "OK"
          },
          "429": {
            "description": "Rate limit exceeded"
          },
          "502": {
            "description": "Bad gateway"
          },
          "503": {
            "description": "Service unavailable (circuit open)"
          }
        },)j";

// A document read through the configuration loader, serialised exactly: key order at every
// level, two-space indentation, the fixed responses, security and rate-limit description,
// path keys with the catch-all and exact markers rewritten, and the version.
TEST(Docs, DocumentFromALoadedConfiguration) {
  // The version 2024.1 becomes info.version, and the service-level apikey plugin puts apiKeyAuth
  // on every operation of the service, including the route that also has its own rate limit.
  auto gw = config::ParseGatewayEnv(R"({
    "version": "2024.1",
    "services": [{
      "name": "users", "url": "http://127.0.0.1:9000",
      "plugins": [{"name": "auth", "config": {"auth": {"type": "apikey", "keys": ["0123456789abcdef0123456789"]}}}],
      "routes": [
        {"name": "get-user", "paths": ["/users/{id}"], "methods": ["GET", "DELETE"],
         "plugins": [{"name": "rate-limiting", "config": {"minute": 60}}]},
        {"name": "raw", "paths": ["/files/{rest...}"], "methods": ["PUT"]}
      ]
    }]
  })",
                                    config::MapEnv({}));
  // The parse error is printed on failure, and ASSERT stops the test before *gw is used.
  ASSERT_TRUE(gw.has_value()) << gw.error().Message();
  auto srv = Server::New();
  srv->Rebuild(*gw);
  // Every operation here carries the apikey requirement, so the fixed responses are followed by
  // the security block at the same indentation.
  const std::string responses = kResponses + R"j(
        "security": [
          {
            "apiKeyAuth": []
          }
        ],)j";
  // Keys are sorted at every level (components, info, openapi, paths; delete before get).
  // operationId is the route name with '-' turned into '_' plus the lower-case method, e.g.
  // get-user and DELETE give get_user_delete. summary is the route name and tags the service name.
  // The route's minute=60 limit prints zeros for the unset second and hour.
  const std::string want = R"j({
  "components": {
    "securitySchemes": {
      "apiKeyAuth": {
        "in": "header",
        "name": "X-Api-Key",
        "type": "apiKey"
      }
    }
  },
  "info": {
    "title": "vorn",
    "version": "2024.1"
  },
  "openapi": "3.0.0",
  "paths": {
    "/files/{rest}": {
      "put": {
        "operationId": "raw_put",
        )j" + responses + R"j(
        "summary": "raw",
        "tags": [
          "users"
        ]
      }
    },
    "/users/{id}": {
      "delete": {
        "description": "Rate limited (second=0 minute=60 hour=0)",
        "operationId": "get_user_delete",
        )j" + responses + R"j(
        "summary": "get-user",
        "tags": [
          "users"
        ]
      },
      "get": {
        "description": "Rate limited (second=0 minute=60 hour=0)",
        "operationId": "get_user_get",
        )j" + responses + R"j(
        "summary": "get-user",
        "tags": [
          "users"
        ]
      }
    }
  }
})j";
  // The whole text is compared, so any change in spacing, order or escaping fails here.
  EXPECT_EQ(*srv->Spec(), want);
}

// Each case builds a one-route gateway and checks its single path key: a {name...} wildcard loses
// its dots, and a {$} segment is removed while the slash before it stays, so "/{$}" becomes "/".
TEST(Docs, PathKeys) {
  struct tc {
    std::string path, key;
  };
  for (const auto& c : std::vector<tc>{{"/files/{rest...}", "/files/{rest}"},
                                       {"/exact/{$}", "/exact/"},
                                       {"/{$}", "/"},
                                       {"/a/{x}/b/{y...}", "/a/{x}/b/{y}"},
                                       {"/plain/path", "/plain/path"},
                                       {"/v1/{id}/{$}", "/v1/{id}/"}}) {
    config::Gateway gw;
    gw.services.push_back(service("s", {route("r", {c.path}, {"GET"})}));
    // buildSpec returns the Value tree without serialising it, so members can be looked up
    // directly.
    Value doc = buildSpec(gw);
    const auto& paths = at(doc, {"paths"}).Members();
    ASSERT_EQ(paths.size(), 1u) << c.path;
    EXPECT_EQ(paths.begin()->first, c.key) << c.path;
  }
}

// A service-level apikey covers every route of the service; a route-level jwt switches its
// route to bearer; a type the document does not describe (mtls) leaves what came before;
// gateway-wide plugins are not considered.
TEST(Docs, OperationSecurity) {
  // This gateway-wide jwt must not reach any operation: /free in the open service ends with no
  // security at all.
  config::Gateway gw;
  gw.plugins.push_back(authPlugin("jwt"));
  // Service keyed: apikey at service level; tokens switches to jwt, certs adds mtls, which keeps
  // apiKeyAuth, and back lists oidc and then apikey with header X-Key, ending on apiKeyAuth.
  gw.services.push_back(
      service("keyed",
              {route("plain", {"/plain"}, {"GET"}), route("tokens", {"/tokens"}, {"GET", "POST"}, {authPlugin("jwt")}),
               route("certs", {"/certs"}, {"GET"}, {authPlugin("mtls")}),
               route("back", {"/back"}, {"GET"}, {authPlugin("oidc"), authPlugin("apikey", "X-Key")})},
              {authPlugin("apikey")}));
  gw.services.push_back(service("open", {route("free", {"/free"}, {"GET"})}));
  // Service idp: introspection at service level gives bearerAuth, which its mtls route keeps.
  gw.services.push_back(
      service("idp", {route("intro", {"/intro"}, {"GET"}), route("mutual", {"/mutual"}, {"GET"}, {authPlugin("mtls")})},
              {authPlugin("introspection")}));
  Value doc = buildSpec(gw);
  struct tc {
    std::string path, method, scheme;
  };
  // Methods are looked up in lower case, the form the document writes them in.
  for (const auto& c : std::vector<tc>{{"/plain", "get", "apiKeyAuth"},
                                       {"/tokens", "get", "bearerAuth"},
                                       {"/tokens", "post", "bearerAuth"},
                                       {"/certs", "get", "apiKeyAuth"},
                                       {"/back", "get", "apiKeyAuth"},
                                       {"/free", "get", ""},
                                       {"/intro", "get", "bearerAuth"},
                                       {"/mutual", "get", "bearerAuth"}}) {
    EXPECT_EQ(securityOf(at(doc, {"paths", c.path, c.method})), c.scheme) << c.path << " " << c.method;
  }
  // the apikey met last (route "back", header X-Key) names the scheme
  EXPECT_EQ(MarshalIndent(at(doc, {"components", "securitySchemes"})), R"({
  "apiKeyAuth": {
    "in": "header",
    "name": "X-Key",
    "type": "apiKey"
  },
  "bearerAuth": {
    "scheme": "bearer",
    "type": "http"
  }
})");
}

// A document has one apiKeyAuth scheme, whose header comes from the last apikey plugin met in walk
// order: a service's plugins before its routes, routes in order, services in order; an apikey with
// an empty header gives X-Api-Key.
TEST(Docs, SchemeHeaderIsTheLastApiKeyMet) {
  struct tc {
    std::string name;
    std::vector<config::Service> services;
    std::string header;
  };
  std::vector<tc> cases{
      {"route after service",
       {service("a", {route("r", {"/r"}, {"GET"}, {authPlugin("apikey", "X-Route")})},
                {authPlugin("apikey", "X-Svc")})},
       "X-Route"},
      {"later route",
       {service("a", {route("r1", {"/r1"}, {"GET"}, {authPlugin("apikey", "X-One")}),
                      route("r2", {"/r2"}, {"GET"}, {authPlugin("apikey", "X-Two")})})},
       "X-Two"},
      {"later service, empty header",
       {service("a", {route("r1", {"/r1"}, {"GET"}, {authPlugin("apikey", "X-One")})}),
        service("b", {route("r2", {"/r2"}, {"GET"})}, {authPlugin("apikey")})},
       "X-Api-Key"},
  };
  for (const auto& c : cases) {
    config::Gateway gw;
    // Copies the case's services into a fresh gateway, so cases do not affect each other.
    gw.services = c.services;
    Value doc = buildSpec(gw);
    EXPECT_EQ(at(doc, {"components", "securitySchemes", "apiKeyAuth", "name"}).Str(), c.header) << c.name;
    // No bearer scheme appears because no case uses jwt or introspection.
    EXPECT_EQ(at(doc, {"components", "securitySchemes"}).Members().size(), 1u) << c.name;
  }
}

// No auth anywhere: an empty scheme object, no "security" member; no version: "0"; a route
// without methods lists its paths with empty items.
TEST(Docs, BareConfiguration) {
  // Route any has no methods, so its two paths become empty path items ("/also/{$}" written as
  // "/also/"); the HEAD route gives an operation without security, since nothing configures auth.
  config::Gateway gw;
  gw.services.push_back(service("s", {route("any", {"/any", "/also/{$}"}, {}), route("one", {"/one"}, {"HEAD"})}));
  auto srv = Server::New();
  srv->Rebuild(gw);
  // The version is left unset, and info.version comes out as "0".
  EXPECT_EQ(*srv->Spec(), R"j({
  "components": {
    "securitySchemes": {}
  },
  "info": {
    "title": "vorn",
    "version": "0"
  },
  "openapi": "3.0.0",
  "paths": {
    "/also/": {},
    "/any": {},
    "/one": {
      "head": {
        "operationId": "one_head",
        )j" + kResponses + R"j(
        "summary": "one",
        "tags": [
          "s"
        ]
      }
    }
  }
})j");
}

// Only the route's own rate-limiting plugins describe it; the last one wins.
TEST(Docs, RateLimitDescription) {
  // Limits at gateway and service level are present but must not show: /inherits gets no
  // description member at all.
  config::Gateway gw;
  gw.plugins.push_back(rateLimit(1, 1, 1));
  gw.services.push_back(
      service("s",
              {route("inherits", {"/inherits"}, {"GET"}), route("own", {"/own"}, {"GET"}, {rateLimit(5, 0, 0)}),
               route("twice", {"/twice"}, {"GET"}, {rateLimit(1, 2, 3), rateLimit(0, 0, 3600)})},
              {rateLimit(9, 9, 9)}));
  Value doc = buildSpec(gw);
  EXPECT_EQ(at(doc, {"paths", "/inherits", "get"}).Find("description"), nullptr);
  EXPECT_EQ(at(doc, {"paths", "/own", "get", "description"}).Str(), "Rate limited (second=5 minute=0 hour=0)");
  EXPECT_EQ(at(doc, {"paths", "/twice", "get", "description"}).Str(), "Rate limited (second=0 minute=0 hour=3600)");
}

// Two routes whose paths give the same key: the later route's item replaces the earlier
// one whole (its operations are not merged).
TEST(Docs, LaterRouteReplacesPathItem) {
  // a's catch-all and b's single wildcard both give the key /x/{rest}; services are walked in
  // order, so b's item, holding only delete, is what remains.
  config::Gateway gw;
  gw.services.push_back(service("first", {route("a", {"/x/{rest...}"}, {"GET", "POST"})}));
  gw.services.push_back(service("second", {route("b", {"/x/{rest}"}, {"DELETE"})}));
  Value doc = buildSpec(gw);
  const Value& item = at(doc, {"paths", "/x/{rest}"});
  // One member proves a's get and post were dropped, not merged into b's item.
  ASSERT_EQ(item.Members().size(), 1u);
  EXPECT_EQ(at(item, {"delete", "operationId"}).Str(), "b_delete");
  EXPECT_EQ(at(item, {"delete", "tags"}).Items()[0].Str(), "second");
}

TEST(Json, StringEscaping) {
  struct tc {
    std::string in, out;
  };
  for (const auto& c : std::vector<tc>{
           {"plain", R"("plain")"},
           {"</script><script>alert(1)</script>",
            R"("\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e")"},
           {"a&b", R"("a\u0026b")"},
           {"q\"b\\s/", R"("q\"b\\s/")"},
           {"\n\r\t", R"("\n\r\t")"},
           {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
           {std::string("nul\0x", 5), R"("nul\u0000x")"},
           {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
           {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
           {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
           {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
       }) {
    std::string got;
    // Appends to got, which starts empty for each case.
    base::AppendJSONString(got, c.in, base::kJSONHTMLSafe);
    EXPECT_EQ(got, c.out) << c.in;
    // what a JSON reader makes of it is the input (invalid bytes repaired)
    config::JsonReader r(got);
    std::string back;
    // ASSERT, since the comparison below means nothing if the reader rejects the output.
    ASSERT_TRUE(r.ReadString(&back).has_value()) << got;
    EXPECT_EQ(back, base::ToValidUTF8(c.in));
  }
}

// Keys are written in byte order (upper case before lower, multi-byte last) and escaped like
// any string; configuration text ends up only inside strings.
TEST(Json, KeyOrderAndEscapedKeys) {
  // Members are inserted out of order and MarshalIndent must sort them by bytes: "B" (0x42) before
  // "a" (0x61), "a" before its extension "a<", and the key starting with a byte above 0x7f last;
  // empty arrays and objects print as [] and {}.
  Value v;
  v.Set("\xc3\xa9", "e");
  // Value::Array takes a braced list mixing strings and Values.
  v.Set("b", Value::Array({"1", Value::Object()}));
  v.Set("B", "upper");
  v.Set("a<", "lt");
  v.Set("a", Value::Array());
  EXPECT_EQ(MarshalIndent(v),
            "{\n"
            "  \"B\": \"upper\",\n"
            "  \"a\": [],\n"
            "  \"a\\u003c\": \"lt\",\n"
            "  \"b\": [\n"
            "    \"1\",\n"
            "    {}\n"
            "  ],\n"
            "  \"\xc3\xa9\": \"e\"\n"
            "}");
}

// Version, service name and route name carry <, > and &; none may appear raw anywhere in the
// served text, and each must appear in its escaped form.
TEST(Docs, ConfigurationTextIsEscapedInTheDocument) {
  config::Gateway gw;
  gw.version = "1</script>";
  gw.services.push_back(service("a&b", {route("r\"<x>", {"/p"}, {"GET"})}));
  auto srv = Server::New();
  srv->Rebuild(gw);
  const std::string& spec = *srv->Spec();
  // npos means the character is absent from the whole document, keys included.
  for (std::string_view raw : {"<", ">", "&"}) EXPECT_EQ(spec.find(raw), std::string::npos) << raw;
  EXPECT_NE(spec.find(R"("version": "1\u003c/script\u003e")"), std::string::npos);
  EXPECT_NE(spec.find(R"("a\u0026b")"), std::string::npos);
  EXPECT_NE(spec.find(R"("summary": "r\"\u003cx\u003e")"), std::string::npos);
}

// Rebuild replaces the document whole; readers racing a rebuild see one of the two
// documents, never a mixture, and a document they hold stays valid after a swap.
TEST(Docs, RebuildReplacesTheDocument) {
  auto srv = New();
  EXPECT_EQ(*srv->Spec(), "");  // 200 with an empty body before the first build
  config::Gateway a, b;
  a.version = "a";
  a.services.push_back(service("s", {route("r", {"/a"}, {"GET"})}));
  b.version = "b";
  b.services.push_back(service("s", {route("r", {"/b", "/c"}, {"GET", "PUT"})}));
  srv->Rebuild(a);
  // The handle is held across the next Rebuild to show that a swap neither changes nor frees text
  // a reader already has.
  auto held = srv->Spec();
  const std::string docA = *held;
  srv->Rebuild(b);
  const std::string docB = *srv->Spec();
  EXPECT_EQ(*held, docA);
  EXPECT_NE(docA, docB);
  // Only b has the /c path, so the two documents differ in a known way.
  EXPECT_NE(docB.find("\"/c\""), std::string::npos);

  // Three readers loop on Spec while the main thread alternates 200 rebuilds of a and b; any read
  // matching neither document counts as bad.
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; i++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto s = srv->Spec();
        // The full text is compared, so a partly replaced document would be counted.
        if (*s != docA && *s != docB) bad++;
      }
    });
  }
  for (int i = 0; i < 200; i++) srv->Rebuild(i % 2 ? a : b);
  // stop is set only after all rebuilds, so readers overlap the whole sequence; the threads are
  // joined before bad is read.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Dispatches on the exact path: /openapi.json to ServeSpec, /docs to ServePage, anything under
// /docs/ to ServeAsset, otherwise a bare 404; the method is not checked, which lets the cases send
// POST and DELETE.
class mux final : public http::Handler {
 public:
  explicit mux(Server& d) : docs_(d) {}
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (r.Path == "/openapi.json") {
      co_await docs_.ServeSpec(w, r);
    } else if (r.Path == "/docs") {
      co_await docs_.ServePage(w, r);
    } else if (r.Path.starts_with("/docs/")) {
      co_await docs_.ServeAsset(w, r);
    } else {
      w.WriteHeader(404);
    }
  }

 private:
  // Held by reference, so the Server must outlive the handler.
  Server& docs_;
};

// Both endpoints through the real HTTP server and client, for any method.
TEST(Docs, ServesDocumentAndPage) {
  auto docs = Server::New();
  config::Gateway gw;
  gw.version = "7";
  gw.services.push_back(service("s", {route("r", {"/r"}, {"GET"})}));
  docs->Rebuild(gw);

  // One worker runs the server; the listener binds port 0 so the system picks a free port, which
  // Port() reads back to build the base URL.
  http::Workers workers(1);
  mux handler(*docs);
  auto srv = std::make_unique<http::Server>(workers, handler, http::ServerOptions{});
  auto l = http::Listener::Listen(workers.At(0), "127.0.0.1:0", false);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  std::string base = "http://127.0.0.1:" + std::to_string((*l)->Port());
  srv->Serve(std::move(*l));
  // A client transport with default options, used by every Fetch below and closed once the loop
  // has run.
  auto t = http::Transport::New({});
  ASSERT_TRUE(t.has_value());

  struct tc {
    std::string method, path;
    int status;
    std::string type, body;
  };
  std::string js = "text/javascript; charset=utf-8";
  // Expected bodies come from the same sources the server uses; docs.js has an empty expected
  // body, which skips the body check, and an unknown asset gets the plain-text 404 message.
  std::vector<tc> cases{
      {"GET", "/openapi.json", 200, "application/json", *docs->Spec()},
      {"POST", "/openapi.json", 200, "application/json", *docs->Spec()},
      {"GET", "/docs", 200, "text/html; charset=utf-8", std::string(PageHTML())},
      {"DELETE", "/docs", 200, "text/html; charset=utf-8", std::string(PageHTML())},
      {"GET", "/docs/swagger-ui.css", 200, "text/css; charset=utf-8", std::string(SwaggerUICSS())},
      {"GET", "/docs/swagger-ui-bundle.js", 200, js, std::string(SwaggerUIBundleJS())},
      {"GET", "/docs/docs.js", 200, js, ""},  // body checked by PageIsSelfContained
      {"GET", "/docs/swagger-ui.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  // The client coroutine runs on its own io_context in this thread, apart from the server's
  // worker.
  asio::io_context io;
  std::exception_ptr failed;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
          // The last two arguments are 5 seconds and 8 << 20 = 8388608; a transport error records
          // a failure and moves on to the next case.
          auto r = co_await http::Fetch(**t, c.method, base + c.path, http::Header{}, "", 5s, 8 << 20);
          if (!r) {
            ADD_FAILURE() << c.method << " " << c.path << ": " << r.error().Message();
            continue;
          }
          EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
          EXPECT_EQ(r->headers.Get("Content-Type"), c.type) << c.path;
          if (!c.body.empty()) {
            EXPECT_EQ(r->body, c.body) << c.method << " " << c.path;
          }
          // The JSON document is exempt from the nosniff check; the page and every asset response,
          // the 404 included, must carry it.
          if (c.path != "/openapi.json") {
            EXPECT_EQ(r->headers.Get("X-Content-Type-Options"), "nosniff") << c.path;
          }
          // the page alone carries the policy, and the policy allows no other origin
          std::string_view csp = r->headers.Get("Content-Security-Policy");
          // Only /docs is checked: self as default source, no "http" text anywhere in the policy,
          // and no unsafe-inline.
          if (c.path == "/docs") {
            EXPECT_NE(csp.find("default-src 'self'"), std::string_view::npos) << csp;
            EXPECT_EQ(csp.find("http"), std::string_view::npos) << csp;
            EXPECT_EQ(csp.find("unsafe-inline"), std::string_view::npos) << csp;
          }
        }
      },
      [&](std::exception_ptr e) {
        // The exception, if any, is kept and rethrown after io.run returns, outside the coroutine.
        failed = e;
        io.stop();  // pooled idle connections would otherwise keep the loop running
      });
  io.run();
  if (failed) std::rethrow_exception(failed);
  (*t)->Close();
  // Shutdown gets a 5 second deadline and must report success.
  EXPECT_TRUE(srv->Shutdown(http::Clock::now() + 5s).has_value());
}

// The page must work with no network but the admin listener: every file it names is one of
// ours, and it has no inline script (the policy would block it).
TEST(Docs, PageIsSelfContained) {
  // Collects every src and href value of the page and requires them to be exactly the served asset
  // paths, in any order, with nothing extra and nothing missing.
  std::string page(PageHTML());
  std::vector<std::string> refs;
  static const std::regex attr(R"re((src|href)="([^"]*)")re");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), attr); it != std::sregex_iterator(); ++it) {
    refs.push_back((*it)[2]);
  }
  std::vector<std::string> served(AssetPaths().begin(), AssetPaths().end());
  EXPECT_THAT(refs, ::testing::UnorderedElementsAreArray(served));
  EXPECT_EQ(page.find("//"), std::string::npos);  // no scheme-relative or absolute URL
  // Group 1 holds a script tag's attributes and group 2 its text; each script must have a src and
  // empty text, and there must be exactly two.
  static const std::regex script(R"re(<script\b([^>]*)>([^<]*)</script>)re");
  int scripts = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), script); it != std::sregex_iterator(); ++it) {
    scripts++;
    EXPECT_NE((*it)[1].str().find("src="), std::string::npos) << (*it)[0];
    EXPECT_EQ((*it)[2].str(), "") << "inline script: " << (*it)[0];
  }
  EXPECT_EQ(scripts, 2);
}

// The embedded files are the pinned package's files, byte for byte (a wrong path or a lost
// byte in the embedding step shows here), and the version is the lock file's.
TEST(Docs, EmbeddedSwaggerUIIsThePinnedPackage) {
  // Reads a whole file as bytes; a file that cannot be opened gives an empty string, which the
  // size checks below catch.
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // VORN_SOURCE_DIR must be a string literal, since it is joined to the path by literal
  // concatenation.
  std::string dir = VORN_SOURCE_DIR "/third_party/swagger-ui/";
  std::string bundle = slurp(dir + "node_modules/swagger-ui-dist/swagger-ui-bundle.js");
  std::string css = slurp(dir + "node_modules/swagger-ui-dist/swagger-ui.css");
  // Minimum sizes stop the test before two empty or truncated strings are compared as equal.
  ASSERT_GT(bundle.size(), 100000u);
  ASSERT_GT(css.size(), 10000u);
  // Compared with == inside EXPECT_TRUE, so a mismatch does not print the large file contents.
  EXPECT_TRUE(SwaggerUIBundleJS() == bundle);
  EXPECT_TRUE(SwaggerUICSS() == css);
  // Looks for the exact "swagger-ui-dist": "<version>" text in the lock file.
  std::string lock = slurp(dir + "package-lock.json");
  EXPECT_NE(lock.find("\"swagger-ui-dist\": \"" + std::string(SwaggerUIVersion()) + "\""), std::string::npos)
      << SwaggerUIVersion();
}

}  // namespace
}  // namespace vorn::docs
