// Defaults and structural validation of the gateway document: the server, TLS hand-off,
// client TLS, service, target and route checks, in one fixed order, collected into one
// error with one problem per line. The plugin, consumer, provider, template and path
// pattern checks plug in at their call points below.
#include "config/validate.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/netip.h"
#include "base/percent.h"
#include "base/strings.h"

namespace vorn::config {

namespace {

using namespace std::chrono_literals;
using base::Quote;

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return base::HexDigit(static_cast<char>(c)) >= 0; }

// Checks every "%XX" of s; the first bad one is returned as the fault.
std::optional<std::string> badEscape(std::string_view s) {
  // Returns the first bad escape; a string without '%' always passes.
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    // Fewer than two characters after the '%' is also a fault. The quoted excerpt then holds only
    // what remains, as for a trailing "%4".
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return fmt::format("invalid URL escape {}", Quote(s.substr(i, 3)));
    }
    // Skips the two hex digits just checked.
    i += 2;
  }
  return std::nullopt;
}

// Decodes "%XX"; the escapes were checked by badEscape.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  base::AppendPercentDecoded(out, s, {.keepBadEscapes = true});
  return out;
}

bool subDelim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}
bool unreserved(unsigned char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Host names may hold escapes and non-ASCII bytes (international names), never a space or
// a delimiter of the URL.
bool hostChar(unsigned char c) { return unreserved(c) || subDelim(c) || c == '%' || c >= 0x80; }
// Besides hex digits, ':', '.' and '%', this admits every unreserved character, so letters beyond
// a–f pass inside brackets.
bool ipLiteralChar(unsigned char c) { return isHex(c) || c == ':' || c == '.' || c == '%' || unreserved(c); }

// An empty port, as in "host:", passes, and so does 0. Up to five digits are read, so the value
// fits in int before the 65535 check; ":70000" fails.
std::optional<std::string> badPort(std::string_view port) {
  bool ok = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return isDigit(c); });
  if (ok && !port.empty()) {
    int n = 0;
    std::from_chars(port.data(), port.data() + port.size(), n);
    ok = n <= 65535;
  }
  if (ok) return std::nullopt;
  return fmt::format("invalid port {} after host", Quote(fmt::format(":{}", port)));
}

// Splits the authority (what follows "//" up to the path) into userinfo, host and port.
std::optional<std::string> splitAuthority(std::string_view auth, URLParts& u) {
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    u.hasUserinfo = true;
    u.userinfo = std::string(auth.substr(0, at));
    for (unsigned char c : u.userinfo) {
      if (!unreserved(c) && !subDelim(c) && c != ':' && c != '%' && c != '@') return "invalid userinfo";
    }
    if (auto e = badEscape(u.userinfo)) return e;
    auth = auth.substr(at + 1);
  }
  std::string_view host = auth;
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    host = auth.substr(0, close + 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      // After ']' only ":port" may follow, so "[::1]x" is a bad port.
      if (after[0] != ':') return fmt::format("invalid port {} after host", Quote(after));
      u.port = std::string(after.substr(1));
      if (auto e = badPort(u.port)) return e;
    }
    for (unsigned char c : host.substr(1, host.size() - 2)) {
      if (!ipLiteralChar(c))
        return fmt::format("invalid character {} in host name", Quote(std::string(1, static_cast<char>(c))));
    }
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    u.port = std::string(auth.substr(colon + 1));
    if (auto e = badPort(u.port)) return e;
  }
  // An empty host passes here; checkTargets reports it as having no host.
  if (host.empty() || host[0] != '[') {
    for (unsigned char c : host) {
      if (!hostChar(c))
        return fmt::format("invalid character {} in host name", Quote(std::string(1, static_cast<char>(c))));
    }
    if (auto e = badEscape(host)) return e;
  }
  u.host = std::string(host);
  return std::nullopt;
}

// The document's durations.
void defaultDuration(Duration& d, Duration def) {
  // Zero counts as unset, so an explicit 0 is replaced by the default.
  if (d == Duration::zero()) d = def;
}
template <typename T>
void defaultInt(T& v, T def) {
  if (v == 0) v = def;
}

