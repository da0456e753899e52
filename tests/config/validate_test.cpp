#include "config/validate.h"

#include <functional>

#include <gtest/gtest.h>

#include "config/config.h"

namespace vorn::config {
namespace {

Route route(std::string name, std::vector<std::string> paths) {
  Route r;
  r.name = std::move(name);
  r.paths = std::move(paths);
  return r;
}

Service service(std::string name, std::string url, std::vector<Route> routes) {
  Service s;
  s.name = std::move(name);
  s.url = std::move(url);
  s.routes = std::move(routes);
  return s;
}

// The smallest accepted document: one service, one target, one route.
Gateway minimal() {
  Gateway g;
  g.services.push_back(service("api", "http://127.0.0.1:9000", {route("all", {"/api/"})}));
  return g;
}

// Defaults then validation, as a document goes through loading; "" when accepted.
std::string problems(Gateway g) {
  applyDefaults(g);
  auto st = validate(g);
  return st ? "" : st.error().Message();
}

std::string problems(const std::function<void(Gateway&)>& edit) {
  Gateway g = minimal();
  edit(g);
  return problems(std::move(g));
}

struct Case {
  std::string what;
  std::function<void(Gateway&)> edit;
  std::string want;  // the whole error text, "" for accepted
};

void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(problems(c.edit), c.want);
  }
}

TEST(Validate, MinimalDocumentIsAccepted) { EXPECT_EQ(problems(minimal()), ""); }

TEST(Validate, ServerProblemsComeInCheckOrderOnSeparateLines) {
  std::string got = problems([](Gateway& g) {
    g.server.max_concurrency = -1;
    g.server.max_header_bytes = 512;
    g.server.trusted_proxies = {"10.0.0.0/8", "not-an-ip"};
  });
  EXPECT_EQ(got,
            "server.max_concurrency must be >= 1\n"
            "server.max_header_bytes must be between 1KiB and 1MiB\n"
            "server.trusted_proxies: ParseAddr(\"not-an-ip\"): unable to parse IP");
}

// Through the document reader: url and a targets list both written is a conflict, which
// the records alone cannot show once the defaults have run.
TEST(Validate, JSONDocument) {
  auto parse = [](std::string_view doc) -> std::string {
    auto g = ParseGatewayEnv(doc, [](std::string_view) { return std::nullopt; });
    return g ? "" : g.error().Message();
  };
  EXPECT_EQ(parse(R"({"server": {"max_concurrency": -1, "max_header_bytes": 512, "trusted_proxies": ["10.0.0.300"]},
                      "services": [{"name": "a", "url": "http://h", "targets": ["http://h"],
                                    "routes": [{"name": "r", "paths": ["/"]}]}]})"),
            "server.max_concurrency must be >= 1\n"
            "server.max_header_bytes must be between 1KiB and 1MiB\n"
            "server.trusted_proxies: ParseAddr(\"10.0.0.300\"): unable to parse IP\n"
            "service a: set url or targets, not both");
  EXPECT_EQ(parse(R"({"services": [{"name": "a", "url": "http://h", "routes": [{"name": "r", "paths": ["/"]}]}]})"),
            "");
}

TEST(Validate, ServerLimits) {
  runCases({
      {"max_header_bytes 1024", [](Gateway& g) { g.server.max_header_bytes = 1024; }, ""},
      {"max_header_bytes 1048576", [](Gateway& g) { g.server.max_header_bytes = 1048576; }, ""},
      {"max_header_bytes 1023", [](Gateway& g) { g.server.max_header_bytes = 1023; },
       "server.max_header_bytes must be between 1KiB and 1MiB"},
      {"max_header_bytes 1048577", [](Gateway& g) { g.server.max_header_bytes = 1048577; },
       "server.max_header_bytes must be between 1KiB and 1MiB"},
      {"max_concurrency 1", [](Gateway& g) { g.server.max_concurrency = 1; }, ""},
      {"bad prefix length", [](Gateway& g) { g.server.trusted_proxies = {"10.0.0.0/33"}; },
       "server.trusted_proxies: netip.ParsePrefix(\"10.0.0.0/33\"): prefix length out of range"},
      {"mapped prefix shorter than /96", [](Gateway& g) { g.server.trusted_proxies = {"::ffff:10.0.0.0/88"}; },
       "server.trusted_proxies: netip.ParsePrefix(\"::ffff:10.0.0.0/88\"): an IPv4-mapped prefix must be at least "
       "/96 long"},
      {"client_ip_header alone", [](Gateway& g) { g.server.client_ip_header = "X-Real-Ip"; },
       "server.client_ip_header requires server.trusted_proxies"},
      {"client_ip_header with proxies",
       [](Gateway& g) {
         g.server.client_ip_header = "X-Real-Ip";
         g.server.trusted_proxies = {"10.0.0.1", "fd00::/8"};
       },
       ""},
  });
}

