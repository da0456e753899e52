// Consumer, plugin list, auth setting and identity provider checks. They run inside one
// validate pass and report through the checker's problem list, in document order; consumers
// and providers are recorded first so that the auth settings can refer to them.
#include <algorithm>
#include <array>
#include <chrono>

#include "base/netip.h"
#include "base/strings.h"
#include "config/validate.h"

namespace vorn::config {

namespace {

using namespace std::chrono_literals;
using base::Quote;

// The algorithms that keys taken from a provider's key set may use, in their listed order.
constexpr std::array<std::string_view, 10> kKeySetAlgorithms = {"RS256", "RS384", "RS512", "PS256", "PS384",
                                                                "PS512", "ES256", "ES384", "ES512", "EdDSA"};
// Shared-secret algorithms for jwt without a provider. An empty algorithm counts as HS256 and so
// lands in this set; a member here needs secrets and refuses public_key_file.
constexpr std::array<std::string_view, 3> kHMACAlgorithms = {"HS256", "HS384", "HS512"};

// Linear search with exact, case-sensitive comparison, so "hs256" matches neither set and is
// reported as an unsupported algorithm.
template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Consumer and group names: 1 to 64 of ASCII letters, digits, '.', '_' and '-'.
bool validName(std::string_view s) {
  // Length is counted in bytes, and any byte outside ASCII fails the character test below. A
  // 65-byte name is refused before any scanning.
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// Inclusive byte bounds: a 23-byte key fails, and keys of 24 or 512 bytes pass. Consumer keys and
// route keys share this rule.
bool validAPIKeyLength(const std::string& key) { return key.size() >= 24 && key.size() <= 512; }

// True for bytes 0 to 31 and DEL (127). Bytes of 128 and above, such as UTF-8 sequences, do not
// count as control characters here.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 32 || c == 127; });
}

// A scope travels inside space-separated lists and quoted header parameters.
bool validScope(std::string_view s) { return !s.empty() && s.find_first_of(" \"\\") == std::string_view::npos; }

// Adds one problem per offending scope, so two bad scopes give two entries. An empty list adds
// nothing; callers check required presence themselves.
void checkScopes(Problems& p, const std::string& label, const std::vector<std::string>& scopes) {
  for (const auto& s : scopes) {
    if (!validScope(s)) p.Add("{}: invalid scope {}", label, Quote(s));
  }
}

// One problem per short secret, each with the same message. Length is in bytes, so 32 bytes means
// 256 bits. An empty list adds nothing, which is why callers report missing secrets separately.
void checkSecretLengths(Problems& p, const std::string& label, const std::vector<std::string>& secrets,
                        std::string_view message) {
  for (const auto& s : secrets) {
    if (s.size() < 32) p.Add("{}: {}", label, message);
  }
}

// Schemes compare without regard to case, as URLs define them.
bool schemeIs(const URLParts& u, std::string_view scheme) { return base::EqualFoldASCII(u.scheme, scheme); }

// A local redirect: a path of this site, never one that a browser reads as another host
// ("//evil.example", its escaped form, or "/\evil.example", which browsers treat alike).
bool localPath(std::string_view text) {
  if (!text.starts_with('/')) return false;
  // The path has no scheme of its own; a placeholder lets the URL parser check the rest.
  auto u = parseURL(fmt::format("local:{}", text));
  // Checks both the parser's view (no authority) and the raw path prefixes. "//evil.example" is
  // therefore refused whether the parser takes it as an authority or leaves it in the path.
  // "/done" passes.
  return u && !u->hasAuthority && u->path.starts_with('/') && !u->path.starts_with("//") && !u->path.starts_with("/\\");
}

// Only ASCII letters, digits, '-' and '_'. Any other byte, including '.', '=' or a space, fails.
bool cookieNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// At most 64 bytes. An empty name passes this test, but the caller only calls it for a non-empty
// cookie_name.
bool validCookieName(std::string_view s) { return s.size() <= 64 && std::all_of(s.begin(), s.end(), cookieNameChar); }

// The domain goes into Set-Cookie as it is: no attribute separators, no control characters
// (which would break the header), and a real domain rather than a single label.
bool validCookieDomain(std::string_view s) {
  // ':' is refused along with the separators, so a port such as "example.com:8443" fails.
  if (s.find_first_of(" ;,/:") != std::string_view::npos || hasControl(s)) return false;
  // A text made only of dots (or empty after the check above) has no non-dot byte and is refused.
  size_t b = s.find_first_not_of('.');
  if (b == std::string_view::npos) return false;
  // Leading and trailing dots are ignored, and the rest must still hold a dot. ".example.com"
  // becomes "example.com" and passes. "localhost." becomes "localhost" and fails.
  size_t e = s.find_last_not_of('.');
  return s.substr(b, e - b + 1).find('.') != std::string_view::npos;
}

// Must be absolute, must not end in '/' (so "/" itself fails), must not be the health path, and
// must hold no space, tab, '?' or '#'. "/oauth2/logout" passes; "/logout?next=1" fails.
bool validLogoutPath(std::string_view s) {
  return s.starts_with('/') && !s.ends_with('/') && s != "/_health" &&
         s.find_first_of(" \t?#") == std::string_view::npos;
}

// Canonical text of auth settings: every key with its value, each value quoted or counted so
// that no two different settings share a text.
std::string authText(const Auth& a) {
  // Used by authPath to tell whether two oidc settings sharing a callback or logout path are
  // identical.
  std::string out;
  // Values are quoted, so an empty value and one made of spaces give different text.
  auto str = [&](std::string_view key, std::string_view v) { out += fmt::format("{}={};", key, Quote(v)); };
  // Each element is quoted and followed by a space, and the list is closed with ']'. So ["a b"]
  // and ["a", "b"] yield different text.
  auto list = [&](std::string_view key, const std::vector<std::string>& v) {
    out += fmt::format("{}=[", key);
    for (const auto& s : v) out += Quote(s) + " ";
    out += "];";
  };
  // fmt writes a bool as true or false.
  auto boolean = [&](std::string_view key, bool v) { out += fmt::format("{}={};", key, v); };
  // A duration is written as its tick count. Equal durations of the same Duration type therefore
  // give equal text.
  auto dur = [&](std::string_view key, Duration d) { out += fmt::format("{}={};", key, d.count()); };
  str("type", a.type);
  str("provider", a.provider);
  str("algorithm", a.algorithm);
  list("algorithms", a.algorithms);
  list("secrets", a.secrets);
  str("public_key_file", a.public_key_file);
  str("issuer", a.issuer);
  str("audience", a.audience);
  // Three states are kept apart: absent, true and false. An unset require_exp does not read the
  // same as false.
  str("require_exp", a.require_exp ? (*a.require_exp ? "true" : "false") : "absent");
  dur("leeway", a.leeway);
  list("keys", a.keys);
  str("header", a.header);
  list("consumers", a.consumers);
  list("consumer_groups", a.consumer_groups);
  boolean("forward", a.forward);
  list("required_scopes", a.required_scopes);
  // Each claim and header is quoted and the pair is joined by ':'. A ':' inside a quoted name
  // cannot be confused with the separator.
  out += "claim_headers={";
  for (const auto& [k, v] : a.claim_headers) out += Quote(k) + ":" + Quote(v) + " ";
  out += "};";
  dur("cache_ttl", a.cache_ttl);
  str("redirect_url", a.redirect_url);
  str("logout_path", a.logout_path);
  str("post_logout_redirect_url", a.post_logout_redirect_url);
  list("scopes", a.scopes);
  list("session_secrets", a.session_secrets);
  dur("session_lifetime", a.session_lifetime);
  str("cookie_name", a.cookie_name);
  str("cookie_domain", a.cookie_domain);
  boolean("forward_access_token", a.forward_access_token);
  boolean("allow_bearer", a.allow_bearer);
  return out;
}

// Where each plugin may stand: the message for a global plugin that belongs on a service or
// route, and the other way round for cors.
void checkPlacement(Problems& p, const std::string& label, std::string_view name, bool global) {
  // cors is the one plugin required at the global level. auth and the transformers, the other
  // plugins that call this, are refused there. ip-filter and rate-limiting never call it, so they
  // may stand at any level.
  if (name == "cors") {
    if (!global) p.Add("{}: cors must be configured globally", label);
  } else if (global) {
    p.Add("{}: {} must be configured on a service or route", label, name);
  }
}

void checkCORS(Problems& p, const std::string& label, const PluginConfig& c) {
  // Adds one problem per "*" origin when credentials are on, so two "*" entries give two problems.
  for (const auto& o : c.origins) {
    if (o == "*" && c.credentials) p.Add("{}: cors origin \"*\" cannot be combined with credentials", label);
  }
  // Checked after the loop, so an empty list reports only this problem.
  if (c.origins.empty()) p.Add("{}: cors needs at least one origin", label);
}

void checkIPFilter(Problems& p, const std::string& label, const PluginConfig& c) {
  // Either list alone is enough. Entries are then parsed from allow first, then deny, and each
  // parse error becomes its own problem.
  if (c.allow.empty() && c.deny.empty()) p.Add("{}: ip-filter needs allow or deny", label);
  for (const auto* list : {&c.allow, &c.deny}) {
    for (const auto& entry : *list) {
      if (auto r = base::ParsePrefix(entry); !r) p.Add("{}: ip-filter: {}", label, r.error());
    }
  }
}

void checkRateLimit(Problems& p, const std::string& label, const PluginConfig& c, bool redis) {
  // At least one window must be 1 or more. With second -1, minute 0 and hour 0, both this message
  // and the next are added.
  if (c.second < 1 && c.minute < 1 && c.hour < 1) p.Add("{}: rate-limiting needs second, minute or hour", label);
  // burst is only checked for negativity, so a burst of 0 passes.
  if (c.second < 0 || c.minute < 0 || c.hour < 0 || c.burst < 0) {
    p.Add("{}: rate-limiting values must be positive", label);
  }
  // An empty limit_by or policy passes. Only a non-empty value is checked against the listed
  // words, with exact case.
  if (!c.limit_by.empty() && c.limit_by != "ip" && c.limit_by != "global") {
    p.Add("{}: rate-limiting limit_by must be ip or global", label);
  }
  if (!c.policy.empty() && c.policy != "local" && c.policy != "cluster") {
    p.Add("{}: rate-limiting policy must be local or cluster", label);
  }
  // redis is the checker's flag for server.redis. The cluster policy is refused without it.
  if (c.policy == "cluster" && !redis) p.Add("{}: rate-limiting policy cluster needs server.redis", label);
}

// An identity provider URL: absolute (a host, no user information, no fragment) and https,
// or http where the provider allows it.
void checkProviderURL(Problems& p, const std::string& label, std::string_view key, const std::string& value,
                      bool allowHTTP) {
  // An empty URL is not checked here. Whether one is required is decided elsewhere, for example by
  // the issuer/jwks_url/introspection_url rule or by oidc's endpoint check.
  if (value.empty()) return;
  auto u = parseURL(value);
  // Parse failure, missing host, user information or a fragment all give the "absolute" message.
  // The scheme is checked only after that, so each URL adds at most one problem.
  if (!u || u->host.empty() || u->hasUserinfo || u->hasFragment) {
    p.Add("{}: {} {} must be an absolute URL", label, key, Quote(value));
  } else if (!schemeIs(*u, "https") && !(allowHTTP && schemeIs(*u, "http"))) {
    p.Add("{}: {} must use https (set allow_http for an in-cluster provider)", label, key);
  }
}

}  // namespace

// Colons are stripped first, so "AB:CD:..." written as 32 colon-separated pairs (95 characters)
// becomes 64 hex digits.
std::optional<std::string> DecodeSPKIPin(std::string_view text) {
  std::string hex;
  std::copy_if(text.begin(), text.end(), std::back_inserter(hex), [](char c) { return c != ':'; });
  // 64 characters that are not valid hex fall through to the base64 attempts.
  if (hex.size() == 64) {
    if (auto b = base::HexDecode(hex)) return b;
  }
  // Tries, in order, standard padded, standard unpadded, URL padded and URL unpadded alphabets on
  // the original text. The first decoding of exactly 32 bytes wins.
  for (bool url : {false, true}) {
    for (bool pad : {true, false}) {
      auto b = base::Base64Decode(text, url, pad);
      if (b && b->size() == 32) return b;
    }
  }
  // The caller turns an empty optional into a spki_sha256 problem.
  return std::nullopt;
}

// Records names, groups and key owners in the checker's shared sets. admits and auth read these
// sets later, so every consumer must be checked before any auth setting.
void checker::consumer(const std::string& indexLabel, const Consumer& c) {
  Problems& p = *problems;
  if (!validName(c.name)) p.Add("{}: name must be 1-64 letters, digits, '.', '_' or '-'", indexLabel);
  // The name is recorded even when invalid. Only the second and later uses of a name report a
  // duplicate.
  if (!consumerNames.insert(c.name).second) p.Add("{}: duplicate consumer name {}", indexLabel, Quote(c.name));
  // Built from the raw name, so an invalid or empty name still labels its later problems.
  const std::string label = "consumer " + c.name;

  for (const auto& g : c.groups) {
    if (!validName(g)) p.Add("{}: invalid group {}", label, Quote(g));
    // Invalid groups are still recorded, so an auth setting naming them does not also report "no
    // consumer is in group".
    consumerGroups.insert(g);
  }
  if (c.api_keys.empty() && c.certificates.empty()) p.Add("{}: needs api_keys or certificates", label);
  for (const auto& key : c.api_keys) {
    if (!validAPIKeyLength(key)) p.Add("{}: api keys must be 24 to 512 characters", label);
    // The lookup runs before the owner is overwritten, so each later user names the previous one.
    // With consumers a, b and c sharing a key, b reports a and c reports b. A key repeated within
    // one consumer names that consumer itself.
    if (auto it = apiKeyOwners.find(key); it != apiKeyOwners.end()) {
      p.Add("{}: an api key is also used by consumer {}", label, it->second);
    }
    apiKeyOwners[key] = c.name;
  }
  // Reported once per consumer, however many certificate matches it lists.
  if (!c.certificates.empty() && !clientTLS) p.Add("{}: certificates need server.client_tls", label);
  for (const auto& m : c.certificates) {
    if (m.common_name.empty() && m.dns_name.empty() && m.uri.empty() && m.email.empty() && m.spki_sha256.empty()) {
      p.Add("{}: a certificate match needs at least one field", label);
    }
    // Uses DecodeSPKIPin, so any hex or base64 form it accepts passes.
    if (!m.spki_sha256.empty() && !DecodeSPKIPin(m.spki_sha256)) {
      p.Add("{}: spki_sha256 must be the hex or base64 SHA-256 of the public key", label);
    }
  }
  for (const auto& [key, value] : c.metadata) {
    // Keys must be 1 to 128 bytes, and the names "sub" and "consumer" are refused.
    if (key.empty() || key.size() > 128 || key == "sub" || key == "consumer") {
      p.Add("{}: invalid metadata key {}", label, Quote(key));
    }
    // One message covers both a value over 1024 bytes and a control character.
    if (value.size() > 1024 || hasControl(value)) {
      p.Add("{}: metadata {} must be at most 1024 printable characters", label, Quote(key));
    }
  }
}

// seen is local to one list. The same plugin at global level and on a route is not a duplicate,
// but one listed twice in a list is checked twice and reported once as duplicate.
void checker::plugins(const std::string& label, const std::vector<Plugin>& list, bool global) {
  Problems& p = *problems;
  std::set<std::string_view> seen;
  for (const auto& pl : list) {
    if (!seen.insert(pl.name).second) p.Add("{}: plugin {} listed twice", label, Quote(pl.name));
    const PluginConfig& c = pl.config;
    // A placement problem does not stop the auth check, so a misplaced auth plugin still has its
    // settings checked.
    if (pl.name == "auth") {
      checkPlacement(p, label, pl.name, global);
      // Settings left out entirely are checked as empty ones: the type is then missing.
      auth(label, c.auth ? *c.auth : Auth{});
    } else if (pl.name == "cors") {
      checkPlacement(p, label, pl.name, global);
      checkCORS(p, label, c);
    } else if (pl.name == "ip-filter") {
      // ip-filter and rate-limiting skip checkPlacement and are accepted at any level.
      checkIPFilter(p, label, c);
    } else if (pl.name == "rate-limiting") {
      checkRateLimit(p, label, c, redis);
    } else if (pl.name == "request-transformer") {
      checkPlacement(p, label, pl.name, global);
      requestTransformer(label, c);
    } else if (pl.name == "response-transformer") {
      checkPlacement(p, label, pl.name, global);
      responseTransformer(label, c);
    } else {
      // Names compare exactly, so "CORS" or "Auth" is reported as unknown.
      p.Add("{}: unknown plugin {}", label, Quote(pl.name));
    }
  }
}

// Reports unknown consumers and groups. Returns whether any consumer or group is named at all,
// whether or not those names were valid.
bool checker::admits(const std::string& label, const Auth& a) {
  Problems& p = *problems;
  for (const auto& name : a.consumers) {
    // "*" alone passes when at least one consumer exists. Listed twice, it reports once per entry,
    // since the list then has more than one member.
    if (name == "*") {
      if (a.consumers.size() > 1 || !a.consumer_groups.empty()) {
        p.Add("{}: consumers \"*\" admits everyone; list nothing else", label);
      }
      if (consumerNames.empty()) p.Add("{}: consumers \"*\" but no consumers are defined", label);
    } else if (!consumerNames.contains(name)) {
      p.Add("{}: unknown consumer {}", label, Quote(name));
    }
  }
  for (const auto& g : a.consumer_groups) {
    // A group counts as known only if some consumer listed it, including invalid groups recorded
    // by consumer.
    if (!consumerGroups.contains(g)) p.Add("{}: no consumer is in group {}", label, Quote(g));
  }
  // Only apikey uses the result; mtls ignores it.
  return !a.consumers.empty() || !a.consumer_groups.empty();
}

// Claim headers are checked first, so they are recorded even when an unknown provider ends the
// check early.
void checker::auth(const std::string& label, const Auth& a) {
  Problems& p = *problems;
  claimHeaders(label, a.claim_headers);
  const bool consumerType = a.type == "apikey" || a.type == "mtls";
  // Scopes and consumers each belong to one family of types. Both mismatches are reported before
  // the type itself is examined, even for an unknown type.
  if (!a.required_scopes.empty() && consumerType) {
    p.Add("{}: required_scopes needs a token-based auth type", label);
  }
  if ((!a.consumers.empty() || !a.consumer_groups.empty()) && !consumerType) {
    p.Add("{}: consumers and consumer_groups apply to apikey and mtls auth", label);
  }
  checkScopes(p, label, a.required_scopes);

  const IdentityProvider* prov = nullptr;
  // An unknown provider returns at once, skipping every type-specific check. A setting with a bad
  // type and a bad provider reports only the provider.
  if (!a.provider.empty()) {
    auto it = providers.find(a.provider);
    if (it == providers.end()) {
      p.Add("{}: unknown identity provider {}", label, Quote(a.provider));
      return;
    }
    prov = it->second;
  }

  // jwt with a provider takes its keys from JWKS and is checked by providerJWT alone; the
  // local-key checks below are skipped.
  if (a.type == "jwt") {
    if (prov != nullptr) {
      providerJWT(label, a, *prov, false);
      return;
    }
    if (!a.algorithms.empty()) p.Add("{}: algorithms is for provider (JWKS) keys; use algorithm", label);
    // An empty algorithm means HS256, so an empty setting with no secrets reports "jwt HS256 needs
    // secrets".
    const std::string alg = a.algorithm.empty() ? "HS256" : a.algorithm;
    if (oneOf(kHMACAlgorithms, alg)) {
      if (a.secrets.empty()) p.Add("{}: jwt {} needs secrets", label, alg);
      checkSecretLengths(p, label, a.secrets, "jwt secrets must be at least 32 bytes");
      if (!a.public_key_file.empty()) p.Add("{}: public_key_file is only for asymmetric algorithms", label);
    } else if (oneOf(kKeySetAlgorithms, alg)) {
      if (a.public_key_file.empty()) p.Add("{}: jwt {} needs public_key_file", label, alg);
      if (!a.secrets.empty()) p.Add("{}: secrets are only for HS algorithms", label);
    } else {
      p.Add("{}: unsupported jwt algorithm {}", label, Quote(alg));
    }
  } else if (a.type == "mtls") {
    // mtls needs no consumers here: admits only reports unknown names, and its result is ignored.
    if (!clientTLS) p.Add("{}: mtls auth needs server.client_tls", label);
    admits(label, a);
    if (!a.keys.empty() || !a.header.empty() || a.forward) {
      p.Add("{}: keys, header and forward do not apply to mtls", label);
    }
  } else if (a.type == "oidc") {
    oidc(label, a, prov);
  } else if (a.type == "apikey") {
    // admits is the left operand and always runs, so unknown names are reported even when keys are
    // present.
    if (!admits(label, a) && a.keys.empty()) p.Add("{}: apikey needs keys, consumers or consumer_groups", label);
    for (const auto& key : a.keys) {
      if (!validAPIKeyLength(key)) p.Add("{}: api keys must be 24 to 512 characters", label);
      // Route keys are compared with consumer keys but never recorded. Two routes sharing a key
      // are not reported.
      if (auto it = apiKeyOwners.find(key); it != apiKeyOwners.end()) {
        p.Add("{}: a route key is also consumer {}'s key", label, it->second);
      }
    }
    if (!a.header.empty() && !WellFormedHeaderName(a.header)) {
      p.Add("{}: invalid apikey header {}", label, Quote(a.header));
    }
  } else if (a.type == "introspection") {
    // Introspection needs a provider and returns early without one, skipping the cache_ttl check.
    if (prov == nullptr) {
      p.Add("{}: introspection needs a provider", label);
      return;
    }
    if (prov->client_id.empty() || prov->client_secret.empty()) {
      p.Add("{}: introspection needs client_id and client_secret on provider {}", label, prov->name);
    }
    if (prov->introspection_url.empty() && !prov->DiscoveryOn()) {
      p.Add("{}: provider {} has no introspection_url or issuer discovery", label, prov->name);
    }
    // Inclusive limit: exactly 10m passes.
    if (a.cache_ttl > 10min) p.Add("{}: cache_ttl must be at most 10m", label);
  } else {
    p.Add("{}: auth type must be jwt, apikey, mtls, introspection or oidc", label);
  }
}

// With forOIDC set, the algorithm, secrets and public_key_file checks and the audience check are
// skipped; oidc checks audience itself, only under allow_bearer.
void checker::providerJWT(const std::string& label, const Auth& a, const IdentityProvider& prov, bool forOIDC) {
  Problems& p = *problems;
  // OIDC reads only the algorithms list of its settings here.
  if (!forOIDC && (!a.algorithm.empty() || !a.secrets.empty() || !a.public_key_file.empty())) {
    p.Add("{}: provider-backed jwt takes keys from JWKS; remove algorithm, secrets and public_key_file", label);
  }
  // Each listed algorithm must be asymmetric, so HS256 is refused here. An empty list passes.
  for (const auto& alg : a.algorithms) {
    if (!oneOf(kKeySetAlgorithms, alg)) p.Add("{}: algorithm {} is not allowed with JWKS", label, Quote(alg));
  }
  // A key source is needed: jwks_url, or discovery switched on.
  if (prov.jwks_url.empty() && !prov.DiscoveryOn()) {
    p.Add("{}: provider {} has no jwks_url or issuer discovery", label, prov.name);
  }
  if (!forOIDC && a.audience.empty()) p.Add("{}: provider-backed jwt needs audience", label);
}

void checker::oidc(const std::string& label, const Auth& a, const IdentityProvider* prov) {
  Problems& p = *problems;
  if (prov == nullptr) {
    p.Add("{}: oidc needs a provider", label);
    return;
  }
  if (prov->client_id.empty() || prov->client_secret.empty()) {
    p.Add("{}: oidc needs client_id and client_secret on provider {}", label, prov->name);
  }
  // Without discovery, all four endpoints are needed. Three of them set still fails.
  bool endpoints =
      !prov->issuer.empty() && !prov->authorization_url.empty() && !prov->token_url.empty() && !prov->jwks_url.empty();
  if (!prov->DiscoveryOn() && !endpoints) {
    p.Add("{}: provider {} needs issuer discovery, or issuer plus authorization_url, token_url and jwks_url", label,
          prov->name);
  }
  providerJWT(label, a, *prov, true);
  if (a.allow_bearer && a.audience.empty()) p.Add("{}: allow_bearer needs audience", label);
  if (!a.allow_bearer && !a.required_scopes.empty()) {
    p.Add("{}: required_scopes applies to bearer tokens; set allow_bearer", label);
  }

  // The checks run in order, and only the first failing one is reported.
  if (a.redirect_url.empty()) {
    p.Add("{}: oidc needs redirect_url (the absolute https URL of the callback)", label);
  } else if (auto u = parseURL(a.redirect_url);
             !u || !schemeIs(*u, "https") || u->host.empty() || u->hasUserinfo || u->hasQuery || u->hasFragment) {
    p.Add("{}: redirect_url must be an absolute https URL without query or fragment", label);
  } else if (u->path.empty() || u->path == "/" || u->path == "/_health" || u->path.ends_with('/')) {
    p.Add("{}: redirect_url needs a dedicated callback path such as /oauth2/callback", label);
  } else {
    // Records the callback path so that another oidc config using it with different settings is
    // reported.
    authPath(label, u->path, a);
  }

  if (!a.logout_path.empty()) {
    if (!validLogoutPath(a.logout_path)) {
      p.Add("{}: logout_path must be an exact path such as /oauth2/logout", label);
    } else {
      // Logout paths share the same map as callbacks. A logout_path equal to another config's
      // callback path is reported when the settings differ.
      authPath(label, a.logout_path, a);
    }
  }
  if (!a.post_logout_redirect_url.empty()) {
    const std::string& target = a.post_logout_redirect_url;
    auto u = parseURL(target);
    bool https = u && schemeIs(*u, "https");
    // An http URL is neither https nor a local path, so it is refused.
    if (!https && !localPath(target)) {
      p.Add("{}: post_logout_redirect_url must be an https URL or a local path", label);
    }
  }

  if (a.session_secrets.empty()) p.Add("{}: oidc needs session_secrets", label);
  checkSecretLengths(p, label, a.session_secrets, "session_secrets must be at least 32 bytes");
  // Inclusive limit: exactly 720h (30 days) passes.
  if (a.session_lifetime > 720h) p.Add("{}: session_lifetime must be at most 720h", label);
  if (!a.cookie_name.empty() && !validCookieName(a.cookie_name)) {
    p.Add("{}: cookie_name may only contain letters, digits, - and _", label);
  }
  if (!a.cookie_domain.empty() && !validCookieDomain(a.cookie_domain)) {
    p.Add("{}: invalid cookie_domain {}", label, Quote(a.cookie_domain));
  }
  checkScopes(p, label, a.scopes);
  // forward is refused, while forward_access_token is not checked here.
  if (a.forward) p.Add("{}: forward does not apply to oidc; use forward_access_token", label);
}

// The newest text replaces the stored one. With configs A, B, A on one path, B reports against A,
// and the third reports against B. One config using the same path for callback and logout has
// equal text and reports nothing.
void checker::authPath(const std::string& label, const std::string& path, const Auth& a) {
  std::string text = authText(a);
  if (auto it = oidcPaths.find(path); it != oidcPaths.end() && it->second != text) {
    problems->Add("{}: oidc path {} is already used by a different oidc config", label, Quote(path));
  }
  oidcPaths[path] = std::move(text);
}

void checker::claimHeaders(const std::string& label, const StringMap& headers) {
  Problems& p = *problems;
  for (const auto& [claim, header] : headers) {
    // Claim names must be 1 to 128 bytes. The header test below runs regardless.
    if (claim.empty() || claim.size() > 128) p.Add("{}: invalid claim name {}", label, Quote(claim));
    std::string canon = base::CanonicalHeaderKey(header);
    // Hop-by-hop and managed headers are looked up by the canonical form, so differently cased
    // spellings of the same header are all caught.
    if (!WellFormedHeaderName(header) || IsHopByHop(canon) || IsManaged(canon)) {
      p.Add("{}: claim header {} is not allowed", label, Quote(header));
    }
    // Recorded even when refused, so that a transformer renaming onto it is still reported.
    claimHeaderNames.insert(std::move(canon));
  }
}

// A free function that reads no checker state. Each provider is checked on its own, and the six
// URLs share one rule through checkProviderURL.
void validateProvider(const std::string& label, Problems& p, const IdentityProvider& ip) {
  const std::pair<std::string_view, const std::string*> urls[] = {
      {"issuer", &ip.issuer},
      {"jwks_url", &ip.jwks_url},
      {"authorization_url", &ip.authorization_url},
      {"token_url", &ip.token_url},
      {"introspection_url", &ip.introspection_url},
      {"end_session_url", &ip.end_session_url},
  };
  for (const auto& [key, value] : urls) checkProviderURL(p, label, key, *value, ip.allow_http);
  // Discovery appends its well-known path to the issuer; a query would end up in the middle.
  if (!ip.issuer.empty()) {
    // An issuer that fails to parse was already reported above. Only a query is checked here.
    if (auto u = parseURL(ip.issuer); u && u->hasQuery) p.Add("{}: issuer must not have a query", label);
  }
  // An absent discovery setting counts as off here.
  if (ip.discovery.value_or(false) && ip.issuer.empty()) p.Add("{}: discovery needs issuer", label);
  // At least one of these three must be set, whatever else the provider has.
  if (ip.issuer.empty() && ip.jwks_url.empty() && ip.introspection_url.empty()) {
    p.Add("{}: set issuer, jwks_url or introspection_url", label);
  }
  // Exactly one of the two set is refused; both or neither pass.
  if (ip.client_id.empty() != ip.client_secret.empty()) p.Add("{}: client_id and client_secret go together", label);
  // client_id must not contain ':', CR or LF.
  if (ip.client_id.find_first_of(":\r\n") != std::string::npos) p.Add("{}: invalid client_id", label);
  // Both limits are inclusive: a timeout of exactly 1m and a refresh_interval of exactly 1m pass.
  if (ip.timeout > 1min) p.Add("{}: timeout must be at most 1m", label);
  if (ip.refresh_interval < 1min) p.Add("{}: refresh_interval must be at least 1m", label);
}

}  // namespace vorn::config
