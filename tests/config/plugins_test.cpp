// Plugin lists, auth settings and the OIDC checks, through the document reader: each case
// compares the whole validation error, so labels and the order of problems count too.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/validate.h"

namespace vorn::config {
namespace {

// The pieces of a test document: extra root members, the service's plugins and the route's.
struct Doc {
  // Root members inserted before "services". When this is non-empty, check(Doc) adds the comma
  // after it.
  std::string root;
  // Both plugin lists are inserted verbatim as JSON arrays, and "[]" means none.
  std::string servicePlugins = "[]";
  std::string routePlugins = "[]";
};

// Parses with an empty environment map and returns "" on success, otherwise the whole message,
// which puts one problem on each line, as the expected strings show.
std::string check(const std::string& doc) {
  auto g = ParseGatewayEnv(doc, MapEnv({}));
  return g ? "" : g.error().Message();
}

std::string check(const Doc& d) {
  return check(fmt::format(R"({{{}{}"services":[{{"name":"a","url":"http://127.0.0.1:1","plugins":{},)"
                           R"("routes":[{{"name":"r","paths":["/x"],"plugins":{}}}]}}]}})",
                           d.root, d.root.empty() ? "" : ",", d.servicePlugins, d.routePlugins));
}

// what labels the case through SCOPED_TRACE. want is the complete expected message, or "" for a
// valid document.
struct Case {
  std::string what;
  Doc doc;
  std::string want;
};

void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(c.doc), c.want);
  }
}

// 32 bytes is the shortest secret accepted: the 31-byte jwt and session secrets below are refused.
const std::string kSecret(32, 's');
// 24 characters is the shortest api key accepted: the 23-character route key below is refused.
const std::string kKey(24, 'k');

// Wraps auth settings JSON as config.auth of an "auth" plugin entry.
std::string authPlugin(std::string_view settings) {
  return fmt::format(R"({{"name":"auth","config":{{"auth":{}}}}})", settings);
}
// A route whose only plugin is auth with these settings.
Doc routeAuth(std::string_view settings, std::string root = "") {
  return Doc{std::move(root), "[]", fmt::format("[{}]", authPlugin(settings))};
}
// Valid jwt settings that name no algorithm, so HS256 applies, with one 32-byte secret.
std::string hsAuth() { return fmt::format(R"({{"type":"jwt","secrets":["{}"]}})", kSecret); }

// Valid on a service or route only, as the Placement cases show.
constexpr std::string_view kRequestTransformer =
    R"({"name":"request-transformer","config":{"remove_headers":["X-A"]}})";
constexpr std::string_view kResponseTransformer =
    R"({"name":"response-transformer","config":{"remove_headers":["X-A"]}})";

// cors belongs only in the global list. auth and the two transformers belong only on a service or
// route. ip-filter and rate-limiting are accepted in all three lists, and each list's messages
// carry its own label. A misplaced plugin still has its settings checked. In the "listed twice"
// case the second entry gives a repeat message and a missing-window message, and the third entry
// another repeat, so each repeat is reported and still checked.
TEST(Plugins, Placement) {
  const std::string cors = R"({"name":"cors","config":{"origins":["https://app.test"]}})";
  const std::string ipFilter = R"({"name":"ip-filter","config":{"allow":["10.0.0.0/8"]}})";
  const std::string rate = R"({"name":"rate-limiting","config":{"second":5}})";
  runCases({
      {"each plugin where it belongs",
       {fmt::format(R"("plugins":[{},{},{}])", cors, ipFilter, rate),
        fmt::format("[{},{},{},{},{}]", authPlugin(hsAuth()), ipFilter, rate, kRequestTransformer,
                    kResponseTransformer),
        fmt::format("[{},{},{},{},{}]", authPlugin(hsAuth()), ipFilter, rate, kRequestTransformer,
                    kResponseTransformer)},
       ""},
      // A misplaced plugin is still checked in full.
      {"global auth and transformers",
       {fmt::format(R"("plugins":[{},{},{}])", authPlugin(R"({"type":"jwt"})"), kRequestTransformer,
                    kResponseTransformer)},
       "plugins: auth must be configured on a service or route\n"
       "plugins: jwt HS256 needs secrets\n"
       "plugins: request-transformer must be configured on a service or route\n"
       "plugins: response-transformer must be configured on a service or route"},
      {"cors on a service and on a route",
       {"", R"([{"name":"cors","config":{}}])", fmt::format("[{}]", cors)},
       "service a.plugins: cors must be configured globally\n"
       "service a.plugins: cors needs at least one origin\n"
       "service a.routes[0].plugins: cors must be configured globally"},
      {"unknown names, compared exactly",
       {R"("plugins":[{"name":"Cors"}])", R"([{"name":"jwt"}])", R"([{"name":""}])"},
       "plugins: unknown plugin \"Cors\"\n"
       "service a.plugins: unknown plugin \"jwt\"\n"
       "service a.routes[0].plugins: unknown plugin \"\""},
      {"listed twice, still checked each time",
       {"", "[]",
        R"([{"name":"rate-limiting","config":{"second":1}},{"name":"rate-limiting"},)"
        R"({"name":"rate-limiting","config":{"hour":1}}])"},
       "service a.routes[0].plugins: plugin \"rate-limiting\" listed twice\n"
       "service a.routes[0].plugins: rate-limiting needs second, minute or hour\n"
       "service a.routes[0].plugins: plugin \"rate-limiting\" listed twice"},
      // The same plugin on the service and on the route is an override, not a repeat.
      {"service and route lists are separate", {"", fmt::format("[{}]", rate), fmt::format("[{}]", rate)}, ""},
  });
}

