/*
 * Tests the security filters table by table: client address resolution from the peer and
 * forwarding headers, per-client limit keys, allow and deny address lists, CORS response headers,
 * and screening of request targets. Each case builds a fresh filter through its New* constructor
 * and builds an http::Request from the case's remote address, method and header fields. Results
 * are compared as strings through text(), so an absent address reads "invalid". One IPFilter test
 * feeds the Resolve result straight into Allowed. The CORS helper apply puts a Vary value in the
 * header before Apply runs, which shows that earlier values are kept.
 */
#include "security/filters.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/h2_util.h"

namespace vorn::security {
namespace {

// Parses an address literal for the tables. On failure it records a non-fatal failure that names
// the string and returns a default IPAddr, so the remaining checks still run instead of value()
// throwing.
base::IPAddr ip(std::string_view s) {
  auto a = base::ParseAddr(s);
  EXPECT_TRUE(a.has_value()) << s;
  return a.value_or(base::IPAddr{});
}

// An empty optional prints as "invalid", so an expected absent address can be written in a table
// as that word.
std::string text(const Addr& a) { return a ? a->String() : "invalid"; }

// One Resolve scenario. trusted and header go to NewClientIP, remote and fields make up the
// request, and peer, client and trusted_ are the expected outputs.
struct resolveCase {
  std::string name;
  std::vector<std::string> trusted;
  std::string header;  // client_ip_header
  std::string remote;
  std::vector<std::pair<std::string, std::string>> fields;
  // Expected text() forms of the result's peer and client addresses; "invalid" means the address
  // is absent.
  std::string peer, client;
  // Expected trusted flag. It is true exactly when the peer falls in a trusted prefix, even in
  // cases where the header left the client equal to the peer.
  bool trusted_;
};

TEST(ClientIP, Resolve) {
  // Further rules in the table. A configured client header is looked up case-insensitively,
  // trimmed, and used before X-Forwarded-For when it parses; otherwise X-Forwarded-For decides.
  // Mapped IPv4 addresses are matched and reported as IPv4, and a zoned address matches no prefix.
  // The remote address must be host:port, with brackets for IPv6 only and a port of at most 65535.
  // Otherwise both addresses are absent.
  const std::vector<resolveCase> cases = {
      {"no trusted proxies: always the peer",
       {},
       "",
       "10.0.0.5:4000",
       {{"X-Forwarded-For", "203.0.113.7"}},
       "10.0.0.5",
       "10.0.0.5",
       false},
      {"untrusted peer ignores the header",
       {"10.0.0.0/8"},
       "",
       "192.0.2.9:1",
       {{"X-Forwarded-For", "203.0.113.7"}},
       "192.0.2.9",
       "192.0.2.9",
       false},
      {"trusted hop skipped",
       {"10.0.0.0/8"},
       "",
       "10.0.0.5:1",
       {{"X-Forwarded-For", "203.0.113.7, 10.0.0.9"}},
       "10.0.0.5",
       "203.0.113.7",
       true},
      {"rightmost untrusted wins",
       {"10.0.0.0/8"},
       "",
       "10.0.0.5:1",
       {{"X-Forwarded-For", "198.51.100.1, 203.0.113.7"}},
       "10.0.0.5",
       "203.0.113.7",
       true},
      {"junk stops the walk at once",
       {"10.0.0.0/8"},
       "",
       "10.0.0.5:1",
       {{"X-Forwarded-For", "203.0.113.7, not-an-address"}},
       "10.0.0.5",
       "10.0.0.5",
       true},
      {"junk behind trusted hops leaves the last trusted",
       {"10.0.0.0/8"},
       "",
       "10.0.0.5:1",
       {{"X-Forwarded-For", "203.0.113.7, ,10.0.0.7"}},
       "10.0.0.5",
       "10.0.0.7",
       true},
      {"only trusted: the leftmost",
       {"10.0.0.0/8"},
       "",
       "10.0.0.5:1",
       {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}},
       "10.0.0.5",
       "10.0.0.1",
       true},
      {"lines walked last to first",
       {"10.0.0.0/8"},
       "",
       "10.0.0.5:1",
       {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "10.0.0.3"}},
       "10.0.0.5",
       "198.51.100.1",
       true},
      {"trusted peer without the header", {"10.0.0.0/8"}, "", "10.0.0.5:1", {}, "10.0.0.5", "10.0.0.5", true},
      {"client header between spaces",
       {"10.0.0.0/8"},
       "X-Client-Ip",
       "10.0.0.5:1",
       {{"X-Client-Ip", "  192.0.2.1 "}, {"X-Forwarded-For", "203.0.113.7"}},
       "10.0.0.5",
       "192.0.2.1",
       true},
      {"unparseable client header: X-Forwarded-For decides",
       {"10.0.0.0/8"},
       "x-client-ip",
       "10.0.0.5:1",
       {{"X-Client-Ip", "unknown"}, {"X-Forwarded-For", "203.0.113.7"}},
       "10.0.0.5",
       "203.0.113.7",
       true},
      {"client header unmapped",
       {"10.0.0.0/8"},
       "X-Client-Ip",
       "10.0.0.5:1",
       {{"X-Client-Ip", "::ffff:192.0.2.1"}},
       "10.0.0.5",
       "192.0.2.1",
       true},
      {"mapped peer matched by an IPv4 prefix",
       {"10.0.0.0/8"},
       "",
       "[::ffff:10.0.0.5]:443",
       {{"X-Forwarded-For", "2001:db8::1"}},
       "10.0.0.5",
       "2001:db8::1",
       true},
      {"mapped forwarded hop is trusted as IPv4",
       {"10.0.0.0/8"},
       "",
       "10.0.0.5:1",
       {{"X-Forwarded-For", "198.51.100.1, ::ffff:10.0.0.8"}},
       "10.0.0.5",
       "198.51.100.1",
       true},
      {"mapped trusted prefix holds IPv4 proxies",
       {"::ffff:10.0.0.0/104"},
       "",
       "10.0.0.5:1",
       {{"X-Forwarded-For", "198.51.100.1, 10.0.0.8"}},
       "10.0.0.5",
       "198.51.100.1",
       true},
      {"IPv6 proxies",
       {"2001:db8:ffff::/48"},
       "",
       "[2001:db8:ffff::1]:80",
       {{"X-Forwarded-For", "2001:db8:1::7, 2001:db8:ffff::2"}},
       "2001:db8:ffff::1",
       "2001:db8:1::7",
       true},
      {"zoned peer is in no prefix",
       {"fe80::/10"},
       "",
       "[fe80::1%eth0]:80",
       {{"X-Forwarded-For", "192.0.2.1"}},
       "fe80::1%eth0",
       "fe80::1%eth0",
       false},
      {"IPv6 peer needs brackets", {}, "", "2001:db8::1:80", {}, "invalid", "invalid", false},
      {"IPv4 peer refuses brackets", {}, "", "[10.0.0.1]:80", {}, "invalid", "invalid", false},
      {"port out of range", {}, "", "10.0.0.1:65536", {}, "invalid", "invalid", false},
      {"no port", {}, "", "10.0.0.1", {}, "invalid", "invalid", false},
      {"empty remote", {"0.0.0.0/0"}, "", "", {}, "invalid", "invalid", false},
  };
  // SCOPED_TRACE tags each failure with the case name. The ASSERT returns from the whole test, so
  // a constructor failure skips all later cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cip = NewClientIP(c.trusted, c.header);
    ASSERT_TRUE(cip.has_value());
    http::Request r;
    r.RemoteAddr = c.remote;
    // Add appends, so a repeated name becomes separate header lines. The "lines walked last to
    // first" case relies on this.
    for (const auto& [k, v] : c.fields) r.Headers.Add(k, v);
    auto got = cip->Resolve(r);
    EXPECT_EQ(text(got.peer), c.peer);
    EXPECT_EQ(text(got.client), c.client);
    EXPECT_EQ(got.trusted, c.trusted_);
  }
}

