// Client address and request guards. Everything here runs per request, so addresses are
// parsed on the stack (no error texts are made for the forwarding headers' junk) and lists
// are scanned linearly: they are short.
#include "security/filters.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/strings.h"

namespace vorn::security {

namespace {

// An IPv4 dotted quad or IPv6 text with an optional non-empty "%zone" (as base::ParseAddr
// reads them), or nullopt.
Addr parseAddr(std::string_view s) {
  char buf[INET6_ADDRSTRLEN + 1];
  base::IPAddr a;
  if (s.find(':') == std::string_view::npos) {
    if (s.empty() || s.size() >= sizeof buf) return std::nullopt;
    std::memcpy(buf, s.data(), s.size());
    buf[s.size()] = '\0';
    if (inet_pton(AF_INET, buf, a.bytes.data()) != 1) return std::nullopt;
    a.is4 = true;
    return a;
  }
  std::string_view body = s;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == s.size()) return std::nullopt;
    body = s.substr(0, pct);
    a.zone.assign(s.substr(pct + 1));
  }
  if (body.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, body.data(), body.size());
  buf[body.size()] = '\0';
  if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
  return a;
}

// "ip:port" or "[ipv6]:port" with a decimal port up to 65535; the address unmapped.
Addr parsePeer(std::string_view s) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  bool bracketed = host.front() == '[';
  if (bracketed) {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  }
  Addr a = parseAddr(host);
  // Brackets belong to IPv6 and IPv6 needs them.
  if (!a || a->is4 == bracketed) return std::nullopt;
  return a->Unmap();
}

// A zoned address is in no prefix; otherwise a prefix holds only its own family.
bool inAny(const std::vector<base::IPPrefix>& prefixes, const base::IPAddr& a) {
  if (!a.zone.empty()) return false;
  for (const auto& p : prefixes)
    if (p.Contains(a)) return true;
  return false;
}

base::Result<std::vector<base::IPPrefix>> parsePrefixes(const std::vector<std::string>& texts, std::string_view what) {
  std::vector<base::IPPrefix> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto p = base::ParsePrefix(t);
    if (!p) return base::Fail(base::Wrapf(p.error(), what));
    out.push_back(*p);
  }
  return out;
}

void setField(http::Header& h, std::string_view name, std::string_view value) {
  h.Del(name);
  h.AddCanonical(std::string(name), std::string(value));
}

}  // namespace

// ---- ClientIP

base::Result<ClientIP> NewClientIP(const std::vector<std::string>& trusted, std::string_view header) {
  auto prefixes = parsePrefixes(trusted, "trusted_proxies");
  if (!prefixes) return base::Fail(prefixes.error());
  ClientIP c;
  c.trusted_ = std::move(*prefixes);
  if (!header.empty()) c.header_ = base::CanonicalHeaderKey(header);
  return c;
}

bool ClientIP::isTrusted(const base::IPAddr& a) const { return inAny(trusted_, a); }

ClientAddr ClientIP::Resolve(const http::Request& r) const {
  ClientAddr out;
  out.peer = parsePeer(r.RemoteAddr);
  if (!out.peer) return out;
  out.client = out.peer;
  if (trusted_.empty() || !isTrusted(*out.peer)) return out;
  out.trusted = true;

  if (!header_.empty()) {
    if (Addr a = parseAddr(base::TrimSpace(r.Headers.Get(header_)))) {
      out.client = a->Unmap();
      return out;
    }
  }

  // X-Forwarded-For from the right: the nearest hops are trusted proxies appending what
  // they saw; the first address that is not one of them is the client. Anything that does
  // not parse ends the walk, since what lies left of it cannot be vouched for.
  const auto& fields = r.Headers.Fields();
  for (auto f = fields.rbegin(); f != fields.rend(); ++f) {
    if (!base::EqualFoldASCII(f->name, "X-Forwarded-For")) continue;
    std::string_view line = f->value;
    for (;;) {
      auto comma = line.rfind(',');
      std::string_view elem = comma == std::string_view::npos ? line : line.substr(comma + 1);
      Addr a = parseAddr(base::TrimSpace(elem));
      if (!a) return out;
      *a = a->Unmap();
      if (!isTrusted(*a)) {
        out.client = std::move(a);
        return out;
      }
      out.client = std::move(a);
      if (comma == std::string_view::npos) break;
      line = line.substr(0, comma);
    }
  }
  return out;
}

// ---- LimitKey

Addr LimitKey(const Addr& a) {
  if (!a || a->is4 || a->Is4In6()) return a;
  base::IPAddr k;
  std::memcpy(k.bytes.data(), a->bytes.data(), 8);
  return k;
}