// Each case puts a single plugin in the global list.
TEST(Plugins, Settings) {
  auto global = [](std::string_view plugin) { return Doc{fmt::format(R"("plugins":[{}])", plugin)}; };
  // A "*" origin with credentials is reported once per wildcard. ip-filter reports allow entries
  // before deny entries even when deny is written first, and it accepts the zoned address
  // "fe80::1%eth0". Rate-limiting reports negative values once, however many there are, and a
  // negative alone still counts as no window. limit_by is compared exactly, so "IP" is refused.
  runCases({
      {"cors wildcard with credentials, per wildcard",
       global(R"({"name":"cors","config":{"origins":["*","https://a.test","*"],"credentials":true}})"),
       "plugins: cors origin \"*\" cannot be combined with credentials\n"
       "plugins: cors origin \"*\" cannot be combined with credentials"},
      {"cors wildcard without credentials", global(R"({"name":"cors","config":{"origins":["*"]}})"), ""},
      {"ip-filter empty", global(R"({"name":"ip-filter","config":{}})"), "plugins: ip-filter needs allow or deny"},
      {"ip-filter entries, allow before deny",
       global(R"({"name":"ip-filter","config":{"deny":["fe80::1%eth0","x"],"allow":["10.0.0.0/33","::1"]}})"),
       "plugins: ip-filter: netip.ParsePrefix(\"10.0.0.0/33\"): prefix length out of range\n"
       "plugins: ip-filter: ParseAddr(\"x\"): unable to parse IP"},
      // A mapped prefix shorter than /96 reaches past the mapped range and would hold no client.
      {"ip-filter mapped prefix too short",
       global(R"({"name":"ip-filter","config":{"deny":["::ffff:127.0.0.0/104","::ffff:127.0.0.0/80"]}})"),
       "plugins: ip-filter: netip.ParsePrefix(\"::ffff:127.0.0.0/80\"): an IPv4-mapped prefix must be at least /96 "
       "long"},
      {"rate-limiting with no window", global(R"({"name":"rate-limiting","config":{"burst":3}})"),
       "plugins: rate-limiting needs second, minute or hour"},
      {"rate-limiting negative values, once",
       global(R"({"name":"rate-limiting","config":{"minute":1,"second":-1,"hour":-1,"burst":-1}})"),
       "plugins: rate-limiting values must be positive"},
      {"rate-limiting negative only", global(R"({"name":"rate-limiting","config":{"second":-1}})"),
       "plugins: rate-limiting needs second, minute or hour\n"
       "plugins: rate-limiting values must be positive"},
      {"rate-limiting limit_by", global(R"({"name":"rate-limiting","config":{"hour":1,"limit_by":"IP"}})"),
       "plugins: rate-limiting limit_by must be ip or global"},
      {"rate-limiting global", global(R"({"name":"rate-limiting","config":{"hour":1,"limit_by":"global"}})"), ""},
  });
}

// Consumers and a provider that the auth cases refer to.
const std::string kConsumers = fmt::format(R"("consumers":[{{"name":"alice","groups":["staff"],"api_keys":["{}"]}},)"
                                           R"({{"name":"bob","groups":["ops"],"api_keys":["{}"]}}])",
                                           std::string(24, 'a'), std::string(24, 'b'));
// Three providers, each reaching a different branch: idp has an issuer and client credentials,
// keys has only a jwks_url, intro has only an introspection_url.
constexpr std::string_view kProvider =
    R"("identity_providers":[{"name":"idp","issuer":"https://idp.test","client_id":"gw","client_secret":"s"},)"
    R"({"name":"keys","jwks_url":"https://idp.test/keys"},{"name":"intro","introspection_url":"https://idp.test/i"}])";
// Gives the server a client_tls ca_file, which mtls auth requires.
const std::string kClientTLS =
    R"("server":{"trusted_proxies":["10.0.0.1"],"client_tls":{"ca_file":"ca.pem","header":"X-Client-Cert"}})";

// The label of route r's plugin list, the list that routeAuth fills.
constexpr std::string_view L = "service a.routes[0].plugins";

// Prefixes each message with L and joins them with newlines. lines({"a","b"}) gives "service
// a.routes[0].plugins: a", a newline, then "service a.routes[0].plugins: b".
std::string lines(std::initializer_list<std::string_view> messages) {
  std::string out;
  for (auto m : messages) out += fmt::format("{}{}: {}", out.empty() ? "" : "\n", L, m);
  return out;
}

// Claim-header problems come out in sorted claim-name order, not document order: "", the
// 129-character name, email, n, ok, t. The "role" header X_Role passes. An unknown provider ends
// the checks, so its algorithms list goes unreported. A missing or wrongly cased type, or an auth
// plugin with no settings, gives the same type message.
TEST(Auth, Common) {
  runCases({
      {"claim headers in claim order",
       routeAuth(fmt::format(R"({{"type":"jwt","secrets":["{}"],"claim_headers":{{"sub":"X-Sub","":"X-A",)"
                             R"("email":"Host","n":"x-forwarded-for","ok":"bad header","{}":"X-Long",)"
                             R"("role":"X_Role","t":""}}}})",
                             kSecret, std::string(129, 'c'))),
       lines({"invalid claim name \"\"", fmt::format("invalid claim name \"{}\"", std::string(129, 'c')),
              "claim header \"Host\" is not allowed", "claim header \"x-forwarded-for\" is not allowed",
              "claim header \"bad header\" is not allowed", "claim header \"\" is not allowed"})},
      {"scopes and consumers for the wrong types",
       routeAuth(fmt::format(R"({{"type":"apikey","keys":["{}"],"required_scopes":["read"]}})", kKey)),
       lines({"required_scopes needs a token-based auth type"})},
      {"consumers on a jwt",
       routeAuth(fmt::format(R"({{"type":"jwt","secrets":["{}"],"consumers":["alice"]}})", kSecret), kConsumers),
       lines({"consumers and consumer_groups apply to apikey and mtls auth"})},
      {"invalid scopes",
       routeAuth(fmt::format(R"({{"type":"jwt","secrets":["{}"],"required_scopes":["a.read","","a b","a\"b","a\\b"]}})",
                             kSecret)),
       lines({"invalid scope \"\"", "invalid scope \"a b\"", "invalid scope \"a\\\"b\"", "invalid scope \"a\\\\b\""})},
      {"unknown provider stops the checks", routeAuth(R"({"type":"jwt","provider":"nope","algorithms":["HS256"]})"),
       lines({"unknown identity provider \"nope\""})},
      {"type names are exact", routeAuth(R"({"type":"JWT"})"),
       lines({"auth type must be jwt, apikey, mtls, introspection or oidc"})},
      {"auth plugin without settings", Doc{"", "[]", R"([{"name":"auth"}])"},
       lines({"auth type must be jwt, apikey, mtls, introspection or oidc"})},
  });
}