TEST(ClientIP, ConstructionCanonicalisesAndRefusesBadPrefixes) {
  auto c = NewClientIP({"10.1.2.3/8", "::ffff:10.0.0.1"}, "x-client-ip");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Header(), "X-Client-Ip");
  ASSERT_EQ(c->Trusted().size(), 2u);
  EXPECT_EQ(c->Trusted()[0].String(), "10.0.0.0/8");
  EXPECT_EQ(c->Trusted()[1].String(), "10.0.0.1/32");
  auto bad = NewClientIP({"10.0.0.0/33"}, "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("trusted_proxies: ")) << bad.error().Message();
}

// IPv6 addresses are keyed by their /64 with the zone dropped, so neighbours in one /64 share a
// limit. IPv4 is kept whole. A mapped address is not unmapped here and keeps its IPv6 form. An
// absent address gives an absent key.
TEST(LimitKey, IPv6SharesItsSlash64) {
  EXPECT_EQ(text(LimitKey(ip("2001:db8:1:2:3:4:5:6"))), "2001:db8:1:2::");
  EXPECT_EQ(LimitKey(ip("2001:db8:1:2:3:4:5:6")), LimitKey(ip("2001:db8:1:2::ffff")));
  EXPECT_NE(LimitKey(ip("2001:db8:1:2::1")), LimitKey(ip("2001:db8:1:3::1")));
  EXPECT_EQ(text(LimitKey(ip("fe80::1:2:3:4%eth0"))), "fe80::");  // zone dropped
  EXPECT_EQ(text(LimitKey(ip("192.0.2.1"))), "192.0.2.1");
  EXPECT_EQ(text(LimitKey(ip("::ffff:192.0.2.1"))), "::ffff:192.0.2.1");
  EXPECT_FALSE(LimitKey(std::nullopt).has_value());
}