// ---- IPFilter

base::Result<IPFilter> NewIPFilter(const std::vector<std::string>& allow, const std::vector<std::string>& deny) {
  auto a = parsePrefixes(allow, "allow");
  if (!a) return base::Fail(a.error());
  auto d = parsePrefixes(deny, "deny");
  if (!d) return base::Fail(d.error());
  IPFilter f;
  f.allow_ = std::move(*a);
  f.deny_ = std::move(*d);
  return f;
}

bool IPFilter::Allowed(const Addr& a) const {
  if (!a) return false;
  // A zone keeps an address out of the allow list but does not take it out of the deny
  // list: deny fe80::/10 refuses a link-local peer fe80::1%eth0 too.
  for (const auto& p : deny_)
    if (p.Contains(*a)) return false;
  return allow_.empty() || inAny(allow_, *a);
}

// ---- CORS

base::Result<CORS> NewCORS(const config::PluginConfig& pc) {
  CORS c;
  for (const auto& o : pc.origins) {
    if (o == "*") {
      c.any_ = true;
      continue;
    }
    std::string_view v = o;
    if (v.ends_with('/')) v.remove_suffix(1);
    c.origins_.push_back(base::ToLowerASCII(v));
  }
  c.methods_ = pc.methods.empty() ? "GET, HEAD, POST" : base::Join(pc.methods, ", ");
  c.headers_ = pc.headers.empty() ? "Authorization, Content-Type" : base::Join(pc.headers, ", ");
  c.maxAge_ = std::to_string(pc.max_age == 0 ? 600 : pc.max_age);
  c.credentials_ = pc.credentials;
  return c;
}

bool CORS::listed(std::string_view origin) const {
  // The entries are lower case: comparing without case is looking up the lower-cased Origin.
  for (const auto& o : origins_)
    if (base::EqualFoldASCII(o, origin)) return true;
  return false;
}

int CORS::Apply(http::Header& h, const http::Request& r) const {
  std::string_view origin = r.Headers.Get("Origin");
  // Caches must keep answers per Origin even when this one carries no CORS header.
  h.AddCanonical("Vary", "Origin");
  bool preflight = r.Method == "OPTIONS" && !r.Headers.Get("Access-Control-Request-Method").empty();
  if (origin.empty()) return 0;
  if (!any_ && !listed(origin)) return preflight ? 403 : 0;

  setField(h, "Access-Control-Allow-Origin", any_ && !credentials_ ? std::string_view("*") : origin);
  if (credentials_) setField(h, "Access-Control-Allow-Credentials", "true");
  if (preflight) {
    h.AddCanonical("Vary", "Access-Control-Request-Method");
    h.AddCanonical("Vary", "Access-Control-Request-Headers");
    setField(h, "Access-Control-Allow-Methods", methods_);
    setField(h, "Access-Control-Allow-Headers", headers_);
    setField(h, "Access-Control-Max-Age", maxAge_);
    return 204;
  }
  setField(h, "Access-Control-Expose-Headers", "X-Request-Id, X-Trace-Id");
  return 0;
}

// ---- SafePath

namespace {

bool hasDotSegment(std::string_view p) {
  // p begins with "/": every segment follows a slash.
  for (size_t i = 0; i < p.size();) {
    size_t end = p.find('/', i + 1);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(i + 1, end - i - 1);
    if (seg == "." || seg == "..") return true;
    i = end;
  }
  return false;
}

// %00, %2F or %5C in either letter case. The plain encoding of a path never writes %2F, and
// a path whose decoding holds a backslash or NUL is refused before this check, so holding
// one of these escapes is the same as the path as sent differing from its plain encoding.
bool hasEncodedSeparator(std::string_view raw) {
  for (size_t i = raw.find('%'); i != std::string_view::npos && i + 2 < raw.size(); i = raw.find('%', i + 1)) {
    char a = raw[i + 1], b = raw[i + 2];
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b | 0x20);
    if ((a == '0' && b == '0') || (a == '2' && b == 'f') || (a == '5' && b == 'c')) return true;
  }
  return false;
}

}  // namespace

bool SafePath(const http::Request& r) {
  if (r.Target.empty() || r.Target.front() != '/') return false;
  std::string_view p = r.Path;
  if (p.empty() || p.front() != '/') return false;
  for (unsigned char c : p)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  if (hasDotSegment(p)) return false;
  return !hasEncodedSeparator(r.RawPath);
}

}  // namespace vorn::security
