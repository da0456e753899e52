// Client address and request guards applied before any upstream work: who the client is
// (ClientIP, behind trusted proxies), the key of per-client limits (LimitKey), allow and
// deny lists (IPFilter), cross-origin answers (CORS) and the request-path check (SafePath).
//
// Threads: built once per compiled configuration, then read-only; any number of requests
// use them at once without locking.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "config/types.h"
#include "http/header.h"
#include "http/request.h"

namespace vorn::security {

// A client address; nullopt is the invalid address, which no prefix contains.
using Addr = std::optional<base::IPAddr>;

// What Resolve found out about a request's client.
struct ClientAddr {
  Addr peer;             // the connection's peer (IPv4-mapped turned into IPv4)
  Addr client;           // the client the request is judged by
  bool trusted = false;  // the peer is one of the trusted proxies
};

class ClientIP {
 public:
  // The peer, and when the peer is a trusted proxy, the client it reports: the configured
  // client-address header first, else the rightmost address of X-Forwarded-For that is not
  // itself a trusted proxy.
  ClientAddr Resolve(const http::Request& r) const;

  const std::vector<base::IPPrefix>& Trusted() const { return trusted_; }
  const std::string& Header() const { return header_; }  // canonical; "" when not set

 private:
  friend base::Result<ClientIP> NewClientIP(const std::vector<std::string>&, std::string_view);
  bool isTrusted(const base::IPAddr& a) const;

  std::vector<base::IPPrefix> trusted_;
  std::string header_;
};

// From server.trusted_proxies (addresses or prefixes) and server.client_ip_header.
base::Result<ClientIP> NewClientIP(const std::vector<std::string>& trusted, std::string_view header);

// The key of per-client rate limits and the lock-out: IPv4 (also IPv4-mapped) addresses and
// the invalid address are their own key; other IPv6 addresses share the key of their /64.
Addr LimitKey(const Addr& a);

class IPFilter {
 public:
  // Deny wins over allow; an empty allow list admits everything not denied; the invalid
  // address is always refused.
  bool Allowed(const Addr& a) const;

 private:
  friend base::Result<IPFilter> NewIPFilter(const std::vector<std::string>&, const std::vector<std::string>&);
  std::vector<base::IPPrefix> allow_;
  std::vector<base::IPPrefix> deny_;
};

base::Result<IPFilter> NewIPFilter(const std::vector<std::string>& allow, const std::vector<std::string>& deny);

class CORS {
 public:
  // Adds the cross-origin headers for `r` to the response headers `h`. Answers 0 to go on
  // with the request, 204 when a preflight is answered, 403 when a preflight is refused; for
  // a non-zero answer the caller writes that status with the headers set so far and no body.
  int Apply(http::Header& h, const http::Request& r) const;

 private:
  friend base::Result<CORS> NewCORS(const config::PluginConfig&);
  bool listed(std::string_view origin) const;

  std::vector<std::string> origins_;  // lower case, one trailing "/" stripped
  bool any_ = false;
  std::string methods_;
  std::string headers_;
  bool credentials_ = false;
  std::string maxAge_;
};

// From the cors plugin's origins, methods, headers, credentials and max_age.
base::Result<CORS> NewCORS(const config::PluginConfig& pc);

// False when the request target could mean another path to the gateway than to an upstream:
// a target not beginning with "/", control bytes, backslashes or dot segments in the decoded
// path, or an encoded slash, backslash or NUL in the path as sent.
bool SafePath(const http::Request& r);

}  // namespace vorn::security