TEST(IPFilter, DenyWinsAndAllowListsBound) {
  struct filterCase {
    std::vector<std::string> allow, deny;
    std::vector<std::pair<std::string, bool>> checks;
  };
  const std::vector<filterCase> cases = {
      {{"10.1.0.0/16"}, {"10.0.0.0/8"}, {{"10.1.2.3", false}, {"192.0.2.1", false}}},
      {{"10.1.0.0/16"}, {}, {{"10.1.2.3", true}, {"10.2.0.1", false}, {"2001:db8::1", false}}},
      {{}, {"10.0.0.0/8"}, {{"10.9.9.9", false}, {"192.0.2.1", true}, {"2001:db8::1", true}}},
      {{"2001:db8::/32"},
       {"2001:db8:bad::/48"},
       {{"2001:db8:1::1", true}, {"2001:db8:bad::1", false}, {"10.0.0.1", false}}},
      // A mapped entry stands for the IPv4 addresses it denotes: a bare one for its address, one
      // with a length for the IPv4 prefix of that length less 96, in deny and allow lists alike.
      {{}, {"::ffff:10.0.0.5"}, {{"10.0.0.5", false}, {"10.0.0.6", true}}},
      {{}, {"::ffff:10.0.0.0/104"}, {{"10.0.0.5", false}, {"::ffff:10.0.0.5", false}, {"11.0.0.1", true}}},
      {{"::ffff:192.0.2.0/120"}, {}, {{"192.0.2.9", true}, {"192.0.3.9", false}, {"::192.0.2.9", false}}},
      {{"::ffff:0:0/96"}, {}, {{"203.0.113.1", true}, {"2001:db8::1", false}}},
      // A zone neither takes an address out of a deny list nor gets it into an allow list.
      {{}, {"fe80::/10"}, {{"fe80::1%eth0", false}, {"fe80::1", false}, {"2001:db8::1", true}}},
      {{"fe80::/10"}, {}, {{"fe80::1%eth0", false}, {"fe80::1", true}}},
  };
  // A failed ASSERT on any filter's construction ends the test, so later cases are skipped.
  for (const auto& c : cases) {
    auto f = NewIPFilter(c.allow, c.deny);
    ASSERT_TRUE(f.has_value());
    for (const auto& [addr, want] : c.checks) EXPECT_EQ(f->Allowed(ip(addr)), want) << addr;
  }
  auto open = NewIPFilter({}, {});
  EXPECT_FALSE(open->Allowed(std::nullopt));
  EXPECT_TRUE(open->Allowed(ip("0.0.0.0")));
  EXPECT_FALSE(NewIPFilter({}, {"nonsense"}).has_value());
}

// The filter judges the address the client resolution produced: a mapped peer is unmapped
// first, so an IPv4 deny list refuses it.
TEST(IPFilter, JudgesTheResolvedClient) {
  auto cip = NewClientIP({"192.168.0.0/16"}, "");
  auto f = NewIPFilter({}, {"10.0.0.0/8"});
  ASSERT_TRUE(cip && f);
  http::Request r;
  r.RemoteAddr = "[::ffff:10.0.0.5]:5000";
  EXPECT_FALSE(f->Allowed(cip->Resolve(r).client));
  r.RemoteAddr = "[::ffff:192.168.1.1]:5000";
  r.Headers.Add("X-Forwarded-For", "10.2.3.4");
  EXPECT_FALSE(f->Allowed(cip->Resolve(r).client));
  r.Headers.Set("X-Forwarded-For", "198.51.100.4");
  EXPECT_TRUE(f->Allowed(cip->Resolve(r).client));
}