void checkServerLimits(Problems& p, const Server& s) {
  if (s.max_concurrency < 1) p.Add("server.max_concurrency must be >= 1");
  if (s.max_header_bytes < 1024 || s.max_header_bytes > 1048576) {
    p.Add("server.max_header_bytes must be between 1KiB and 1MiB");
  }
  for (const auto& tp : s.trusted_proxies) {
    // Each unparsable prefix adds its own problem, with the parser's message.
    if (auto r = base::ParsePrefix(tp); !r) p.Add("server.trusted_proxies: {}", r.error());
  }
  if (!s.client_ip_header.empty() && s.trusted_proxies.empty()) {
    p.Add("server.client_ip_header requires server.trusted_proxies");
  }
}

void checkHandoff(Problems& p, const Server& s) {
  // anyFile catches one file without the other, which external rejects and internal reports as
  // missing both.
  bool anyFile = !s.tls.cert_file.empty() || !s.tls.key_file.empty();
  bool bothFiles = !s.tls.cert_file.empty() && !s.tls.key_file.empty();
  // Compared exactly: "Internal" is not a hand-off mode.
  if (s.ssl_handoff == "external") {
    if (anyFile) p.Add("server.tls must be empty when ssl_handoff is external");
  } else if (s.ssl_handoff == "internal") {
    if (!bothFiles) p.Add("server.ssl_handoff internal needs server.tls cert_file and key_file");
    if (s.h2c) p.Add("server.h2c is only for ssl_handoff external");
  } else {
    // An empty value lands here too; applyDefaults is what fills it.
    p.Add("server.ssl_handoff must be external or internal");
  }
}

// The per-target checks of one service. Targets are the document's list, or the url alone.
void checkTargets(Problems& p, const std::string& label, const std::vector<std::string>& targets) {
  // Set from the first target that parses. Every later parsed target's decoded path must equal it;
  // unparsable targets take no part.
  std::optional<std::string> basePath;  // the path of the first target that parsed
  for (const auto& t : targets) {
    auto r = parseURL(t);
    if (!r) {
      p.Add("{}: target {}: {}", label, Quote(t), r.error());
      continue;
    }
    const URLParts& u = *r;
    // The scheme is compared case-insensitively. The else-if chain reports only the first rule a
    // target breaks.
    if (!base::EqualFoldASCII(u.scheme, "http") && !base::EqualFoldASCII(u.scheme, "https")) {
      p.Add("{}: target {} must be http or https", label, Quote(t));
    } else if (u.host.empty()) {
      p.Add("{}: target {} has no host", label, Quote(t));
    } else if (u.hasUserinfo) {
      p.Add("{}: target {} must not embed credentials", label, Quote(t));
    } else if (u.hasQuery || u.hasFragment) {
      p.Add("{}: target {} must not have a query or fragment", label, Quote(t));
    }
    if (!basePath) {
      basePath = u.path;
    } else if (u.path != *basePath) {
      // Added once for each mismatching target, so three differing targets give two lines.
      p.Add("{}: all targets must share the same base path", label);
    }
  }
}

void checkServiceSettings(Problems& p, const std::string& label, const Service& svc,
                          const std::vector<std::string>& targets) {
  if (svc.retries < 0 || svc.retries > 5) p.Add("{}: retries must be between 0 and 5", label);
  if (svc.max_concurrency < 0 || svc.max_conns_per_target < 0) p.Add("{}: concurrency limits must be >= 0", label);
  // Exactly one of the two files set is the fault; both or neither pass.
  if (svc.tls.cert_file.empty() != svc.tls.key_file.empty()) p.Add("{}: tls cert_file and key_file go together", label);
  if (!svc.tls.cert_file.empty()) {
    bool https =
        std::any_of(targets.begin(), targets.end(), [](const std::string& t) { return t.starts_with("https://"); });
    if (!https) p.Add("{}: tls cert_file (upstream mTLS) needs https targets", label);
  }
  if (!svc.health_check.path.empty() && !svc.health_check.path.starts_with('/')) {
    p.Add("{}: health_check.path must start with /", label);
  }
}