// With no algorithm the message names HS256. Independent problems are reported together in one
// case. For provider-backed jwt the algorithms list is checked against JWKS: HS256 and none are
// refused, RS256 and EdDSA pass. intro has neither jwks_url nor an issuer, so it gives no key set.
TEST(Auth, JWT) {
  // routeAuth takes its root as a std::string, so the string_view constant is copied once here.
  const std::string prov(kProvider);
  runCases({
      {"HS384 with secrets",
       routeAuth(fmt::format(R"({{"type":"jwt","algorithm":"HS384","secrets":["{}"]}})", kSecret)), ""},
      {"no secrets, named with the default algorithm", routeAuth(R"({"type":"jwt"})"),
       lines({"jwt HS256 needs secrets"})},
      {"short secret and key file",
       routeAuth(fmt::format(R"({{"type":"jwt","secrets":["{}","{}"],"public_key_file":"k.pem"}})",
                             std::string(31, 's'), kSecret)),
       lines({"jwt secrets must be at least 32 bytes", "public_key_file is only for asymmetric algorithms"})},
      {"algorithms without a provider",
       routeAuth(fmt::format(R"({{"type":"jwt","secrets":["{}"],"algorithms":["RS256"]}})", kSecret)),
       lines({"algorithms is for provider (JWKS) keys; use algorithm"})},
      {"RS256 without a key file", routeAuth(R"({"type":"jwt","algorithm":"RS256"})"),
       lines({"jwt RS256 needs public_key_file"})},
      {"EdDSA with secrets",
       routeAuth(
           fmt::format(R"({{"type":"jwt","algorithm":"EdDSA","public_key_file":"k.pem","secrets":["{}"]}})", kSecret)),
       lines({"secrets are only for HS algorithms"})},
      {"algorithm none", routeAuth(R"({"type":"jwt","algorithm":"none"})"),
       lines({"unsupported jwt algorithm \"none\""})},
      {"algorithm in lower case", routeAuth(R"({"type":"jwt","algorithm":"rs256","public_key_file":"k.pem"})"),
       lines({"unsupported jwt algorithm \"rs256\""})},
      {"provider with audience", routeAuth(R"({"type":"jwt","provider":"idp","audience":"api"})", prov), ""},
      {"provider keys and algorithms",
       routeAuth(R"({"type":"jwt","provider":"keys","audience":"api","algorithms":["RS256","HS256","none","EdDSA"]})",
                 prov),
       lines({"algorithm \"HS256\" is not allowed with JWKS", "algorithm \"none\" is not allowed with JWKS"})},
      {"provider without audience, with own keys",
       routeAuth(fmt::format(R"({{"type":"jwt","provider":"idp","algorithm":"RS256","secrets":["{}"]}})", kSecret),
                 prov),
       lines({"provider-backed jwt takes keys from JWKS; remove algorithm, secrets and public_key_file",
              "provider-backed jwt needs audience"})},
      {"provider without key set", routeAuth(R"({"type":"jwt","provider":"intro","audience":"api"})", prov),
       lines({"provider intro has no jwks_url or issuer discovery"})},
  });
}

