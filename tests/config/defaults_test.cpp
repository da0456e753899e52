/*
 * Checks that applyDefaults fills unset server, service, route and identity-provider fields, keeps
 * values that were given (negative ones included), passes body limits down from server to service
 * to route, and derives the TLS handoff and client-TLS mode. Each test starts from minimal(), sets
 * the fields under test, calls applyDefaults and then reads the result. The last test parses JSON
 * with ParseGatewayEnv, so defaults are applied there without a separate call.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/validate.h"

namespace vorn::config {
namespace {

using namespace std::chrono_literals;

// One service with a url but no targets, holding one route on "/". Every other field is left
// unset, so applyDefaults has something to fill and the url-to-targets step can be seen.
Gateway minimal() {
  Gateway g;
  Service s;
  s.name = "api";
  s.url = "http://127.0.0.1:9000";
  Route r;
  r.name = "all";
  r.paths = {"/"};
  s.routes.push_back(r);
  g.services.push_back(s);
  return g;
}

TEST(ApplyDefaults, MinimalDocumentGetsEveryDefault) {
  Gateway g = minimal();
  // The provider is there so that its timeout and refresh_interval defaults can be read. It has a
  // jwks_url because the test expects validate to accept the finished document.
  IdentityProvider& provider = g.identity_providers.emplace_back();
  provider.name = "idp";
  provider.jwks_url = "https://idp.test/keys";
  applyDefaults(g);

  const Server& s = g.server;
  EXPECT_EQ(s.listen, ":8080");
  EXPECT_EQ(s.read_header_timeout, 5s);
  EXPECT_EQ(s.idle_timeout, 60s);
  EXPECT_EQ(s.body_idle_timeout, 15s);
  // Zero is the expected result here: max_request_duration is one field that applyDefaults leaves
  // at zero.
  EXPECT_EQ(s.max_request_duration, 0s);
  EXPECT_EQ(s.max_header_bytes, 32768);
  // 16777216 is 16 × 1024 × 1024. The service and route checks below expect the same number,
  // because they inherit it from the server.
  EXPECT_EQ(s.max_body_bytes.bytes, 16777216);
  EXPECT_EQ(s.max_concurrency, 4096);
  EXPECT_EQ(s.queue_timeout, 100ms);
  EXPECT_EQ(s.ssl_handoff, "external");
  // With no client_tls.ca_file and an external handoff, the mode stays empty.
  EXPECT_EQ(s.client_tls.mode, "");
  EXPECT_TRUE(s.AccessLog());
  EXPECT_FALSE(s.h2c);

  EXPECT_EQ(g.identity_providers[0].timeout, 5s);
  EXPECT_EQ(g.identity_providers[0].refresh_interval, 10min);

  const Service& svc = g.services[0];
  // Only url was given, so targets becomes a one-element list holding that url, and
  // targets_from_url records that the list was derived.
  EXPECT_EQ(svc.targets, std::vector<std::string>{"http://127.0.0.1:9000"});
  EXPECT_TRUE(svc.targets_from_url);
  EXPECT_EQ(svc.timeout, 30s);
  EXPECT_EQ(svc.connect_timeout, 2s);
  EXPECT_EQ(svc.retries, 0);
  EXPECT_EQ(svc.max_concurrency, 0);
  EXPECT_EQ(svc.max_conns_per_target, 0);
  EXPECT_EQ(svc.circuit_breaker.threshold, 5);
  EXPECT_EQ(svc.circuit_breaker.timeout, 10s);
  // The health-check interval, timeout and thresholds are filled even though path stays empty.
  EXPECT_EQ(svc.health_check.path, "");
  EXPECT_EQ(svc.health_check.interval, 5s);
  EXPECT_EQ(svc.health_check.timeout, 1s);
  EXPECT_EQ(svc.health_check.healthy_threshold, 2);
  EXPECT_EQ(svc.health_check.unhealthy_threshold, 3);
  EXPECT_EQ(svc.max_body_bytes.bytes, 16777216);
  EXPECT_EQ(svc.routes[0].max_body_bytes.bytes, 16777216);

  // This shows the defaults themselves pass validation. If they do not, the streamed message
  // prints the failure.
  EXPECT_TRUE(validate(g)) << validate(g).error().Message();
}

// Only unset fields are filled. Negatives such as max_concurrency -1, retries -1 and
// unhealthy_threshold -3 pass through unchanged for validate to refuse, while unset neighbours
// like idle_timeout and connect_timeout still get their defaults.
TEST(ApplyDefaults, GivenValuesAreKeptAndNegativesLeftForValidation) {
  Gateway g = minimal();
  g.server.listen = "127.0.0.1:0";
  g.server.read_header_timeout = 1s;
  g.server.max_header_bytes = 1024;
  g.server.max_concurrency = -1;
  g.server.queue_timeout = 3s;
  Service& svc = g.services[0];
  svc.targets = {"http://a", "http://b"};  // url and targets both: not filled from url
  svc.timeout = 1s;
  svc.retries = -1;
  svc.circuit_breaker.threshold = 1;
  svc.health_check.unhealthy_threshold = -3;
  // This provider has no name or URLs. It is here only to show that a given timeout and
  // refresh_interval are kept.
  IdentityProvider& idp = g.identity_providers.emplace_back();
  idp.timeout = 2min;
  idp.refresh_interval = 30s;
  applyDefaults(g);

  EXPECT_EQ(g.server.listen, "127.0.0.1:0");
  EXPECT_EQ(g.server.read_header_timeout, 1s);
  EXPECT_EQ(g.server.idle_timeout, 60s);
  EXPECT_EQ(g.server.max_header_bytes, 1024);
  EXPECT_EQ(g.server.max_concurrency, -1);
  EXPECT_EQ(g.server.queue_timeout, 3s);
  EXPECT_EQ(svc.targets, (std::vector<std::string>{"http://a", "http://b"}));
  EXPECT_FALSE(svc.targets_from_url);
  EXPECT_EQ(svc.timeout, 1s);
  EXPECT_EQ(svc.connect_timeout, 2s);
  EXPECT_EQ(svc.retries, -1);
  EXPECT_EQ(svc.circuit_breaker.threshold, 1);
  EXPECT_EQ(svc.health_check.unhealthy_threshold, -3);
  EXPECT_EQ(g.identity_providers[0].timeout, 2min);
  EXPECT_EQ(g.identity_providers[0].refresh_interval, 30s);
}

// The limit flows from server to any service without one, then to any route without one, and -1 is
// copied like any other value. Trace: server -1 → service a (unset) -1 → a's route 0 -1, while
// route 1 keeps 1024. Service b keeps 2048 → its route 0 gets 2048, while route 1 keeps -1.
TEST(ApplyDefaults, BodyLimitsAreInherited) {
  Gateway g = minimal();
  g.server.max_body_bytes.bytes = -1;  // unlimited is inherited like any value
  Service& a = g.services[0];
  // A copy of the catch-all route becomes the second route, so it can carry its own limit.
  a.routes.push_back(a.routes[0]);
  a.routes[1].max_body_bytes.bytes = 1024;
  // A fresh minimal() gives b unset limits and one route, independent of a.
  Service b = minimal().services[0];
  b.name = "b";
  b.max_body_bytes.bytes = 2048;
  b.routes.push_back(b.routes[0]);
  b.routes[1].max_body_bytes.bytes = -1;
  g.services.push_back(b);
  applyDefaults(g);

  EXPECT_EQ(g.server.max_body_bytes.bytes, -1);
  EXPECT_EQ(g.services[0].max_body_bytes.bytes, -1);
  EXPECT_EQ(g.services[0].routes[0].max_body_bytes.bytes, -1);
  EXPECT_EQ(g.services[0].routes[1].max_body_bytes.bytes, 1024);
  EXPECT_EQ(g.services[1].max_body_bytes.bytes, 2048);
  EXPECT_EQ(g.services[1].routes[0].max_body_bytes.bytes, 2048);
  EXPECT_EQ(g.services[1].routes[1].max_body_bytes.bytes, -1);
}

// When handoff is empty, any cert or key makes it "internal"; with neither it becomes "external",
// and a handoff that was given is kept as written. Mode becomes "optional" only when the handoff
// is exactly "internal", ca_file is set and mode is empty. The "Internal" case shows the
// comparison is case-sensitive.
TEST(ApplyDefaults, HandoffAndClientTLSMode) {
  struct Case {
    std::string what;
    std::string handoff, cert, key, ca, mode;
    std::string wantHandoff, wantMode;
  };
  const Case cases[] = {
      {"nothing", "", "", "", "", "", "external", ""},
      {"cert and key", "", "/c", "/k", "", "", "internal", ""},
      {"key alone", "", "", "/k", "", "", "internal", ""},
      {"given external kept", "external", "/c", "/k", "", "", "external", ""},
      {"internal with ca", "", "/c", "/k", "/ca", "", "internal", "optional"},
      {"internal with ca and mode", "", "/c", "/k", "/ca", "require", "internal", "require"},
      {"external with ca", "", "", "", "/ca", "", "external", ""},
      {"capital I is not internal", "Internal", "/c", "/k", "/ca", "", "Internal", ""},
      {"internal without ca", "internal", "", "", "", "", "internal", ""},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case name, since all cases run in one test.
    SCOPED_TRACE(c.what);
    Gateway g = minimal();
    g.server.ssl_handoff = c.handoff;
    // Assigns the cert and key in that order.
    g.server.tls = {c.cert, c.key};
    g.server.client_tls.ca_file = c.ca;
    g.server.client_tls.mode = c.mode;
    applyDefaults(g);
    EXPECT_EQ(g.server.ssl_handoff, c.wantHandoff);
    EXPECT_EQ(g.server.client_tls.mode, c.wantMode);
  }
}

// The same through the document reader: only services given, everything else defaulted.
TEST(ApplyDefaults, MinimalJSONDocument) {
  // The environment lookup resolves nothing. The service's "unlimited" max_body_bytes is read as
  // -1 and is then inherited by its route, as with a number.
  auto g = ParseGatewayEnv(
      R"({"services": [{"name": "api", "url": "http://127.0.0.1:9000", "max_body_bytes": "unlimited",
                        "routes": [{"name": "all", "paths": ["/"]}]}]})",
      [](std::string_view) { return std::nullopt; });
  // Stops the test before g-> is used on a failed parse.
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->server.listen, ":8080");
  EXPECT_EQ(g->server.max_concurrency, 4096);
  EXPECT_EQ(g->server.ssl_handoff, "external");
  const Service& svc = g->services[0];
  EXPECT_EQ(svc.targets, std::vector<std::string>{"http://127.0.0.1:9000"});
  EXPECT_EQ(svc.timeout, 30s);
  EXPECT_EQ(svc.circuit_breaker.threshold, 5);
  EXPECT_EQ(svc.health_check.path, "");
  EXPECT_EQ(svc.max_body_bytes.bytes, -1);
  EXPECT_EQ(svc.routes[0].max_body_bytes.bytes, -1);
}

}  // namespace
}  // namespace vorn::config