constexpr std::array<std::string_view, 7> kMethods = {"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE", "OPTIONS"};

// Validation state that spans services: who owns which path, and every path in order.
struct routePaths {
  // owners keeps the last route to record a path. all keeps every path, duplicates included, for
  // checkPatterns.
  std::map<std::string, std::string> owners;  // path -> "service/route"
  std::vector<std::string> all;
};

void checkRoute(checker& c, const std::string& label, const Service& svc, const Route& r, routePaths& paths) {
  Problems& p = *c.problems;
  if (r.name.empty()) p.Add("{}.name is required", label);
  if (r.paths.empty()) p.Add("{}: at least one path is required", label);
  std::string owner = svc.name + "/" + r.name;
  for (const auto& path : r.paths) {
    // Every path is checked; a route with several bad paths reports each one.
    if (path.empty() || path[0] != '/' || path.find_first_of(" \t") != std::string::npos) {
      p.Add("{}: path {} must start with / and contain no method or spaces", label, Quote(path));
    }
    if (path == "/_health") p.Add("{}: path /_health is reserved", label);
    // paths is shared across all services, so a path reused in another service is reported too,
    // naming the owner recorded before it.
    if (auto it = paths.owners.find(path); it != paths.owners.end()) {
      p.Add("{}: path {} already used by {}", label, Quote(path), it->second);
    }
    // Recorded whether or not it passed, so that later duplicates and the pattern check
    // still see it.
    paths.owners[path] = owner;
    paths.all.push_back(path);
  }
  for (const auto& m : r.methods) {
    if (std::find(kMethods.begin(), kMethods.end(), m) == kMethods.end()) {
      p.Add("{}: method {} is not allowed", label, Quote(m));
    }
  }
  c.plugins(label + ".plugins", r.plugins, false);

  // The effective transformers of this route: service plugins first, then the route's, the
  // last one found winning, as the route is built.
  for (std::string_view name : {"request-transformer", "response-transformer"}) {
    // Only the last transformer of each kind is checked, so an earlier overridden one's templates
    // are never matched against the paths.
    const Plugin* found = nullptr;
    for (const auto& pl : svc.plugins) {
      if (pl.name == name) found = &pl;
    }
    for (const auto& pl : r.plugins) {
      if (pl.name == name) found = &pl;
    }
    // Templates are checked against this route's own paths, not against other routes of the
    // service.
    if (found != nullptr) checkTemplates(label, r.paths, p, found->config);
  }
}

void checkService(checker& c, const Service& svc, routePaths& paths) {
  Problems& p = *c.problems;
  const std::string label = "service " + svc.name;
  // url alone was turned into targets by the defaults; both given is a conflict.
  if (!svc.url.empty() && !svc.targets.empty() && !svc.targets_from_url) {
    p.Add("{}: set url or targets, not both", label);
  }
  if (svc.url.empty() && svc.targets.empty()) p.Add("{}: url or targets is required", label);
  // The url alone stands for its target even where the defaults have not run.
  const std::vector<std::string> targets =
      svc.targets.empty() && !svc.url.empty() ? std::vector<std::string>{svc.url} : svc.targets;
  checkTargets(p, label, targets);
  checkServiceSettings(p, label, svc, targets);

  c.plugins(label + ".plugins", svc.plugins, false);
  if (svc.routes.empty()) p.Add("{}: at least one route is required", label);
  // Route labels read "service NAME.routes[j]" and appear in every problem of that route.
  for (size_t j = 0; j < svc.routes.size(); j++) {
    checkRoute(c, fmt::format("{}.routes[{}]", label, j), svc, svc.routes[j], paths);
  }
}

}  // namespace

// Expects the canonical form; every caller in this document canonicalizes first.
bool IsHopByHop(std::string_view canonicalName) {
  return std::find(kHopByHopHeaders.begin(), kHopByHopHeaders.end(), canonicalName) != kHopByHopHeaders.end();
}

