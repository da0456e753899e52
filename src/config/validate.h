// Defaults and validation of the gateway document. Every check appends to one ordered list
// of problems; the joined list (one problem per line) is the validation error.
#pragma once

#include <array>
#include <map>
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
    "Te", "Host", "Trailer", "Upgrade", "Connection", "Keep-Alive", "Content-Length", "Proxy-Connection",
    "Transfer-Encoding"};
inline constexpr std::array<std::string_view, 12> kManagedHeaders = {
    "Authorization", "Cookie", "Set-Cookie", "Forwarded", "X-Forwarded-For", "X-Forwarded-Host",
    "X-Forwarded-Proto", "X-Real-Ip", "X-Request-Id", "Traceparent", "Tracestate", "X-Auth-Subject"};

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
  std::set<std::string> claimHeaders;  // canonical
  std::vector<renameTarget> renameTargets;
};

void applyDefaults(Gateway& g);
base::Status validate(const Gateway& g);
void validateClientTLS(Problems& p, const Server& s);

}  // namespace vorn::config