// consumers "*" must stand alone and needs at least one consumer defined. Names and groups are
// checked against kConsumers. Route keys are checked for length, for clashing with the second
// consumer's 24-'b' key, and for the header name. mtls needs server.client_tls and refuses keys,
// header and forward, while consumers are still looked up.
TEST(Auth, ConsumerAdmission) {
  const std::string withConsumers = kConsumers;
  // The client-TLS server member and the consumers joined into one root.
  const std::string tls = kClientTLS + "," + kConsumers;
  runCases({
      {"apikey with consumers and groups",
       routeAuth(R"({"type":"apikey","consumers":["alice"],"consumer_groups":["ops"],"header":"X-Key"})",
                 withConsumers),
       ""},
      {"everyone", routeAuth(R"({"type":"apikey","consumers":["*"]})", withConsumers), ""},
      {"everyone and more",
       routeAuth(R"({"type":"apikey","consumers":["*","alice"],"consumer_groups":["ops"]})", withConsumers),
       lines({"consumers \"*\" admits everyone; list nothing else"})},
      {"everyone without consumers", routeAuth(R"({"type":"apikey","consumers":["*"]})"),
       lines({"consumers \"*\" but no consumers are defined"})},
      {"unknown consumers and groups",
       routeAuth(R"({"type":"apikey","consumers":["carol","alice"],"consumer_groups":["staff","admins"]})",
                 withConsumers),
       lines({"unknown consumer \"carol\"", "no consumer is in group \"admins\""})},
      {"apikey with nothing", routeAuth(R"({"type":"apikey"})"),
       lines({"apikey needs keys, consumers or consumer_groups"})},
      {"apikey route keys",
       routeAuth(fmt::format(R"({{"type":"apikey","keys":["{}","{}","{}"],"header":"X Key"}})", kKey,
                             std::string(23, 'k'), std::string(24, 'b')),
                 withConsumers),
       lines({"api keys must be 24 to 512 characters", "a route key is also consumer bob's key",
              "invalid apikey header \"X Key\""})},
      {"mtls with a group", routeAuth(R"({"type":"mtls","consumer_groups":["staff"]})", tls), ""},
      {"mtls without client TLS, with apikey settings",
       routeAuth(R"({"type":"mtls","consumers":["nobody"],"header":"X-Key"})", withConsumers),
       lines({"mtls auth needs server.client_tls", "unknown consumer \"nobody\"",
              "keys, header and forward do not apply to mtls"})},
      {"mtls forwarding", routeAuth(R"({"type":"mtls","forward":true})", tls),
       lines({"keys, header and forward do not apply to mtls"})},
  });
}

