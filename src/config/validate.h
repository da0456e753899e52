// Defaults and validation of the gateway document. Every check appends to one ordered list
// of problems; the joined list (one problem per line) is the validation error.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "config/types.h"

namespace vorn::config {

// The hop-by-hop headers and the gateway-managed headers, canonical form.
inline constexpr std::array<std::string_view, 9> kHopByHopHeaders = {
    "Te",         "Host",           "Trailer",          "Upgrade",          "Connection",
    "Keep-Alive", "Content-Length", "Proxy-Connection", "Transfer-Encoding"};
inline constexpr std::array<std::string_view, 12> kManagedHeaders = {
    "Authorization",     "Cookie",    "Set-Cookie",   "Forwarded",   "X-Forwarded-For", "X-Forwarded-Host",
    "X-Forwarded-Proto", "X-Real-Ip", "X-Request-Id", "Traceparent", "Tracestate",      "X-Auth-Subject"};

bool IsHopByHop(std::string_view canonicalName);
bool IsManaged(std::string_view canonicalName);
// Not empty; only ASCII letters, digits, '-' and '_'.
bool WellFormedHeaderName(std::string_view name);

// The ordered problem list.
class Problems {
 public:
  template <typename... Args>
  void Add(fmt::format_string<Args...> f, Args&&... args) {
    list_.push_back(fmt::format(f, std::forward<Args>(args)...));
  }
  const std::vector<std::string>& List() const { return list_; }
  bool Empty() const { return list_.empty(); }

 private:
  std::vector<std::string> list_;
};

struct renameTarget {
  std::string where;
  std::string header;
};

// The context of one validation run, shared by the checks.
struct checker {
  Problems* problems = nullptr;
  std::map<std::string, const IdentityProvider*> providers;
  std::map<std::string, std::string> oidcPaths;  // path -> text of the auth settings that claimed it
  std::set<std::string> consumerNames;
  std::set<std::string> consumerGroups;
  std::map<std::string, std::string> apiKeyOwners;  // key -> consumer name
  bool clientTLS = false;
  bool redis = false;                      // server.redis is set (the cluster policy may be chosen)
  std::set<std::string> claimHeaderNames;  // canonical, filled by claimHeaders
  std::vector<renameTarget> renames;       // request-side rename targets, filled by headerRules

  // Consumers, plugin lists, auth settings and providers (plugins.cpp).
  // The consumer checks, with the label "consumers[%d]"; records the consumer's name,
  // groups and API keys.
  void consumer(const std::string& label, const Consumer& c);
  // The checks of one plugin list ("plugins", "service <name>.plugins" or
  // "service <name>.routes[%d].plugins"); `global` for the document's top-level list.
  void plugins(const std::string& label, const std::vector<Plugin>& list, bool global);
  // Checks consumers and consumer_groups of an auth setting; true when either is non-empty.
  bool admits(const std::string& label, const Auth& a);
  void auth(const std::string& label, const Auth& a);
  // Keys from a provider's key set; `forOIDC` skips the audience requirement.
  void providerJWT(const std::string& label, const Auth& a, const IdentityProvider& p, bool forOIDC);
  // `p` is null when the settings name no provider.
  void oidc(const std::string& label, const Auth& a, const IdentityProvider* p);
  void authPath(const std::string& label, const std::string& path, const Auth& a);
  void claimHeaders(const std::string& label, const StringMap& headers);

  // Transformer settings (template.cpp).
  void requestTransformer(const std::string& label, const PluginConfig& c);
  void responseTransformer(const std::string& label, const PluginConfig& c);
  void headerRules(const std::string& label, bool requestSide, const PluginConfig& c);
};

// Fills defaults in place; cannot fail. Zero and empty mean unset; negative values are left
// for validate to judge.
void applyDefaults(Gateway& g);
// Every problem of the document, one per line in check order.
base::Status validate(const Gateway& g);

// The host (brackets removed) and port of server.redis.address.
base::Result<std::pair<std::string, uint16_t>> RedisEndpoint(const Redis& r);
void validateClientTLS(Problems& p, const Server& s);
// The identity provider checks, with the label "identity provider <name>" (plugins.cpp).
void validateProvider(const std::string& label, Problems& p, const IdentityProvider& ip);
// A certificate public-key pin: 64 hex digits (colons allowed) or base64 of 32 bytes in
// either alphabet, padded or not (plugins.cpp).
std::optional<std::string> DecodeSPKIPin(std::string_view text);

// Templates: literal text with {name} references to path wildcards (template.cpp).
struct TemplatePart {
  std::string Literal;
  std::string Param;
  bool operator==(const TemplatePart&) const = default;
};
std::vector<TemplatePart> ParseTemplate(std::string_view text);
// The wildcard names a route path declares, as ParseTemplate reads them.
std::vector<std::string> PatternParams(std::string_view pattern);
// Every reference of every template of the settings must name a wildcard of every path.
void checkTemplates(const std::string& label, const std::vector<std::string>& paths, Problems& p,
                    const PluginConfig& cfg);
// Reports two renames of one map with the same target; `test` filters the entries.
void renameTargets(const std::string& label, std::string_view kind, const StringMap& renames,
                   bool (*test)(std::string_view newName), Problems& p);
// Non-empty and without CR, LF or NUL.
bool validQueryName(std::string_view name);

// All route paths of a document, registered together in a fresh router; the first refusal
// as "path %q: <one-line description>" (patterns.cpp).
base::Status checkPatterns(const std::vector<std::string>& paths);

// A URL split into its parts: scheme ':' ['//' [userinfo '@'] host [':' port]] path
// ['?' query] ['#' fragment]. Only the syntax is checked; the meaning is the caller's.
struct URLParts {
  std::string scheme;  // as written
  bool hasAuthority = false;
  bool hasUserinfo = false;
  std::string userinfo;
  std::string host;  // as written, brackets kept for IPv6 literals
  std::string port;  // digits, possibly empty
  std::string path;  // percent-decoded
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;
};
// Refuses what cannot be a URL (empty text, control characters, no scheme, a bad host,
// port or percent-escape) with a message naming the input and the fault:
// parse "http://a b": invalid character " " in host name.
base::Result<URLParts> parseURL(std::string_view text);

}  // namespace vorn::config