TEST(Validate, TLSHandoff) {
  auto files = [](Gateway& g) {
    g.server.tls.cert_file = "/etc/tls/cert.pem";
    g.server.tls.key_file = "/etc/tls/key.pem";
  };
  runCases({
      {"files, hand-off absent: internal", files, ""},
      {"files, external",
       [&](Gateway& g) {
         files(g);
         g.server.ssl_handoff = "external";
       },
       "server.tls must be empty when ssl_handoff is external"},
      {"key alone, external",
       [](Gateway& g) {
         g.server.ssl_handoff = "external";
         g.server.tls.key_file = "/k";
       },
       "server.tls must be empty when ssl_handoff is external"},
      {"capital I",
       [&](Gateway& g) {
         files(g);
         g.server.ssl_handoff = "Internal";
       },
       "server.ssl_handoff must be external or internal"},
      {"internal without files", [](Gateway& g) { g.server.ssl_handoff = "internal"; },
       "server.ssl_handoff internal needs server.tls cert_file and key_file"},
      {"internal with cert alone and h2c",
       [](Gateway& g) {
         g.server.tls.cert_file = "/c";
         g.server.h2c = true;
       },
       "server.ssl_handoff internal needs server.tls cert_file and key_file\n"
       "server.h2c is only for ssl_handoff external"},
      {"h2c external", [](Gateway& g) { g.server.h2c = true; }, ""},
  });
}

TEST(Validate, ClientTLS) {
  auto internal = [](Gateway& g) {
    g.server.tls.cert_file = "/c";
    g.server.tls.key_file = "/k";
    g.server.client_tls.ca_file = "/ca";
  };
  auto external = [](Gateway& g) {
    g.server.client_tls.ca_file = "/ca";
    g.server.client_tls.header = "X-Client-Cert";
    g.server.trusted_proxies = {"10.0.0.0/8"};
  };
  runCases({
      {"mode alone", [](Gateway& g) { g.server.client_tls.mode = "require"; }, "server.client_tls needs ca_file"},
      {"crl and header without ca",
       [](Gateway& g) {
         g.server.client_tls.crl_file = "/crl";
         g.server.client_tls.header = "Connection";
       },
       "server.client_tls needs ca_file"},
      {"external, no header, no proxies", [](Gateway& g) { g.server.client_tls.ca_file = "/ca"; },
       "server.client_tls with ssl_handoff external needs header (where the load balancer forwards the client "
       "certificate)\n"
       "server.client_tls.header requires server.trusted_proxies"},
      {"external complete", external, ""},
      {"external with mode",
       [&](Gateway& g) {
         external(g);
         g.server.client_tls.mode = "require";
       },
       "server.client_tls.mode is for ssl_handoff internal; the load balancer decides whether to ask for a "
       "certificate"},
      {"internal, mode defaulted", internal, ""},
      {"internal, mode require",
       [&](Gateway& g) {
         internal(g);
         g.server.client_tls.mode = "require";
       },
       ""},
      {"internal, mode Require and a header",
       [&](Gateway& g) {
         internal(g);
         g.server.client_tls.mode = "Require";
         g.server.client_tls.header = "X-Client-Cert";
       },
       "server.client_tls.mode must be optional or require\n"
       "server.client_tls.header is for ssl_handoff external; with internal the gateway sees the certificate "
       "itself"},
  });
}

