/*
 * Tests the reverse proxy's query helpers, its hop-by-hop header removal and its Director,
 * ModifyResponse and ErrorHandler hooks. The helpers are checked against tables. The hooks are
 * checked end to end: a real upstream server and a proxy server run on loopback ports, one raw
 * HTTP/1.1 request goes out over a plain socket, and the test inspects both the answer bytes and
 * what the upstream recorded. SetUp starts only the upstream and the transport, so each hook test
 * must assign its hooks before it calls startProxy.
 */
#include "http/reverse_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "http/server.h"

namespace vorn::http {
namespace {

// The table implies a query needs re-encoding when it holds ";" or a "%" not followed by two hex
// digits. For example, "a=%4" has only one digit after the percent and "a=100%" ends on it, while
// "+" and valid escapes in either case pass unchanged.
TEST(ReverseProxyQuery, DetectsQueriesToReencode) {
  struct tc {
    const char* q;
    bool want;
  };
  const tc cases[] = {
      {"", false},       {"a=1&b=2", false},  {"a=%20&b=%7e", false}, {"a+b=c+d", false},
      {"a=1;b=2", true}, {";", true},         {"a=%", true},          {"a=%4", true},
      {"a=%4g", true},   {"a=%zz&b=1", true}, {"a=100%", true},       {"%41=1", false},
  };
  // Streaming the query text into the failure names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(QueryNeedsReencoding(c.q), c.want) << c.q;
}

TEST(ReverseProxyQuery, ReencodesInStandardForm) {
  struct tc {
    const char* in;
    const char* want;
  };
  // Worked case "k%20y=v~._-*!&;": the key decodes to "k y" and is written back with "+". In the
  // value "~._-" stay as they are, while "*" and "!" become uppercase escapes %2A and %21. The
  // empty part after "&" and the lone ";" part vanish.
  const tc cases[] = {
      // Pairs holding ";" or a broken escape are dropped, the rest sorted by key.
      {"b=2;x=1&a=1", "a=1"},
      {"z=1&a=%zz&m=2;", "z=1"},
      {"b=1&a=2&b=0;&a=1", "a=2&a=1&b=1"},  // stable for equal keys
      // Decoding "+" and %XX, then escaping everything but unreserved bytes.
      {"q=a+b%2Fc;", ""},
      {"q=a+b%2fc&x=%", "q=a+b%2Fc"},
      {"k%20y=v~._-*!&;", "k+y=v~._-%2A%21"},
      {"%C3%A9=%e2%82%ac&x;=1", "%C3%A9=%E2%82%AC"},
      // A key without "=" gets an empty value; empty parts vanish.
      {"flag&&b=;", "flag="},
      {"=v&a=%41;", "=v"},
      {";", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReencodeQuery(c.in), c.want) << c.in;
}

// Each pair becomes its own field through Add, in order, so repeated names such as two Connection
// or Te fields stay separate.
Header headerOf(std::initializer_list<std::pair<const char*, const char*>> fields) {
  Header h;
  for (const auto& [n, v] : fields) h.Add(n, v);
  return h;
}

// Flattened in stored order, so a comparison checks field order and name casing as well as which
// fields survived.
std::vector<std::pair<std::string, std::string>> fieldsOf(const Header& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : h.Fields()) out.emplace_back(f.name, f.value);
  return out;
}

TEST(ReverseProxyHeaders, RemovesHopByHopFields) {
  using fields = std::vector<std::pair<std::string, std::string>>;
  struct tc {
    const char* name;
    Header in;
    fields want;
  };
  const tc cases[] = {
      {"fixed list",
       headerOf({{"Connection", "keep-alive"},
                 {"Keep-Alive", "timeout=5"},
                 {"Proxy-Connection", "keep-alive"},
                 {"Proxy-Authenticate", "Basic"},
                 {"Proxy-Authorization", "Basic eA=="},
                 {"Trailer", "X-Sum"},
                 {"Transfer-Encoding", "chunked"},
                 {"Upgrade", "websocket"},
                 {"Accept", "*/*"},
                 {"Authorization", "Bearer t"}}),
       {{"Accept", "*/*"}, {"Authorization", "Bearer t"}}},
      {"fields named by Connection, any case, several Connection fields",
       headerOf({{"Connection", "X-Hop, close"},
                 {"x-hop", "1"},
                 {"X-Keep", "2"},
                 {"Connection", "x-other"},
                 {"X-Other", "3"},
                 {"X-Hop", "4"}}),
       {{"X-Keep", "2"}}},
      {"Te keeps only trailers, once, even when Connection names it",
       headerOf({{"Connection", "TE"}, {"Te", "gzip, trailers"}, {"Te", "trailers"}, {"Accept", "a"}}),
       {{"Te", "trailers"}, {"Accept", "a"}}},
      {"more names than the short list holds: the ninth still counts",
       headerOf({{"Connection", "a, b, c, d, e, f, g, h, X-Ninth"}, {"X-Ninth", "9"}, {"X-Keep", "k"}}),
       {{"X-Keep", "k"}}},
      {"Te without trailers goes", headerOf({{"Te", "gzip"}, {"Accept", "a"}}), {{"Accept", "a"}}},
      {"nothing to remove",
       headerOf({{"X-Forwarded-For", "1.2.3.4"}, {"Cookie", "a=b"}}),
       {{"X-Forwarded-For", "1.2.3.4"}, {"Cookie", "a=b"}}},
  };
  for (const auto& c : cases) {
    // A copy is needed because the cases are const and RemoveHopByHop edits the header in place.
    Header h = c.in;
    RemoveHopByHop(h);
    EXPECT_EQ(fieldsOf(h), c.want) << c.name;
  }
}

// ---- the hooks, through real servers on loopback ----

// The upstream: records what arrives; /switch answers 101 to anything and hangs up.
class upstreamHandler final : public Handler {
 public:
  // The target and X-Director are recorded under mu because the server's worker thread writes them
  // while the test thread reads them afterwards. Recording happens before the /switch branch, so
  // 101 answers are counted too.
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    {
      std::lock_guard lk(mu);
      targets.push_back(r.Target);
      marks.push_back(std::string(r.Headers.Get("X-Director")));
    }
    // The 101 names protocol "other" even though the proxied request asked for no upgrade, which
    // is the mismatch the error-handler test expects.
    if (r.Path == "/switch") {
      w.Headers().Set("Connection", "Upgrade");
      w.Headers().Set("Upgrade", "other");
      w.WriteHeader(101);
      if (auto h = co_await w.Hijack()) h->stream->Close();
      co_return;
    }
    // This marker lets the director test prove that ModifyResponse can delete a header the
    // upstream set.
    w.Headers().Set("X-Upstream", "1");
    co_await w.Write("from upstream");
  }
  std::mutex mu;
  std::vector<std::string> targets, marks;
};

// Sends one request with "Connection: close" and returns everything the server answered.
std::string exchange(uint16_t port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure a marker string comes back, so the callers' starts_with checks fail instead of the
  // test crashing.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // "Connection: close" makes the server hang up after answering, so the recv loop below ends at
  // EOF (n == 0); a recv error (n < 0) also ends it.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: front\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), 0);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

class ReverseProxyHooks : public ::testing::Test {
 protected:
  // The upstream binds port 0 to get a free port, and its resolved address is stored for directors
  // to aim at. One Transport is created and handed to the proxy.
  void SetUp() override {
    upSrv = std::make_unique<Server>(workers, up, ServerOptions{});
    auto ul = Listener::Listen(workers.At(0), "127.0.0.1:0", false);
    ASSERT_TRUE(ul.has_value());
    upAddr = (*ul)->Address();
    upSrv->Serve(std::move(*ul));
    auto t = Transport::New(TransportOptions{});
    ASSERT_TRUE(t.has_value());
    transport = *t;
    rp.Transport = transport;
  }
  // Starts the proxy once the test has set its hooks.
  uint16_t startProxy() {
    // The proxy runs on the same single worker as the upstream, and its port is returned for
    // exchange to connect to.
    pxSrv = std::make_unique<Server>(workers, rp, ServerOptions{});
    auto l = Listener::Listen(workers.At(0), "127.0.0.1:0", false);
    uint16_t port = (*l)->Port();
    pxSrv->Serve(std::move(*l));
    return port;
  }
  // The proxy is stopped before the upstream it forwards to; each server gets a two-second
  // graceful shutdown, whose result is ignored, and then a hard Close.
  void TearDown() override {
    for (auto* s : {pxSrv.get(), upSrv.get()})
      if (s) {
        (void)s->Shutdown(Clock::now() + std::chrono::seconds(2));
        s->Close();
      }
    pxSrv.reset();
    upSrv.reset();
    if (transport) transport->Close();
  }

  // Declared first, so the workers are constructed before the servers and destroyed after them.
  Workers workers{1};
  upstreamHandler up;
  std::unique_ptr<Server> upSrv, pxSrv;
  std::string upAddr;
  std::shared_ptr<Transport> transport;
  ReverseProxy rp;
};

// Trace: exchange sends "/a?b=1", the Director prefixes it so the upstream records
// "/rewritten/a?b=1", and ModifyResponse swaps X-Upstream for "X-Hook: 200" on the way back.
TEST_F(ReverseProxyHooks, DirectorAndResponseHookEditBothWays) {
  rp.Director = [this](ClientRequest& out, Request&) {
    out.Host = upAddr;
    out.Target = "/rewritten" + out.Target;
    out.Headers.Set("X-Director", "yes");
  };
  rp.ModifyResponse = [](ClientResponse& resp, Request&) -> asio::awaitable<base::Status> {
    resp.Headers.Del("X-Upstream");
    resp.Headers.Set("X-Hook", std::to_string(resp.Status));
    co_return base::Status{};
  };
  std::string got = exchange(startProxy(), "/a?b=1");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("X-Hook: 200\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("X-Upstream"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nfrom upstream")) << got;
  std::lock_guard lk(up.mu);
  EXPECT_EQ(up.targets, std::vector<std::string>{"/rewritten/a?b=1"});
  EXPECT_EQ(up.marks, std::vector<std::string>{"yes"});
}

TEST_F(ReverseProxyHooks, FailuresReachTheErrorHandler) {
  struct tc {
    const char* name;
    const char* path;
    bool hookFails;
    std::function<bool(const base::Error&)> check;
  };
  // A sentinel is used so the handler's error can be matched with base::Is rather than by text.
  const base::Error hookErr = base::Error::Sentinel("hook says no");
  const tc cases[] = {
      {"hook error", "/plain", true, [&](const base::Error& e) { return base::Is(e, hookErr); }},
      {"101 nobody asked for", "/switch", false,
       [](const base::Error& e) {
         // The requested protocol is quoted as empty because exchange sends no Upgrade header.
         return base::Is(e, ErrUpgradeMismatch()) &&
                e.Message() == "backend tried to switch protocol \"other\" when \"\" was requested";
       }},
  };
  // The hooks capture these by reference, and the loop resets them before each exchange.
  bool failHook = false;
  base::Error seen;
  rp.Director = [this](ClientRequest& out, Request&) { out.Host = upAddr; };
  rp.ModifyResponse = [&](ClientResponse&, Request&) -> asio::awaitable<base::Status> {
    if (failHook) co_return base::Fail(hookErr);
    co_return base::Status{};
  };
  rp.ErrorHandler = [&](ResponseWriter& w, Request&, base::Error err) -> asio::awaitable<void> {
    seen = std::move(err);
    w.WriteHeader(599);
    co_return;
  };
  // One proxy serves both cases, so the second request runs after a hook has already refused a
  // response.
  uint16_t port = startProxy();
  for (const auto& c : cases) {
    failHook = c.hookFails;
    seen = base::Error();
    std::string got = exchange(port, c.path);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 599 ")) << c.name << ": " << got;
    EXPECT_TRUE(c.check(seen)) << c.name << ": " << seen.Message();
  }
  // The upstream answered each time; a refused hook's answer did not block the next one.
  std::lock_guard lk(up.mu);
  // Two targets are expected: the refused hook still saw an upstream answer, and the /switch
  // request was recorded before its 101.
  EXPECT_EQ(up.targets.size(), 2u);
}

TEST_F(ReverseProxyHooks, DefaultErrorAnswerIsAnEmpty502) {
  // A port nobody listens on: bind one, then let it go.
  auto l = Listener::Listen(workers.At(0), "127.0.0.1:0", false);
  // Binding port 0 and then closing the listener yields an address on which a connection is
  // refused.
  std::string dead = (*l)->Address();
  (*l)->Close();
  rp.Director = [&](ClientRequest& out, Request&) { out.Host = dead; };
  std::string got = exchange(startProxy(), "/x");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << got;
  // With no ErrorHandler set, the answer has an empty body with an explicit zero length.
  EXPECT_NE(got.find("Content-Length: 0\r\n"), std::string::npos) << got;
}

}  // namespace
}  // namespace vorn::http