bool IsManaged(std::string_view canonicalName) {
  return std::find(kManagedHeaders.begin(), kManagedHeaders.end(), canonicalName) != kManagedHeaders.end();
}

// Accepts only ASCII letters, digits, '-' and '_'; empty names fail.
bool WellFormedHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '_'; });
}

base::Result<URLParts> parseURL(std::string_view text) {
  auto fail = [&](std::string_view why) { return base::Failf("parse {}: {}", Quote(text), why); };
  if (text.empty()) return fail("empty url");
  for (unsigned char c : text) {
    // Space (0x20) is not a control character; within the host, hostChar rejects it.
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  URLParts u;
  std::string_view rest = text;
  // The fragment is cut first, so a '?' after '#' belongs to the fragment.
  if (auto i = rest.find('#'); i != std::string_view::npos) {
    u.hasFragment = true;
    std::string_view frag = rest.substr(i + 1);
    if (auto e = badEscape(frag)) return fail(*e);
    u.fragment = unescape(frag);
    rest = rest.substr(0, i);
  }

  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ':'.
  size_t colon = std::string_view::npos;
  // The scan stops at the first byte outside the scheme alphabet, and that byte must be ':'. "/x"
  // and "1http:" fail. "localhost:8080" gives scheme "localhost", which checkTargets then rejects.
  for (size_t i = 0; i < rest.size(); i++) {
    unsigned char c = rest[i];
    if (isAlpha(c) || (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.'))) continue;
    if (c == ':' && i > 0) colon = i;
    break;
  }
  if (colon == std::string_view::npos) return fail("missing protocol scheme");
  u.scheme = std::string(rest.substr(0, colon));
  rest = rest.substr(colon + 1);

  if (auto i = rest.find('?'); i != std::string_view::npos) {
    u.hasQuery = true;
    // The query is kept as written, with no escape check and no decoding.
    u.query = std::string(rest.substr(i + 1));
    rest = rest.substr(0, i);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    // The authority ends at the first '/' or at the end of the text.
    size_t end = std::min(rest.find('/'), rest.size());
    u.hasAuthority = true;
    if (auto e = splitAuthority(rest.substr(0, end), u)) return fail(*e);
    rest = rest.substr(end);
  }
  // The path is what is left, possibly empty; it is checked for escapes and then stored decoded.
  if (auto e = badEscape(rest)) return fail(*e);
  u.path = unescape(rest);
  return u;
}

// Fills zero or empty fields in place, and set values stay. The order matters: ssl_handoff is
// inferred before the client_tls mode default reads it, and the service body limit is filled
// before its routes inherit it.
void applyDefaults(Gateway& g) {
  Server& s = g.server;
  if (s.listen.empty()) s.listen = ":8080";
  defaultDuration(s.read_header_timeout, 5s);
  defaultDuration(s.idle_timeout, 60s);
  defaultDuration(s.body_idle_timeout, 15s);
  defaultInt<int64_t>(s.max_header_bytes, 32768);
  defaultInt<int64_t>(s.max_body_bytes.bytes, 16777216);
  defaultInt<int64_t>(s.max_concurrency, 4096);
  defaultDuration(s.queue_timeout, 100ms);

  if (s.ssl_handoff.empty()) {
    // Either TLS file alone makes the mode internal, so checkHandoff then reports the missing one.
    s.ssl_handoff = (!s.tls.cert_file.empty() || !s.tls.key_file.empty()) ? "internal" : "external";
  }
  // Redis defaults apply only when the redis block is present.
  if (s.redis) {
    defaultDuration(s.redis->timeout, 50ms);
    if (s.redis->key_prefix.empty()) s.redis->key_prefix = "vorn:";
  }
  if (s.client_tls.mode.empty() && !s.client_tls.ca_file.empty() && s.ssl_handoff == "internal") {
    s.client_tls.mode = "optional";
  }

  for (auto& ip : g.identity_providers) {
    defaultDuration(ip.timeout, 5s);
    defaultDuration(ip.refresh_interval, 10min);
  }

  for (auto& svc : g.services) {
    // A url alone becomes the single target, and the flag lets checkService accept that.
    if (!svc.url.empty() && svc.targets.empty()) {
      svc.targets = {svc.url};
      svc.targets_from_url = true;
    }
    defaultDuration(svc.timeout, 30s);
    defaultDuration(svc.connect_timeout, 2s);
    defaultInt<int64_t>(svc.circuit_breaker.threshold, 5);
    defaultDuration(svc.circuit_breaker.timeout, 10s);
    defaultDuration(svc.health_check.interval, 5s);
    defaultDuration(svc.health_check.timeout, 1s);
    defaultInt<int64_t>(svc.health_check.healthy_threshold, 2);
    defaultInt<int64_t>(svc.health_check.unhealthy_threshold, 3);
    // -1 (unlimited) is a value like any other and is inherited as such.
    defaultInt<int64_t>(svc.max_body_bytes.bytes, s.max_body_bytes.bytes);
    for (auto& r : svc.routes) defaultInt<int64_t>(r.max_body_bytes.bytes, svc.max_body_bytes.bytes);
  }
}

void validateClientTLS(Problems& p, const Server& s) {
  const ClientTLS& ct = s.client_tls;
  // Without ca_file, any other client_tls field is an error, and the mode and header rules below
  // are skipped.
  if (ct.ca_file.empty()) {
    if (!ct.crl_file.empty() || !ct.mode.empty() || !ct.header.empty()) p.Add("server.client_tls needs ca_file");
    return;
  }
  if (s.ssl_handoff == "external") {
    if (!ct.mode.empty()) {
      p.Add(
          "server.client_tls.mode is for ssl_handoff internal; the load balancer decides whether to ask for a "
          "certificate");
    }
    if (ct.header.empty()) {
      p.Add(
          "server.client_tls with ssl_handoff external needs header (where the load balancer forwards the client "
          "certificate)");
    }
    // Raised even when header is also missing, so both problems appear.
    if (s.trusted_proxies.empty()) p.Add("server.client_tls.header requires server.trusted_proxies");
  } else if (s.ssl_handoff == "internal") {
    // An empty mode fails here too. applyDefaults fills it only under internal, so it is reached
    // only when defaults have not run.
    if (ct.mode != "optional" && ct.mode != "require") p.Add("server.client_tls.mode must be optional or require");
    if (!ct.header.empty()) {
      p.Add(
          "server.client_tls.header is for ssl_handoff external; with internal the gateway sees the certificate "
          "itself");
    }
  }
  // Checked for any hand-off mode, so an invalid header name is reported alongside a misplaced
  // one.
  if (!ct.header.empty()) {
    std::string canon = base::CanonicalHeaderKey(ct.header);
    if (!WellFormedHeaderName(ct.header) || IsHopByHop(canon) || IsManaged(canon)) {
      p.Add("server.client_tls.header {} is not allowed", Quote(ct.header));
    }
  }
}

base::Result<std::pair<std::string, uint16_t>> RedisEndpoint(const Redis& r) {
  std::string_view a = r.address;
  size_t colon = a.rfind(':');
  // Splits at the last ':'. A leading ':' leaves no host, and no ':' means no port.
  if (colon == std::string_view::npos || colon == 0) return base::Failf("{} is not host:port", Quote(r.address));
  std::string_view host = a.substr(0, colon), port = a.substr(colon + 1);
  // Example: "[::1]:6379" gives "::1" and 6379, while "::1:6379" fails because an unbracketed host
  // may not hold ':'.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return base::Failf("{}: an IPv6 host needs brackets", Quote(r.address));
  }
  int n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The end check rejects trailing bytes such as "80x", and from_chars rejects a sign or white
  // space. Unlike badPort, 0 is refused here; "[]:6379" fails on the empty host.
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535)
    return base::Failf("{} is not host:port", Quote(r.address));
  return std::pair{std::string(host), static_cast<uint16_t>(n)};
}

void validateRedis(Problems& p, const Server& s) {
  if (!s.lockout.policy.empty() && s.lockout.policy != "local" && s.lockout.policy != "cluster")
    p.Add("server.lockout.policy must be local or cluster");
  // The cluster lockout needs the redis block; an empty policy counts as local.
  if (s.lockout.policy == "cluster" && !s.redis) p.Add("server.lockout.policy cluster needs server.redis");
  if (!s.redis) return;
  const Redis& r = *s.redis;
  if (r.address.empty()) {
    p.Add("server.redis.address is required");
  } else if (auto ep = RedisEndpoint(r); !ep) {
    p.Add("server.redis.address: {}", ep.error());
  }
  // A zero timeout fails unless applyDefaults has set it to 50ms.
  if (r.timeout < 1ms || r.timeout > 10s) p.Add("server.redis.timeout must be between 1ms and 10s");
  if (!r.password_env.empty()) {
    // Read when validation runs, so the variable must be set and non-empty in that process.
    const char* v = std::getenv(r.password_env.c_str());  // NOLINT(concurrency-mt-unsafe): nothing sets the environment
    if (v == nullptr || *v == 0) p.Add("server.redis.password_env: environment variable {} is not set", r.password_env);
  }
}

// Checks run in a fixed order, which sets the order of the problem lines. An empty Status means
// the document passed.
base::Status validate(const Gateway& g) {
  Problems p;
  const Server& s = g.server;
  checkServerLimits(p, s);
  checkHandoff(p, s);
  validateClientTLS(p, s);
  validateRedis(p, s);

  checker c;
  c.problems = &p;
  c.clientTLS = !s.client_tls.ca_file.empty();
  c.redis = s.redis.has_value();

  for (size_t i = 0; i < g.consumers.size(); i++) c.consumer(fmt::format("consumers[{}]", i), g.consumers[i]);

  std::set<std::string> providerNames;
  for (size_t i = 0; i < g.identity_providers.size(); i++) {
    const IdentityProvider& ip = g.identity_providers[i];
    std::string label = fmt::format("identity_providers[{}]", i);
    if (ip.name.empty()) p.Add("{}.name is required", label);
    // Empty names are tracked too, so two nameless providers also report a duplicate.
    if (!providerNames.insert(ip.name).second) p.Add("{}: duplicate provider name {}", label, Quote(ip.name));
    // A later provider of the same name is the one the auth settings see.
    c.providers[ip.name] = &ip;
    validateProvider("identity provider " + ip.name, p, ip);
  }

  // Gateway-wide plugins are checked after consumers and providers are recorded in c.
  c.plugins("plugins", g.plugins, true);

  if (g.services.empty()) p.Add("at least one service is required");
  std::set<std::string> serviceNames;
  routePaths paths;
  for (size_t i = 0; i < g.services.size(); i++) {
    const Service& svc = g.services[i];
    std::string label = fmt::format("services[{}]", i);
    if (svc.name.empty()) p.Add("{}.name is required", label);
    if (!serviceNames.insert(svc.name).second) p.Add("{}: duplicate service name {}", label, Quote(svc.name));
    checkService(c, svc, paths);
  }

  // Runs once, after every service's paths are collected, so conflicts between services are found.
  if (auto st = checkPatterns(paths.all); !st) p.Add("routes: {}", st.error());

  // Compares against every routed path; it needs all routes and all plugins to have been seen.
  for (const auto& [path, settings] : c.oidcPaths) {
    if (auto it = paths.owners.find(path); it != paths.owners.end()) {
      p.Add("oidc path {} is also routed by {}", Quote(path), it->second);
    }
  }
  // headerRules fills renames during plugin checks, so this waits until every plugin of every
  // service and route has been checked.
  for (const auto& rt : c.renames) {
    if (c.claimHeaderNames.contains(base::CanonicalHeaderKey(rt.header))) {
      p.Add("{}: rename_headers target {} is a claim header", rt.where, Quote(rt.header));
    }
  }

  if (p.Empty()) return {};
  // One problem per line, in the order they were added.
  return base::Fail(base::Error::New(base::Join(p.List(), "\n")));
}

}  // namespace vorn::config