TEST(Validate, RedisAndPolicies) {
  auto redis = [](Gateway& g) { g.server.redis = Redis{.address = "127.0.0.1:6379"}; };
  auto limit = [](std::string policy) {
    return [policy](Gateway& g) {
      Plugin p{.name = "rate-limiting"};
      p.config.second = 5;
      p.config.policy = policy;
      g.plugins.push_back(p);
    };
  };
  runCases({
      {"cluster limit without redis", limit("cluster"), "plugins: rate-limiting policy cluster needs server.redis"},
      {"cluster lockout without redis", [](Gateway& g) { g.server.lockout.policy = "cluster"; },
       "server.lockout.policy cluster needs server.redis"},
      {"policies checked exactly",
       [&](Gateway& g) {
         limit("Cluster")(g);
         g.server.lockout.policy = "shared";
       },
       "server.lockout.policy must be local or cluster\nplugins: rate-limiting policy must be local or cluster"},
      {"local needs nothing", limit("local"), ""},
      {"cluster with redis",
       [&](Gateway& g) {
         redis(g);
         limit("cluster")(g);
         g.server.lockout.policy = "cluster";
         g.server.redis->address = "[::1]:6380";
       },
       ""},
      {"address and timeout",
       [](Gateway& g) { g.server.redis = Redis{.address = "::1:6379", .timeout = std::chrono::seconds(11)}; },
       "server.redis.address: \"::1:6379\": an IPv6 host needs brackets\nserver.redis.timeout must be between 1ms "
       "and 10s"},
      {"no address, no port", [](Gateway& g) { g.server.redis = Redis{}; }, "server.redis.address is required"},
      {"bad port", [](Gateway& g) { g.server.redis = Redis{.address = "redis:0"}; },
       "server.redis.address: \"redis:0\" is not host:port"},
      {"password variable unset",
       [&](Gateway& g) {
         redis(g);
         g.server.redis->password_env = "VORN_TEST_SURELY_UNSET";
       },
       "server.redis.password_env: environment variable VORN_TEST_SURELY_UNSET is not set"},
  });
}