// Introspection needs a provider, which must have client credentials and either an
// introspection_url or an issuer for discovery. cache_ttl may be at most 10m, so 601s is one
// second over. With no provider the checks end, so 11m goes unreported.
TEST(Auth, Introspection) {
  // full has an introspection endpoint and credentials, disc relies on issuer discovery, bare has
  // only a key-set URL.
  const std::string root = fmt::format(
      R"("identity_providers":[{{"name":"full","introspection_url":"https://idp/i","client_id":"c","client_secret":"s"}},)"
      R"({{"name":"disc","issuer":"https://idp","client_id":"c","client_secret":"s"}},)"
      R"({{"name":"bare","jwks_url":"https://idp/k"}}])");
  runCases({
      {"introspection url", routeAuth(R"({"type":"introspection","provider":"full","cache_ttl":"10m"})", root), ""},
      {"discovery", routeAuth(R"({"type":"introspection","provider":"disc","required_scopes":["a"]})", root), ""},
      {"no provider ends the checks", routeAuth(R"({"type":"introspection","cache_ttl":"11m"})", root),
       lines({"introspection needs a provider"})},
      {"provider without client or endpoint",
       routeAuth(R"({"type":"introspection","provider":"bare","cache_ttl":"601s"})", root),
       lines({"introspection needs client_id and client_secret on provider bare",
              "provider bare has no introspection_url or issuer discovery", "cache_ttl must be at most 10m"})},
  });
}

// Valid oidc settings; `extra` members come last and, being read later, replace earlier ones.
std::string oidc(std::string_view extra = "", std::string_view provider = "idp") {
  // Settings are complete and valid for provider "idp". Extra members follow session_secrets after
  // a comma, so a repeated redirect_url or session_secrets replaces the earlier one.
  return fmt::format(
      R"({{"type":"oidc","provider":"{}","redirect_url":"https://gw.test/oauth2/callback","session_secrets":["{}"]{}{}}})",
      provider, kSecret, extra.empty() ? "" : ",", extra);
}

TEST(Auth, OIDCProvider) {
  // idp uses discovery. manual turns discovery off and lists all three endpoints. half turns it
  // off but lists only jwks_url. intro has only an introspection_url.
  const std::string root =
      R"("identity_providers":[{"name":"idp","issuer":"https://idp.test","client_id":"c","client_secret":"s"},)"
      R"({"name":"manual","issuer":"https://idp.test","discovery":false,"client_id":"c","client_secret":"s",)"
      R"("authorization_url":"https://idp.test/a","token_url":"https://idp.test/t","jwks_url":"https://idp.test/k"},)"
      R"({"name":"half","issuer":"https://idp.test","discovery":false,"client_id":"c","client_secret":"s",)"
      R"("jwks_url":"https://idp.test/k"},)"
      R"({"name":"intro","introspection_url":"https://idp.test/i"}])";
  // The intro case reports three problems at once: missing credentials, no login endpoints and no
  // key set. Bearer tokens need audience, and required_scopes needs allow_bearer.
  runCases({
      {"discovery", routeAuth(oidc(), root), ""},
      {"endpoints written out", routeAuth(oidc("", "manual"), root), ""},
      {"no provider, nothing more", routeAuth(R"({"type":"oidc","forward":true})", root),
       lines({"oidc needs a provider"})},
      {"endpoints missing", routeAuth(oidc("", "half"), root),
       lines({"provider half needs issuer discovery, or issuer plus authorization_url, token_url and jwks_url"})},
      {"introspection-only provider", routeAuth(oidc("", "intro"), root),
       lines({"oidc needs client_id and client_secret on provider intro",
              "provider intro needs issuer discovery, or issuer plus authorization_url, token_url and jwks_url",
              "provider intro has no jwks_url or issuer discovery"})},
      // Only the algorithms list of the settings matters to the key-set check.
      {"algorithms", routeAuth(oidc(R"("algorithms":["ES256","HS512"],"algorithm":"HS256")"), root),
       lines({"algorithm \"HS512\" is not allowed with JWKS"})},
      {"bearer tokens", routeAuth(oidc(R"("allow_bearer":true,"audience":"a","required_scopes":["r"])"), root), ""},
      {"bearer without audience", routeAuth(oidc(R"("allow_bearer":true)"), root),
       lines({"allow_bearer needs audience"})},
      {"scopes without bearer", routeAuth(oidc(R"("required_scopes":["r"])"), root),
       lines({"required_scopes applies to bearer tokens; set allow_bearer"})},
  });
}

TEST(Auth, OIDCSettings) {
  const std::string root(kProvider);
  // Replaces redirect_url through a later member. An empty url counts as missing.
  auto redirect = [&](std::string_view url) {
    return routeAuth(oidc(fmt::format(R"("redirect_url":"{}")", url)), root);
  };
  // Each expected message is shared by several cases below.
  const std::string notHTTPS = lines({"redirect_url must be an absolute https URL without query or fragment"});
  const std::string notDedicated = lines({"redirect_url needs a dedicated callback path such as /oauth2/callback"});
  const std::string badLogout = lines({"logout_path must be an exact path such as /oauth2/logout"});
  const std::string badPostLogout = lines({"post_logout_redirect_url must be an https URL or a local path"});
  auto setting = [&](std::string_view member) { return routeAuth(oidc(member), root); };
  // redirect_url must be absolute https with a host and no query, fragment or userinfo, on a path
  // that is not the root, not /_health and not ending in "/". logout_path follows the same path
  // rules and refuses control characters and queries. A post-logout target must be https or a
  // local path that starts with one "/" and has no "//", "%2F" or backslash after it. 720h is
  // accepted. A 65-character cookie name is refused. cookie_domain needs a dot and refuses ports,
  // separators and line breaks.
  runCases({
      {"no redirect_url", redirect(""), lines({"oidc needs redirect_url (the absolute https URL of the callback)"})},
      {"redirect over http", redirect("http://gw.test/cb"), notHTTPS},
      {"redirect with a query", redirect("https://gw.test/cb?x=1"), notHTTPS},
      {"redirect with a fragment", redirect("https://gw.test/cb#x"), notHTTPS},
      {"redirect with credentials", redirect("https://u@gw.test/cb"), notHTTPS},
      {"redirect without host", redirect("/cb"), notHTTPS},
      {"redirect at the root", redirect("https://gw.test/"), notDedicated},
      {"redirect without path", redirect("https://gw.test"), notDedicated},
      {"redirect to the health path", redirect("https://gw.test/_health"), notDedicated},
      {"redirect to a directory", redirect("https://gw.test/cb/"), notDedicated},
      {"logout path", setting(R"("logout_path":"/oauth2/logout")"), ""},
      {"logout not absolute", setting(R"("logout_path":"oauth2/logout")"), badLogout},
      {"logout at the root", setting(R"("logout_path":"/")"), badLogout},
      {"logout directory", setting(R"("logout_path":"/out/")"), badLogout},
      {"logout health", setting(R"("logout_path":"/_health")"), badLogout},
      {"logout with a tab", setting(R"("logout_path":"/a\tb")"), badLogout},
      {"logout with a query", setting(R"("logout_path":"/out?x")"), badLogout},
      {"post-logout https", setting(R"("post_logout_redirect_url":"https://app.test/bye")"), ""},
      {"post-logout local", setting(R"("post_logout_redirect_url":"/bye?x=1")"), ""},
      {"post-logout http", setting(R"("post_logout_redirect_url":"http://app.test/bye")"), badPostLogout},
      {"post-logout relative", setting(R"("post_logout_redirect_url":"bye")"), badPostLogout},
      {"post-logout other host", setting(R"("post_logout_redirect_url":"//evil.test/")"), badPostLogout},
      {"post-logout escaped slash", setting(R"("post_logout_redirect_url":"/%2Fevil.test")"), badPostLogout},
      {"post-logout backslash", setting(R"("post_logout_redirect_url":"/\\evil.test")"), badPostLogout},
      {"post-logout script", setting(R"j("post_logout_redirect_url":"javascript:alert(1)")j"), badPostLogout},
      {"no session secrets", setting(R"("session_secrets":[])"), lines({"oidc needs session_secrets"})},
      {"short session secret", setting(fmt::format(R"("session_secrets":["{}","{}"])", kSecret, std::string(31, 'x'))),
       lines({"session_secrets must be at least 32 bytes"})},
      {"session lifetime at the limit", setting(R"("session_lifetime":"720h")"), ""},
      {"session lifetime beyond", setting(R"("session_lifetime":"721h")"),
       lines({"session_lifetime must be at most 720h"})},
      {"cookie name", setting(R"("cookie_name":"vorn_s-1")"), ""},
      {"cookie name with a dot", setting(R"("cookie_name":"a.b")"),
       lines({"cookie_name may only contain letters, digits, - and _"})},
      {"cookie name too long", setting(fmt::format(R"("cookie_name":"{}")", std::string(65, 'c'))),
       lines({"cookie_name may only contain letters, digits, - and _"})},
      {"cookie domain with dots", setting(R"("cookie_domain":".example.test")"), ""},
      {"cookie domain without a dot", setting(R"("cookie_domain":"localhost")"),
       lines({"invalid cookie_domain \"localhost\""})},
      {"cookie domain of dots", setting(R"("cookie_domain":"..x..")"), lines({"invalid cookie_domain \"..x..\""})},
      {"cookie domain with a port", setting(R"("cookie_domain":"example.test:443")"),
       lines({"invalid cookie_domain \"example.test:443\""})},
      {"cookie domain with a separator", setting(R"("cookie_domain":"a.test;b")"),
       lines({"invalid cookie_domain \"a.test;b\""})},
      // A line break would end the Set-Cookie header.
      {"cookie domain with a line break", setting(R"("cookie_domain":"a.test\r\nx.test")"),
       lines({"invalid cookie_domain \"a.test\\r\\nx.test\""})},
      {"login scopes", setting(R"("scopes":["email","a b",""])"),
       lines({"invalid scope \"a b\"", "invalid scope \"\""})},
      {"forward", setting(R"("forward":true,"forward_access_token":true)"),
       lines({"forward does not apply to oidc; use forward_access_token"})},
  });
}

// One service whose routes carry these oidc settings, one each, plus one more route.
std::string twoRouteDoc(const std::vector<std::string>& settings, std::string_view extraRoute = "") {
  // Route i is named r<i>, sits on /p<i> and carries one auth plugin with settings[i].
  std::string routes;
  for (size_t i = 0; i < settings.size(); i++) {
    routes += fmt::format(R"({{"name":"r{}","paths":["/p{}"],"plugins":[{}]}},)", i, i, authPlugin(settings[i]));
  }
  // The trailing route, "last" on /last with no plugins unless replaced, closes the list; that is
  // why each generated route ends in a comma.
  routes += extraRoute.empty() ? R"({"name":"last","paths":["/last"]})" : std::string(extraRoute);
  // kProvider is the root, so provider idp exists for every route.
  return fmt::format(R"({{{},"services":[{{"name":"a","url":"http://127.0.0.1:1","routes":[{}]}}]}})", kProvider,
                     routes);
}

// Routes that share an oidc path (the redirect path or logout_path) must carry identical settings,
// and any differing key counts. Trace for base, other, other: routes[1] claims both paths with
// settings that differ from base, giving two messages, and then holds the claim. routes[2] matches
// routes[1], so it adds none.
TEST(Auth, OIDCPathsAreShared) {
  const std::string base = oidc(R"("logout_path":"/oauth2/logout")");
  const std::string other = oidc(R"("logout_path":"/oauth2/logout","session_lifetime":"1h")");
  EXPECT_EQ(check(twoRouteDoc({base, base})), "");
  // Both paths are claimed by different settings; the later claim replaces the earlier, so a
  // third route equal to the second is in agreement.
  EXPECT_EQ(check(twoRouteDoc({base, other, other})),
            "service a.routes[1].plugins: oidc path \"/oauth2/callback\" is already used by a different oidc config\n"
            "service a.routes[1].plugins: oidc path \"/oauth2/logout\" is already used by a different oidc config");
  // Any key counts, also one oidc does not read.
  EXPECT_EQ(check(twoRouteDoc({base, oidc(R"("logout_path":"/oauth2/logout","header":"X-A")")})),
            "service a.routes[1].plugins: oidc path \"/oauth2/callback\" is already used by a different oidc config\n"
            "service a.routes[1].plugins: oidc path \"/oauth2/logout\" is already used by a different oidc config");
  // Different settings on different paths do not meet.
  EXPECT_EQ(check(twoRouteDoc({base, oidc(R"("redirect_url":"https://gw.test/cb2","session_lifetime":"1h")")})), "");
}

// An oidc path that is also a route path is reported without a label, once per path, sorted by
// path: /bye before /oauth2/callback, although the route lists them the other way round.
TEST(Auth, OIDCPathAlsoRouted) {
  EXPECT_EQ(
      check(twoRouteDoc({oidc(R"("logout_path":"/bye")")}, R"({"name":"cb","paths":["/oauth2/callback","/bye"]})")),
      "oidc path \"/bye\" is also routed by a/cb\n"
      "oidc path \"/oauth2/callback\" is also routed by a/cb");
}

// Claim headers are recorded in canonical form, also when refused, so that a request-side
// rename onto one is reported at the end whichever way either is written.
TEST(Auth, ClaimHeaderIsRenameTarget) {
  // The service's auth maps claims to x-sub and X-Request-Id, and the route renames headers onto
  // X-SUB and x-request-id. Names compare in canonical form, so x-sub matches X-SUB as X-Sub.
  // X-Request-Id is refused as a claim header but still recorded, so the rename onto it gives both
  // the gateway-header message and a claim-header message.
  Doc d{"",
        fmt::format("[{}]",
                    authPlugin(fmt::format(
                        R"({{"type":"jwt","secrets":["{}"],"claim_headers":{{"sub":"x-sub","id":"X-Request-Id"}}}})",
                        kSecret))),
        R"([{"name":"request-transformer","config":{"rename_headers":{"X-A":"X-SUB","X-B":"x-request-id"}}}])"};
  // The service's claim check comes first. On the route, the gateway-header message precedes the
  // two claim-header messages, which come last.
  EXPECT_EQ(check(d),
            "service a.plugins: claim header \"X-Request-Id\" is not allowed\n"
            "service a.routes[0].plugins: rename_headers target \"X-Request-Id\" is set by the gateway\n"
            "service a.routes[0].plugins: rename_headers target \"X-Sub\" is a claim header\n"
            "service a.routes[0].plugins: rename_headers target \"X-Request-Id\" is a claim header");
}

// One fault in each part of the document, reported in check order.
TEST(Validate, FaultsAcrossTheDocumentInCheckOrder) {
  // One fault per part: a short consumer key, an http jwks_url, a global rate limit with no
  // window, retries 9, a cors entry on the service with no origins, a lowercase method, an oidc
  // provider lacking credentials and endpoints, and a route on /cb, the redirect path.
  std::string doc = fmt::format(
      R"({{"consumers":[{{"name":"c","api_keys":["short"]}}],)"
      R"("identity_providers":[{{"name":"idp","jwks_url":"http://idp/k"}}],)"
      R"("plugins":[{{"name":"rate-limiting"}}],)"
      R"("services":[{{"name":"a","url":"http://127.0.0.1:1","retries":9,"plugins":[{{"name":"cors"}}],)"
      R"("routes":[{{"name":"r","paths":["/x"],"methods":["get"],"plugins":[{}]}},)"
      R"({{"name":"cb","paths":["/cb"]}}]}}]}})",
      authPlugin(fmt::format(
          R"({{"type":"oidc","provider":"idp","redirect_url":"https://gw/cb","session_secrets":["{}"]}})", kSecret)));
  // The order is consumers, identity providers, global plugins, then for each service its fields,
  // its plugins, and each route's fields and plugins. The unlabelled cross-route path check comes
  // last.
  EXPECT_EQ(check(doc),
            "consumer c: api keys must be 24 to 512 characters\n"
            "identity provider idp: jwks_url must use https (set allow_http for an in-cluster provider)\n"
            "plugins: rate-limiting needs second, minute or hour\n"
            "service a: retries must be between 0 and 5\n"
            "service a.plugins: cors must be configured globally\n"
            "service a.plugins: cors needs at least one origin\n"
            "service a.routes[0]: method \"get\" is not allowed\n"
            "service a.routes[0].plugins: oidc needs client_id and client_secret on provider idp\n"
            "service a.routes[0].plugins: provider idp needs issuer discovery, or issuer plus authorization_url, "
            "token_url and jwks_url\n"
            "oidc path \"/cb\" is also routed by a/cb");
}

}  // namespace
}  // namespace vorn::config