// ---- CORS

config::PluginConfig corsConfig(std::vector<std::string> origins, bool credentials = false) {
  // Methods, headers and max_age keep their PluginConfig values. The Preflights test shows what
  // CORS then sends for them.
  config::PluginConfig pc;
  pc.origins = std::move(origins);
  pc.credentials = credentials;
  return pc;
}

struct corsResult {
  int status;
  http::Header h;
};

// Builds a new CORS for each call. Apply returns 0 when the request should go on, or a status to
// answer with; this file checks 204 and 403.
corsResult apply(const config::PluginConfig& pc, std::string method,
                 std::vector<std::pair<std::string, std::string>> fields) {
  auto c = NewCORS(pc);
  EXPECT_TRUE(c.has_value());
  http::Request r;
  r.Method = std::move(method);
  for (const auto& [k, v] : fields) r.Headers.Add(k, v);
  corsResult out;
  out.h.Add("Vary", "Accept-Encoding");  // set earlier in the chain: kept
  out.status = c->Apply(out.h, r);
  return out;
}

// Copies every value of a header in order, so tests can check that Origin was appended after the
// existing Vary value.
std::vector<std::string> values(const http::Header& h, std::string_view name) {
  std::vector<std::string> out;
  for (auto v : h.Values(name)) out.emplace_back(v);
  return out;
}

// Counts the header names that start with "Access-Control-", to show that a refused or unlisted
// origin got no CORS fields at all.
int corsFields(const http::Header& h) {
  int n = 0;
  for (const auto& f : h.Fields()) n += f.name.starts_with("Access-Control-");
  return n;
}