TEST(Validate, ClientTLSHeaderNames) {
  struct HeaderCase {
    std::string header;
    bool allowed;
  };
  const HeaderCase cases[] = {
      {"X-Client-Cert", true}, {"ssl_client_cert", true}, {"X-Forwarded-For", false},
      {"connection", false},   {"CONNECTION", false},     {"x-real-ip", false},
      {"te", false},           {"X Client", false},       {"X-Client-Cert:", false},
      {"traceparent", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::string got = problems([&](Gateway& g) {
      g.server.client_tls.ca_file = "/ca";
      g.server.client_tls.header = c.header;
      g.server.trusted_proxies = {"10.0.0.0/8"};
    });
    EXPECT_EQ(got, c.allowed ? "" : "server.client_tls.header \"" + c.header + "\" is not allowed");
  }
}

TEST(Validate, IdentityProviderNames) {
  std::string got = problems([](Gateway& g) {
    g.identity_providers.resize(4);
    for (auto& ip : g.identity_providers) ip.issuer = "https://idp.test";
    g.identity_providers[1].name = "corp";
    g.identity_providers[2].name = "corp";
    g.identity_providers[3].name = "other";
  });
  EXPECT_EQ(got,
            "identity_providers[0].name is required\n"
            "identity_providers[2]: duplicate provider name \"corp\"");
}

TEST(Validate, ServiceNamesAndTargetsRequired) {
  runCases({
      {"no services", [](Gateway& g) { g.services.clear(); }, "at least one service is required"},
      {"name missing, no targets", [](Gateway& g) { g.services[0] = service("", "", {route("r", {"/"})}); },
       "services[0].name is required\nservice : url or targets is required"},
      {"duplicate name", [](Gateway& g) { g.services.push_back(service("api", "http://h", {route("r", {"/b"})})); },
       "services[1]: duplicate service name \"api\""},
      {"targets list", [](Gateway& g) { g.services[0].url = "", g.services[0].targets = {"http://a", "http://b"}; },
       ""},
      {"url and targets", [](Gateway& g) { g.services[0].targets = {"http://127.0.0.1:9000"}; },
       "service api: set url or targets, not both"},
  });
}

TEST(Validate, Targets) {
  auto targets = [](std::vector<std::string> list) {
    return [list](Gateway& g) {
      g.services[0].url = "";
      g.services[0].targets = list;
    };
  };
  runCases({
      {"same base path", targets({"http://a:8080/base", "https://b/base"}), ""},
      {"scheme in capitals", targets({"HTTP://a/base", "Https://b/base"}), ""},
      {"same path after decoding", targets({"http://a/x%2Fy%41", "http://b/x/yA"}), ""},
      {"IPv6 literal", targets({"http://[::1]:8080/", "http://[fe80::1%25eth0]/"}), ""},
      {"different base paths", targets({"http://a/base", "http://b/other", "http://c/base", "http://d/"}),
       "service api: all targets must share the same base path\n"
       "service api: all targets must share the same base path"},
      {"trailing slash differs", targets({"http://a", "http://b/"}),
       "service api: all targets must share the same base path"},
      {"ftp", targets({"ftp://a/"}), "service api: target \"ftp://a/\" must be http or https"},
      {"no host", targets({"http:///x"}), "service api: target \"http:///x\" has no host"},
      {"opaque, no host", targets({"http:a"}), "service api: target \"http:a\" has no host"},
      {"credentials", targets({"http://user:pass@a/"}),
       "service api: target \"http://user:pass@a/\" must not embed credentials"},
      {"query", targets({"http://a/?x=1"}), "service api: target \"http://a/?x=1\" must not have a query or fragment"},
      {"fragment", targets({"http://a/#top"}),
       "service api: target \"http://a/#top\" must not have a query or fragment"},
      {"first refusal only", targets({"ftp://u@a/?q"}), "service api: target \"ftp://u@a/?q\" must be http or https"},
      {"space in host", targets({"http://a b"}),
       "service api: target \"http://a b\": parse \"http://a b\": invalid character \" \" in host name"},
      {"empty", targets({""}), "service api: target \"\": parse \"\": empty url"},
      {"no scheme", targets({"127.0.0.1:80/x"}),
       "service api: target \"127.0.0.1:80/x\": parse \"127.0.0.1:80/x\": missing protocol scheme"},
      {"bad port", targets({"http://a:8o/"}),
       "service api: target \"http://a:8o/\": parse \"http://a:8o/\": invalid port \":8o\" after host"},
      {"bad escape", targets({"http://a/%zz"}),
       "service api: target \"http://a/%zz\": parse \"http://a/%zz\": invalid URL escape \"%zz\""},
      {"control character", targets({"http://a/\n"}),
       "service api: target \"http://a/\\n\": parse \"http://a/\\n\": invalid control character in URL"},
      // A refused first target does not set the base path; the next parsed one does.
      {"refused first", targets({"http://a b/x", "http://c/y", "http://d/y"}),
       "service api: target \"http://a b/x\": parse \"http://a b/x\": invalid character \" \" in host name"},
  });
}

TEST(Validate, ServiceSettings) {
  runCases({
      {"retries 5", [](Gateway& g) { g.services[0].retries = 5; }, ""},
      {"retries 6", [](Gateway& g) { g.services[0].retries = 6; }, "service api: retries must be between 0 and 5"},
      {"retries -1", [](Gateway& g) { g.services[0].retries = -1; }, "service api: retries must be between 0 and 5"},
      {"concurrency -1 and conns -1",
       [](Gateway& g) { g.services[0].max_concurrency = -1, g.services[0].max_conns_per_target = -1; },
       "service api: concurrency limits must be >= 0"},
      {"conns -1", [](Gateway& g) { g.services[0].max_conns_per_target = -1; },
       "service api: concurrency limits must be >= 0"},
      {"cert without key, http target", [](Gateway& g) { g.services[0].tls.cert_file = "/c"; },
       "service api: tls cert_file and key_file go together\n"
       "service api: tls cert_file (upstream mTLS) needs https targets"},
      {"key without cert", [](Gateway& g) { g.services[0].tls.key_file = "/k"; },
       "service api: tls cert_file and key_file go together"},
      {"mTLS towards one https target",
       [](Gateway& g) {
         g.services[0].url = "";
         g.services[0].targets = {"http://a/", "https://b/"};
         g.services[0].tls.cert_file = "/c";
         g.services[0].tls.key_file = "/k";
       },
       ""},
      // The https test is on the text as written.
      {"mTLS with HTTPS in capitals",
       [](Gateway& g) {
         g.services[0].url = "HTTPS://b/";
         g.services[0].tls.cert_file = "/c";
         g.services[0].tls.key_file = "/k";
       },
       "service api: tls cert_file (upstream mTLS) needs https targets"},
      {"health path", [](Gateway& g) { g.services[0].health_check.path = "healthz"; },
       "service api: health_check.path must start with /"},
      {"health path ok", [](Gateway& g) { g.services[0].health_check.path = "/healthz"; }, ""},
  });
}

TEST(Validate, Routes) {
  runCases({
      {"no routes", [](Gateway& g) { g.services[0].routes.clear(); }, "service api: at least one route is required"},
      {"name and paths missing", [](Gateway& g) { g.services[0].routes[0] = route("", {}); },
       "service api.routes[0].name is required\nservice api.routes[0]: at least one path is required"},
      {"bad paths", [](Gateway& g) { g.services[0].routes[0].paths = {"", "api", "GET /api", "/a\tb", "/ok"}; },
       "service api.routes[0]: path \"\" must start with / and contain no method or spaces\n"
       "service api.routes[0]: path \"api\" must start with / and contain no method or spaces\n"
       "service api.routes[0]: path \"GET /api\" must start with / and contain no method or spaces\n"
       "service api.routes[0]: path \"/a\\tb\" must start with / and contain no method or spaces\n"
       // Refused paths still reach the pattern check, which stops at the first refusal.
       "routes: path \"\": http: invalid pattern"},
      {"reserved", [](Gateway& g) { g.services[0].routes[0].paths = {"/_health", "/_health/"}; },
       "service api.routes[0]: path /_health is reserved"},
      {"methods", [](Gateway& g) { g.services[0].routes[0].methods = {"GET", "get", "CONNECT", "OPTIONS", ""}; },
       "service api.routes[0]: method \"get\" is not allowed\n"
       "service api.routes[0]: method \"CONNECT\" is not allowed\n"
       "service api.routes[0]: method \"\" is not allowed"},
      {"all methods",
       [](Gateway& g) {
         g.services[0].routes[0].methods = {"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE", "OPTIONS"};
       },
       ""},
  });
}

TEST(Validate, PathOwnersAcrossServices) {
  std::string got = problems([](Gateway& g) {
    g.services[0].routes.push_back(route("users", {"/users", "/users/{id}"}));
    g.services.push_back(service("b", "http://b", {route("one", {"/users"}), route("two", {"/users", "/x"})}));
    // A refused path is still owned, so its duplicate is reported too.
    g.services.push_back(service("c", "http://c", {route("r", {"bad", "bad"})}));
  });
  EXPECT_EQ(got,
            "service b.routes[0]: path \"/users\" already used by api/users\n"
            "service b.routes[1]: path \"/users\" already used by b/one\n"
            "service c.routes[0]: path \"bad\" must start with / and contain no method or spaces\n"
            "service c.routes[0]: path \"bad\" must start with / and contain no method or spaces\n"
            "service c.routes[0]: path \"bad\" already used by c/r\n"
            // An exact duplicate is also reported by the pattern check, once.
            "routes: path \"/users\": pattern \"/users\" conflicts with pattern \"/users\": "
            "/users matches the same requests as /users");
}

// Problems of several parts of one document keep the order of the checks: server, then
// services in order with each service's own checks before its routes.
TEST(Validate, OrderAcrossTheDocument) {
  std::string got = problems([](Gateway& g) {
    g.server.max_concurrency = -5;
    g.server.ssl_handoff = "none";
    g.services[0].retries = 9;
    g.services[0].routes[0].methods = {"FETCH"};
    g.services.push_back(service("", "ftp://x", {}));
  });
  EXPECT_EQ(got,
            "server.max_concurrency must be >= 1\n"
            "server.ssl_handoff must be external or internal\n"
            "service api: retries must be between 0 and 5\n"
            "service api.routes[0]: method \"FETCH\" is not allowed\n"
            "services[1].name is required\n"
            "service : target \"ftp://x\" must be http or https\n"
            "service : at least one route is required");
}

TEST(ParseURL, Parts) {
  auto u = parseURL("HTTPS://user:p%40ss@Example.com:8443/a%20b/c?x=1&y#frag");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->scheme, "HTTPS");
  EXPECT_TRUE(u->hasAuthority);
  EXPECT_TRUE(u->hasUserinfo);
  EXPECT_EQ(u->userinfo, "user:p%40ss");
  EXPECT_EQ(u->host, "Example.com");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a b/c");
  EXPECT_EQ(u->query, "x=1&y");
  EXPECT_EQ(u->fragment, "frag");

  auto v = parseURL("http://[::1]:80");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->host, "[::1]");
  EXPECT_EQ(v->port, "80");
  EXPECT_EQ(v->path, "");
  EXPECT_FALSE(v->hasQuery);
  EXPECT_FALSE(v->hasFragment);

  auto w = parseURL("mailto:a@b?");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->hasAuthority);
  EXPECT_EQ(w->host, "");
  EXPECT_EQ(w->path, "a@b");
  EXPECT_TRUE(w->hasQuery);
}

TEST(ParseURL, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {":x", "parse \":x\": missing protocol scheme"},
      {"/relative", "parse \"/relative\": missing protocol scheme"},
      {"1http://a", "parse \"1http://a\": missing protocol scheme"},
      {"http://a\x7f", "parse \"http://a\\x7f\": invalid control character in URL"},
      {"http://a:99999/", "parse \"http://a:99999/\": invalid port \":99999\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://a%2/", "parse \"http://a%2/\": invalid URL escape \"%2\""},
      {"http://a/b%", "parse \"http://a/b%\": invalid URL escape \"%\""},
      {"http://u s@a/", "parse \"http://u s@a/\": invalid userinfo"},
      {"http://a<b/", "parse \"http://a<b/\": invalid character \"<\" in host name"},
  };
  for (const auto& [in, want] : cases) {
    auto u = parseURL(in);
    ASSERT_FALSE(u) << in;
    EXPECT_EQ(u.error().Message(), want);
  }
}

}  // namespace
}  // namespace vorn::config