TEST(CORS, PlainRequests) {
  // Configured with a trailing slash and in other letter case: the Origin is echoed as sent.
  auto r = apply(corsConfig({"https://App.Example.com/"}), "GET", {{"Origin", "https://app.example.COM"}});
  // Status 0 means a plain request is passed on, with only headers added.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.h.Get("Access-Control-Allow-Origin"), "https://app.example.COM");
  // Without configured exposed headers, these two names are sent on every plain response from a
  // listed origin.
  EXPECT_EQ(r.h.Get("Access-Control-Expose-Headers"), "X-Request-Id, X-Trace-Id");
  EXPECT_FALSE(r.h.Has("Access-Control-Allow-Credentials"));
  // Origin is added as a second Vary value; the value set earlier in the chain is not replaced.
  EXPECT_EQ(values(r.h, "Vary"), (std::vector<std::string>{"Accept-Encoding", "Origin"}));

  // The request's Origin keeps its trailing slash and then is not listed.
  r = apply(corsConfig({"https://app.example.com"}), "GET", {{"Origin", "https://app.example.com/"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(corsFields(r.h), 0);

  // With a "*" entry the response carries a literal "*" instead of echoing the Origin.
  r = apply(corsConfig({"*"}), "POST", {{"Origin", "https://any.example"}});
  EXPECT_EQ(r.h.Get("Access-Control-Allow-Origin"), "*");

  // Credentials add Allow-Credentials: true, and the exact Origin is echoed.
  r = apply(corsConfig({"https://a.example"}, true), "GET", {{"Origin", "https://a.example"}});
  EXPECT_EQ(r.h.Get("Access-Control-Allow-Origin"), "https://a.example");
  EXPECT_EQ(r.h.Get("Access-Control-Allow-Credentials"), "true");

  // Unlisted origin, or none: the request goes on with only Vary added.
  for (std::string origin : {"https://evil.example", ""}) {
    r = apply(corsConfig({"https://a.example"}), "GET", {{"Origin", origin}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(corsFields(r.h), 0);
    EXPECT_EQ(values(r.h, "Vary"), (std::vector<std::string>{"Accept-Encoding", "Origin"}));
  }
}

// A preflight is an OPTIONS request with a non-empty Access-Control-Request-Method. A listed
// origin gets 204, and Vary also names both request headers. Expose-Headers goes only on plain
// responses.
TEST(CORS, Preflights) {
  const std::vector<std::pair<std::string, std::string>> pre = {{"Origin", "https://a.example"},
                                                                {"Access-Control-Request-Method", "DELETE"},
                                                                {"Access-Control-Request-Headers", "X-Custom"}};
  auto r = apply(corsConfig({"https://a.example"}), "OPTIONS", pre);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(values(r.h, "Vary"), (std::vector<std::string>{"Accept-Encoding", "Origin", "Access-Control-Request-Method",
                                                           "Access-Control-Request-Headers"}));
  EXPECT_EQ(r.h.Get("Access-Control-Allow-Origin"), "https://a.example");
  // The requested method and headers are not compared with the lists.
  EXPECT_EQ(r.h.Get("Access-Control-Allow-Methods"), "GET, HEAD, POST");
  EXPECT_EQ(r.h.Get("Access-Control-Allow-Headers"), "Authorization, Content-Type");
  EXPECT_EQ(r.h.Get("Access-Control-Max-Age"), "600");
  EXPECT_FALSE(r.h.Has("Access-Control-Expose-Headers"));

  // Configured lists are joined with ", " in their given order, and max_age is written as decimal
  // seconds.
  auto pc = corsConfig({"https://a.example"}, true);
  pc.methods = {"GET", "DELETE"};
  pc.headers = {"X-Custom", "Authorization"};
  pc.max_age = 86400;
  r = apply(pc, "OPTIONS", pre);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.h.Get("Access-Control-Allow-Methods"), "GET, DELETE");
  EXPECT_EQ(r.h.Get("Access-Control-Allow-Headers"), "X-Custom, Authorization");
  EXPECT_EQ(r.h.Get("Access-Control-Max-Age"), "86400");
  EXPECT_EQ(r.h.Get("Access-Control-Allow-Credentials"), "true");

  // An unlisted origin's preflight is refused with nothing but Vary: Origin.
  r = apply(corsConfig({"https://a.example"}), "OPTIONS",
            {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(corsFields(r.h), 0);
  EXPECT_EQ(values(r.h, "Vary"), (std::vector<std::string>{"Accept-Encoding", "Origin"}));

  // OPTIONS without (or with an empty) Access-Control-Request-Method is a plain request.
  for (std::string m : {"", "absent"}) {
    std::vector<std::pair<std::string, std::string>> f = {{"Origin", "https://evil.example"}};
    if (m.empty()) f.push_back({"Access-Control-Request-Method", ""});
    r = apply(corsConfig({"https://a.example"}), "OPTIONS", f);
    EXPECT_EQ(r.status, 0);
  }
  // An OPTIONS request without a requested method from a listed origin is treated like a GET,
  // Expose-Headers included.
  r = apply(corsConfig({"https://a.example"}), "OPTIONS", {{"Origin", "https://a.example"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.h.Get("Access-Control-Expose-Headers"), "X-Request-Id, X-Trace-Id");
  // The method is compared exactly.
  r = apply(corsConfig({"https://a.example"}), "options",
            {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(r.status, 0);
}

// ---- SafePath

TEST(SafePath, Targets) {
  // A path is refused if it has a "." or ".." segment after one round of percent-decoding, an
  // encoded slash or backslash, a literal backslash, NUL, or control bytes such as %09 and %7F.
  // Look-alike segments such as "..b", "b." and "..." pass. The query is not examined. "%2541"
  // decodes once, to "%41", and stops there. Only targets that begin with "/" are accepted.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/", true},
      {"/a/b?x=../..", true},
      {"/a/.well-known", true},
      {"/a/..b", true},
      {"/a/b.", true},
      {"/a/...", true},
      {"/a%41b", true},
      {"/a%2541b", true},  // an encoded percent sign only
      {"//a//b", true},
      {"/a/../b", false},
      {"/a/./b", false},
      {"/a/..", false},
      {"/.", false},
      {"/..", false},
      {"/a/%2e%2E/b", false},  // dot segments count once decoded
      {"/a%2Fb", false},
      {"/a%2fb", false},
      {"/a%5cb", false},
      {"/a%5Cb", false},
      {"/a%00b", false},
      {"/a\\b", false},
      {"/a%09b", false},
      {"/a%7Fb", false},
      {"/a%20b", true},
      {"*", false},
      {"http://example.com/a", false},
      {"", false},
      {"?x", false},
  };
  // SplitTarget fills the request's path and query from the raw target, and SafePath reads those
  // fields.
  for (const auto& [target, want] : cases) {
    http::Request r;
    http::SplitTarget(r, target);
    EXPECT_EQ(SafePath(r), want) << target;
  }
}

}  // namespace
}  // namespace vorn::security
