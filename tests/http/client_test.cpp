// The upstream transport against real servers on loopback: raw Asio servers that count
// connections and misbehave on purpose, and a real TLS server.

#include "http/client.h"

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "http/dial.h"
#include "http/h1_client.h"
#include "http/tls.h"
#include "support/async.h"
#include "test_pki.h"

namespace vorn::http {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
namespace aw = asio;

// GoogleTest's ASSERT_* macros end the test with a plain return, which a coroutine cannot use, so
// this macro records a non-fatal failure and leaves the coroutine with co_return instead.
#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

// Starts a coroutine that outlives the statement (the closure is kept alive with it).
void spawn(aw::io_context& io, std::function<aw::awaitable<void>()> f) {
  // The callable moves into a shared_ptr, and the coroutine below takes that pointer as a
  // parameter. Coroutine parameters are copied into the coroutine frame, so the closure and
  // everything it captures stay alive until the coroutine finishes. A lambda coroutine that only
  // captured would dangle once the temporary lambda was destroyed.
  auto fp = std::make_shared<std::function<aw::awaitable<void>()>>(std::move(f));
  // The inner lambda is captureless and is invoked at once. Only its frame, which holds fp, is
  // handed to co_spawn.
  aw::co_spawn(io, [](auto fp) -> aw::awaitable<void> { co_await (*fp)(); }(fp), aw::detached);
}

// as_tuple makes a cancelled or failed wait return instead of throwing. The result is ignored, so
// an early wake-up just ends the sleep.
aw::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  aw::steady_timer t(co_await aw::this_coro::executor, d);
  co_await t.async_wait(aw::as_tuple(aw::use_awaitable));
}

// ---- a raw server ----

struct Req {
  // head runs from the request line through the blank line, including the final CRLF CRLF.
  // trailers holds the raw trailer lines joined together, each with its CRLF.
  std::string head, body, trailers;
  // A plain substring search over the whole head, request line included, so a match anywhere
  // counts.
  bool has(std::string_view field) const { return head.find(field) != std::string::npos; }
};

// Reads more bytes into buf; false at EOF or on error.
aw::awaitable<bool> more(tcp::socket& s, std::string& buf) {
  // A 16 KiB stack buffer. Each call appends whatever one read_some delivered, which may be less.
  char tmp[16384];
  // as_tuple turns EOF and every other error into a return value, so the connection's end surfaces
  // here as false rather than as an exception.
  auto [ec, n] = co_await s.async_read_some(aw::buffer(tmp), aw::as_tuple(aw::use_awaitable));
  if (ec) co_return false;
  buf.append(tmp, n);
  co_return true;
}

// Returns the prefix up to and including the delimiter and leaves the rest in buf for the next
// call. Example: buf "AB\r\nCD" with end "\r\n" gives "AB\r\n" and leaves "CD". Bytes already
// buffered from an earlier read are searched first, so pipelined requests are not lost.
aw::awaitable<std::optional<std::string>> readUntil(tcp::socket& s, std::string& buf, std::string_view end) {
  size_t at;
  // The whole buffer is searched again after every read. On EOF before the delimiter arrives,
  // nullopt is returned and the partial bytes stay in buf.
  while ((at = buf.find(end)) == std::string::npos)
    if (!co_await more(s, buf)) co_return std::nullopt;
  std::string out = buf.substr(0, at + end.size());
  buf.erase(0, at + end.size());
  co_return out;
}

// Same contract as readUntil, but for an exact byte count. Surplus bytes stay buffered, and EOF
// before n bytes gives nullopt.
aw::awaitable<std::optional<std::string>> readN(tcp::socket& s, std::string& buf, size_t n) {
  while (buf.size() < n)
    if (!co_await more(s, buf)) co_return std::nullopt;
  std::string out = buf.substr(0, n);
  buf.erase(0, n);
  co_return out;
}

// The key starts with CRLF, so the request line never matches. The name must begin a line, match
// case-sensitively and be followed by exactly one space. Missing fields and empty values both give
// "". Example: head "GET / HTTP/1.1\r\nHost: a:1\r\n\r\n" and name "Host" find the key at offset
// 14, so the value starts at 22 and is "a:1".
std::string fieldValue(const std::string& head, std::string_view name) {
  std::string key = "\r\n" + std::string(name) + ": ";
  size_t at = head.find(key);
  if (at == std::string::npos) return "";
  size_t start = at + key.size();
  // Heads produced by readUntil always end with CRLF CRLF, so this search always finds the end of
  // the value.
  return head.substr(start, head.find("\r\n", start) - start);
}

// One request with its body (Content-Length or chunked with trailers).
aw::awaitable<std::optional<Req>> readRequest(tcp::socket& s, std::string& buf) {
  Req r;
  auto h = co_await readUntil(s, buf, "\r\n\r\n");
  if (!h) co_return std::nullopt;
  r.head = *h;
  // Content-Length is checked first and wins over chunked. A head with neither field yields an
  // empty body and consumes nothing after the head.
  if (auto cl = fieldValue(r.head, "Content-Length"); !cl.empty()) {
    auto b = co_await readN(s, buf, std::stoul(cl));
    if (!b) co_return std::nullopt;
    r.body = *b;
  } else if (fieldValue(r.head, "Transfer-Encoding") == "chunked") {
    for (;;) {
      // Each chunk starts with a size line. stoul in base 16 stops at the first non-hex character,
      // so a chunk extension or the CRLF is ignored. Example: "1b58\r\n" parses as 7000.
      auto line = co_await readUntil(s, buf, "\r\n");
      if (!line) co_return std::nullopt;
      size_t n = std::stoul(*line, nullptr, 16);
      // The zero-size chunk ends the data. Its line is already consumed, so the trailer section
      // follows directly.
      if (n == 0) break;
      // n + 2 consumes the chunk's data and its closing CRLF, and only the first n bytes go into
      // the body.
      auto d = co_await readN(s, buf, n + 2);
      if (!d) co_return std::nullopt;
      r.body += d->substr(0, n);
    }
    // Trailer lines are collected until the empty line that ends the message. Each line keeps its
    // CRLF, which is why a test can compare against "X-Sum: 42\r\n".
    for (;;) {
      auto line = co_await readUntil(s, buf, "\r\n");
      if (!line) co_return std::nullopt;
      if (*line == "\r\n") break;
      r.trailers += *line;
    }
  }
  co_return r;
}

aw::awaitable<bool> send(tcp::socket& s, std::string_view data) {
  // async_write finishes only when every byte is written or an error occurs. The caller's data
  // stays valid because the caller awaits this coroutine.
  auto [ec, n] = co_await aw::async_write(s, aw::buffer(data.data(), data.size()), aw::as_tuple(aw::use_awaitable));
  co_return !ec;
}

// Accepts connections on 127.0.0.1 and runs `serve` for each; counts them and their ends.
struct RawServer {
  using Serve = std::function<aw::awaitable<void>(tcp::socket&, RawServer&)>;
  // Port 0 lets the OS choose a free port, and host() reports it. The accept loop is spawned on
  // io, so it only runs while the test runs io.
  RawServer(aw::io_context& io, Serve f) : acc(io, {aw::ip::make_address("127.0.0.1"), 0}), serve(std::move(f)) {
    aw::co_spawn(io, loop(), aw::detached);
  }
  aw::awaitable<void> loop() {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(aw::as_tuple(aw::use_awaitable));
      // An accept error ends the loop for good, for example when the acceptor is destroyed with
      // the test.
      if (ec) co_return;
      // A connection is counted as accepted before its serve function starts. Tests compare this
      // count to see whether the transport reused a connection or dialled a new one.
      accepted++;
      aw::co_spawn(acc.get_executor(), one(std::move(s)), aw::detached);
    }
  }
  aw::awaitable<void> one(tcp::socket s) {
    // closed is counted when serve returns. The socket, owned by this frame, is closed right
    // after, when the coroutine ends. This is how a serve function closes a connection: it simply
    // returns.
    co_await serve(s, *this);
    closed++;
  }
  // The port comes from the bound acceptor, so it is the one the OS picked.
  std::string host() const { return "127.0.0.1:" + std::to_string(acc.local_endpoint().port()); }
  // Waits for EOF from the client (true) or data (false).
  static aw::awaitable<bool> seesEOF(tcp::socket& s) {
    char c;
    auto [ec, n] = co_await s.async_read_some(aw::buffer(&c, 1), aw::as_tuple(aw::use_awaitable));
    // Any data byte means false, and that byte is consumed and lost. Errors other than EOF or
    // reset, such as cancellation, also give false.
    co_return ec == aw::error::eof || ec == aw::error::connection_reset;
  }

  tcp::acceptor acc;
  Serve serve;
  // The counters are atomic because some tests run the server on a thread of its own and read them
  // from the test thread.
  std::atomic<int> accepted{0};
  std::atomic<int> closed{0};
  // What an EOF means is up to each serve function. The TLS test uses this counter for successful
  // handshakes instead.
  std::atomic<int> eofs{0};  // EOFs a serve function recorded
  std::vector<Req> requests;
};

// Answers each request on a connection with `answer(req)` until the client closes.
RawServer::Serve keepAlive(std::function<std::string(const Req&)> answer) {
  // answer is copied into the closure, and the returned function runs once per connection. The
  // per-connection buf carries bytes left over from one request to the next.
  return [answer](tcp::socket& s, RawServer& srv) -> aw::awaitable<void> {
    std::string buf;
    for (;;) {
      auto r = co_await readRequest(s, buf);
      // Any failed read ends the connection and counts as an EOF, including a request cut off
      // mid-body. A failed send ends it without counting.
      if (!r) {
        srv.eofs++;
        co_return;
      }
      srv.requests.push_back(*r);
      if (!co_await send(s, answer(*r))) co_return;
    }
  };
}

std::string ok(std::string_view body) {
  // Example: ok("hello GET") gives "Content-Length: 9" followed by those nine bytes.
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
}

// Reads a response body to its end.
aw::awaitable<base::Result<std::string>> readAll(Body& b, size_t chunk = 100) {
  std::string out;
  std::vector<char> tmp(chunk);
  for (;;) {
    auto n = co_await b.Read(tmp);
    if (!n) co_return base::Fail(n.error());
    if (*n == 0) co_return out;
    out.append(tmp.data(), *n);
  }
}

std::shared_ptr<Transport> newTransport(TransportOptions o = {}) {
  auto t = Transport::New(std::move(o));
  // A failed creation is recorded as a test failure here.
  EXPECT_TRUE(t);
  return *t;
}

// Method is left at its default. Only a pointer to ctx is stored, so the context must outlive the
// round trip and the reading of its body.
ClientRequest get(const std::string& host, Context& ctx, std::string target = "/") {
  ClientRequest r;
  r.Host = host;
  r.Target = std::move(target);
  r.Ctx = &ctx;
  return r;
}

// A request body from a string, read in small pieces; optionally failing after it.
class StringBody final : public Body {
 public:
  // piece caps how many bytes each Read hands out. When failAtEnd is non-empty, a Read at the end
  // returns that error instead of 0, standing in for a body source that fails.
  StringBody(std::string d, size_t piece = 1000, base::Error failAtEnd = {})
      : d_(std::move(d)), piece_(piece), fail_(std::move(failAtEnd)) {}
  aw::awaitable<base::Result<size_t>> Read(std::span<char> buf) override {
    // Every call is counted, including the one that returns 0 or fails. The expect-continue test
    // uses this to prove the transport never pulled the body.
    reads++;
    if (off_ == d_.size() && !fail_.Empty()) co_return base::Fail(fail_);
    // Example: a 20000-byte body with piece 1000 and a 16384-byte buffer yields 1000 bytes per
    // Read, which takes 20 reads before the one that returns 0.
    size_t n = std::min({buf.size(), d_.size() - off_, piece_});
    std::memcpy(buf.data(), d_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  void Close() override {}
  // Reports the full size no matter how much has been read.
  int64_t Length() const override { return int64_t(d_.size()); }
  int reads = 0;

 private:
  std::string d_;
  size_t piece_;
  size_t off_ = 0;
  base::Error fail_;
};

// A request with `method`; a POST carries `body` (four bytes).
ClientRequest withMethod(const std::string& host, Context& ctx, const std::string& method, StringBody& body) {
  auto req = get(host, ctx);
  req.Method = method;
  if (method == "POST") {
    req.BodyStream = &body;
    req.ContentLength = 4;
  }
  return req;
}

// An endless body (bytes as fast as the upstream takes them).
class EndlessBody final : public Body {
 public:
  // Every Read fills the whole buffer and none ever returns 0. The body ends only when the
  // transport stops reading, and sent shows how much it pulled.
  aw::awaitable<base::Result<size_t>> Read(std::span<char> buf) override {
    std::memset(buf.data(), 'x', buf.size());
    sent += buf.size();
    co_return buf.size();
  }
  void Close() override {}
  // -1 reports an unknown length.
  int64_t Length() const override { return -1; }
  size_t sent = 0;
};

// ---- tests ----

TEST(Transport, ReusesOneConnectionAndWritesTheHeadAsGiven) {
  aw::io_context io;
  // The answer echoes the method, which is the head up to its first space, so the response body
  // shows what method the server saw.
  RawServer srv(io, keepAlive([](const Req& r) { return ok("hello " + r.head.substr(0, r.head.find(' '))); }));
  auto t = newTransport();
  test::RunCo(io, [&]() -> aw::awaitable<void> {
    Context ctx(io.get_executor());
    for (int i = 0; i < 20; i++) {
      auto req = get(srv.host(), ctx, "/p?q=" + std::to_string(i));
      // A header given with an empty value. The expected heads below leave it out of the wire.
      req.Headers.Add("User-Agent", "");
      req.Headers.Add("X-A", "1");
      // Odd rounds are POSTs with no body.
      if (i % 2 == 1) req.Method = "POST";
      auto r = co_await t->RoundTrip(req);
      CO_ASSERT(r);
      EXPECT_EQ((*r)->Status, 200);
      // "hello GET" is 9 bytes and "hello POST" is 10, hence 9 plus the round's parity.
      EXPECT_EQ((*r)->ContentLength, 9 + (i % 2));
      auto body = co_await readAll(*(*r)->BodyStream);
      CO_ASSERT(body);
      EXPECT_EQ(*body, i % 2 ? "hello POST" : "hello GET");
    }
  });
  // One accept for all 20 exchanges. Each body is read to its end before the next request, which
  // frees the connection for reuse.
  EXPECT_EQ(srv.accepted, 1);
  ASSERT_EQ(srv.requests.size(), 20u);
  // The exact bytes matter: the request line, Host from req.Host, then the given headers in order,
  // and nothing else.
  EXPECT_EQ(srv.requests[0].head, "GET /p?q=0 HTTP/1.1\r\nHost: " + srv.host() + "\r\nX-A: 1\r\n\r\n");
  // A POST without a body still says so.
  EXPECT_EQ(srv.requests[1].head,
            "POST /p?q=1 HTTP/1.1\r\nHost: " + srv.host() + "\r\nX-A: 1\r\nContent-Length: 0\r\n\r\n");
}

TEST(Transport, RequestBodiesByLengthAndChunkedWithTrailers) {
  aw::io_context io;
  RawServer srv(io, keepAlive([](const Req& r) { return ok(std::to_string(r.body.size())); }));
  auto t = newTransport();
  struct tc {
    size_t size;
    bool known;
    bool trailers;
  };
  // A repeating a–z pattern, so a dropped, doubled or shifted range shows up as a content
  // mismatch.
  std::string big(300000, 0);
  for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
  test::RunCo(io, [&]() -> aw::awaitable<void> {
    Context ctx(io.get_executor());
    // The cases are a small and a large known length, a small unknown length, and a large unknown
    // length with trailers.
    for (auto c : {tc{5, true, false}, tc{200000, true, false}, tc{3, false, false}, tc{300000, false, true}}) {
      // 7000-byte pieces make each body take many reads. For example, 200000 bytes take 28 full
      // pieces plus one of 4000.
      StringBody b(big.substr(0, c.size), 7000);
      Header tr;
      tr.Add("X-Sum", "42");
      auto req = get(srv.host(), ctx);
      req.Method = "PUT";
      // A Host in Headers is expected to be dropped, and HostHeader to override req.Host.
      // fieldValue returns the first Host line, so this also checks that no other Host line comes
      // earlier.
      req.Headers.Add("Host", "ignored");
      req.BodyStream = &b;
      // -1 means the length is unknown, and the expectations below require chunked framing in that
      // case.
      req.ContentLength = c.known ? int64_t(c.size) : -1;
      // tr lives until the end of the loop body, past the round trip that sends it.
      if (c.trailers) req.Trailers = &tr;
      req.HostHeader = "front.example";
      auto r = co_await t->RoundTrip(req);
      CO_ASSERT(r);
      auto body = co_await readAll(*(*r)->BodyStream);
      CO_ASSERT(body);
      EXPECT_EQ(*body, std::to_string(c.size));
      const Req& got = srv.requests.back();
      EXPECT_EQ(got.body, big.substr(0, c.size)) << c.size;
      EXPECT_EQ(got.has("Transfer-Encoding: chunked"), !c.known);
      EXPECT_EQ(got.has("Content-Length: " + std::to_string(c.size)), c.known);
      EXPECT_EQ(fieldValue(got.head, "Host"), "front.example");
      // Trailers are expected in wire form, one line each, only when they were supplied.
      EXPECT_EQ(got.trailers, c.trailers ? "X-Sum: 42\r\n" : "");
    }
  });
  // All four uploads, fixed-length and chunked, share one connection.
  EXPECT_EQ(srv.accepted, 1);
}

TEST(Transport, ResponseFramings) {
  aw::io_context io;
  struct tc {
    std::string name, method, wire, body;
    std::string trailer;  // X-T of the trailers
    // When reuse is false the server closes after its answer. The transport must then dial again
    // for the second exchange, which gives two accepts instead of one.
    bool reuse;
    std::string err;  // of reading the body
    // -1 is expected where the head gives no length: chunked, or delimited by the close of the
    // connection.
    int64_t length;   // ClientResponse::ContentLength
  };
  // The cases cover length framing; chunked framing with an extension ";x=y" that must be ignored
  // and a trailer; a HEAD whose Content-Length comes with no body; a 204; a 103 interim response
  // that must be skipped; a body that ends at close; a close announced in the head; and two bodies
  // cut short.
  std::vector<tc> cases = {
      {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", "", true, "", 5},
      {"chunked", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nX-T: done\r\n\r\n",
       "abcde", "done", true, "", -1},
      {"head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "", "", true, "", 5},
      {"no content", "GET", "HTTP/1.1 204 No Content\r\n\r\n", "", "", true, "", 0},
      {"interim skipped", "GET",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz", "z", "", true, "",
       1},
      {"until close", "GET", "HTTP/1.1 200 OK\r\n\r\nto the end", "to the end", "", false, "", -1},
      {"close announced", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", "ok", "", false,
       "", 2},
      {"short", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "", "", false, "unexpected EOF", 10},
      {"short chunked", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", "", "", false,
       "unexpected EOF", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // c is captured by reference, so every request on a connection gets the same wire bytes.
    RawServer srv(io, [&](tcp::socket& s, RawServer& self) -> aw::awaitable<void> {
      std::string buf;
      for (;;) {
        auto r = co_await readRequest(s, buf);
        if (!r) co_return;
        self.requests.push_back(*r);
        co_await send(s, c.wire);
        // Returning closes the socket. The "until close" case depends on this to mark the end of
        // its body.
        if (!c.reuse) co_return;  // closes
      }
    });
    auto t = newTransport();
    test::RunCo(io, [&]() -> aw::awaitable<void> {
      Context ctx(io.get_executor());
      // Two exchanges per case. The first reads the body 2 bytes at a time and the second in one
      // large read, which covers both partial and whole reads of each framing.
      for (int i = 0; i < 2; i++) {
        auto req = get(srv.host(), ctx);
        req.Method = c.method;
        auto r = co_await t->RoundTrip(req);
        CO_ASSERT(r);
        EXPECT_EQ((*r)->ContentLength, c.length);
        auto body = co_await readAll(*(*r)->BodyStream, i == 0 ? 2 : 8192);
        // Truncated bodies stop after the first exchange. The error must carry the unexpected-EOF
        // sentinel as well as its message.
        if (!c.err.empty()) {
          CO_ASSERT(!body);
          EXPECT_EQ(body.error().Message(), c.err);
          EXPECT_TRUE(base::Is(body.error(), ErrUnexpectedEOF()));
          co_return;
        }
        CO_ASSERT(body);
        EXPECT_EQ(*body, c.body);
        EXPECT_EQ((*r)->Trailers.Get("X-T"), c.trailer);
      }
    });
    if (c.err.empty()) {
      // Only checked for cases that ran both exchanges.
      EXPECT_EQ(srv.accepted, c.reuse ? 1 : 2);
    }
  }
}

TEST(Transport, MalformedAndOversizedHeads) {
  aw::io_context io;
  struct tc {
    std::string wire;
    // The error functions return references, so these pointers stay valid after the list is built.
    const base::Error* sentinel;
  };
  // The cases are a status code that is not all digits, a field name containing a space, and one
  // 5000-byte field against the 4096-byte limit set below.
  std::vector<tc> cases = {
      {"HTTP/1.1 2x0 OK\r\n\r\n", &h1::ErrMalformedResponse()},
      {"HTTP/1.1 200 OK\r\nBad Field: x\r\n\r\n", &h1::ErrMalformedResponse()},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'a') + "\r\n\r\n", &h1::ErrResponseHeadTooLarge()},
  };
  for (const auto& c : cases) {
    RawServer srv(io, [&](tcp::socket& s, RawServer&) -> aw::awaitable<void> {
      std::string buf;
      // The server sends the bad head and then waits for the client to close. The failure
      // therefore has to come from parsing, not from the connection ending.
      if (co_await readRequest(s, buf)) co_await send(s, c.wire);
      co_await RawServer::seesEOF(s);
    });
    TransportOptions o;
    o.maxResponseHeaderBytes = 4096;
    auto t = newTransport(o);
    test::RunCo(io, [&]() -> aw::awaitable<void> {
      Context ctx(io.get_executor());
      auto req = get(srv.host(), ctx);
      auto r = co_await t->RoundTrip(req);
      CO_ASSERT(!r);
      EXPECT_TRUE(base::Is(r.error(), *c.sentinel)) << r.error().Message();
    });
  }
}

TEST(Transport, ConnectErrorsAndResponseHeaderTimeout) {
  aw::io_context io;
  // Reads one request and never answers. When the transport gives up waiting for the head it
  // closes the connection, and the server sees that as an EOF.
  RawServer silent(io, [](tcp::socket& s, RawServer& self) -> aw::awaitable<void> {
    std::string buf;
    if (!co_await readRequest(s, buf)) co_return;
    if (co_await RawServer::seesEOF(s)) self.eofs++;
  });
  TransportOptions o;
  o.responseHeaderTimeout = 100ms;
  auto t = newTransport(o);
  // A port nobody listens on.
  std::string refused;
  {
    // Binding port 0 and then dropping the acceptor at the end of this block yields a port number
    // with nothing listening on it.
    tcp::acceptor a(io, {aw::ip::make_address("127.0.0.1"), 0});
    refused = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  test::RunCo(io, [&]() -> aw::awaitable<void> {
    Context ctx(io.get_executor());
    auto req = get(refused, ctx);
    auto r = co_await t->RoundTrip(req);
    CO_ASSERT(!r);
    EXPECT_TRUE(base::Is(r.error(), ErrDial())) << r.error().Message();
    // A refused connection is a dial error, not a time-out.
    EXPECT_FALSE(IsTimeout(r.error()));

    auto req2 = get(silent.host(), ctx);
    auto r2 = co_await t->RoundTrip(req2);
    CO_ASSERT(!r2);
    EXPECT_TRUE(IsTimeout(r2.error()));
    EXPECT_TRUE(base::Is(r2.error(), ErrResponseHeaderTimeout()));
    EXPECT_EQ(r2.error().Message(), "timeout awaiting response headers");
    // After the header time-out the transport is expected to close the connection, not keep it.
    EXPECT_TRUE(co_await test::EventuallyCo([&] { return silent.eofs == 1; }));

    // An address with no numeric port must fail too.
    auto bad = get("no port:x", ctx);
    EXPECT_FALSE(co_await t->RoundTrip(bad));
  });
  // IsTimeout is also checked directly on a wrapped dial time-out and on a deadline error, without
  // any network.
  EXPECT_TRUE(IsTimeout(base::Error::Wrap(ErrDialTimeout(), "dial tcp 10.0.0.1:80: i/o timeout")));
  EXPECT_TRUE(IsTimeout(ErrDeadlineExceeded()));
}

// On a reused connection each exchange has its own time-out, counted from its own request:
// the wait left from an earlier exchange neither cuts a later answer short nor lets a
// silent upstream hang.
TEST(Transport, ResponseHeaderTimeoutPerExchangeOnAReusedConnection) {
  aw::io_context io;
  RawServer srv(io, [](tcp::socket& s, RawServer& self) -> aw::awaitable<void> {
    std::string buf;
    for (int i = 0;; i++) {
      auto r = co_await readRequest(s, buf);
      if (!r) co_return;
      self.requests.push_back(*r);
      if (i == 2) {  // the third request gets no answer
        if (co_await RawServer::seesEOF(s)) self.eofs++;
        co_return;
      }
      // The timing: the first request goes out at 0 and its 200 ms deadline would end at 200. The
      // second goes out at about 100 and is answered at about 250. It succeeds only if its
      // deadline, about 300, is counted from its own request.
      if (i == 1) {  // the second waits 150 ms: beyond the first exchange's deadline, within its own
        aw::steady_timer t(s.get_executor(), 150ms);
        co_await t.async_wait(aw::use_awaitable);
      }
      co_await send(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  TransportOptions o;
  o.responseHeaderTimeout = 200ms;
  auto t = newTransport(o);
  test::RunCo(io, [&]() -> aw::awaitable<void> {
    Context ctx(io.get_executor());
    for (int i = 0; i < 2; i++) {
      if (i == 1) {  // the second request goes out 100 ms after the first
        aw::steady_timer pause(io, 100ms);
        co_await pause.async_wait(aw::use_awaitable);
      }
      auto req = get(srv.host(), ctx);
      auto r = co_await t->RoundTrip(req);
      CO_ASSERT(r);
      auto body = co_await readAll(*(*r)->BodyStream);
      CO_ASSERT(body);
      EXPECT_EQ(*body, "ok");
    }
    // The third request gets no answer. It must fail with the header time-out, and no sooner than
    // its full 200 ms, less some slack.
    auto started = Clock::now();
    auto req = get(srv.host(), ctx);
    auto r = co_await t->RoundTrip(req);
    CO_ASSERT(!r);
    EXPECT_TRUE(base::Is(r.error(), ErrResponseHeaderTimeout())) << r.error().Message();
    EXPECT_GE(Clock::now() - started, 190ms);
    EXPECT_TRUE(co_await test::EventuallyCo([&] { return srv.eofs == 1; }));
  });
  // All three exchanges ran on one connection.
  EXPECT_EQ(srv.accepted, 1);
}

TEST(Transport, StaleConnections) {
  // The server answers one request per connection while announcing keep-alive. `mode`:
  // 0 closes right after the answer (the pool notices before reuse), 1 reads the next
  // request and then closes without answering (the failure shows only after the write).
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    aw::io_context io;
    // Each connection serves one request. In mode 1 it then reads and drops a second request
    // before returning, which closes the socket.
    RawServer srv(io, [mode](tcp::socket& s, RawServer& self) -> aw::awaitable<void> {
      std::string buf;
      auto r = co_await readRequest(s, buf);
      if (!r) co_return;
      self.requests.push_back(*r);
      co_await send(s, ok("one"));
      if (mode == 1) co_await readRequest(s, buf);
    });
    auto t = newTransport();
    test::RunCo(io, [&]() -> aw::awaitable<void> {
      Context ctx(io.get_executor());
      for (std::string method : {"GET", "GET", "POST", "GET"}) {
        // In mode 0 the test waits until the server has closed every connection, so the pooled one
        // is already dead when the next request looks for it. That gives four requests, each on a
        // new connection.
        if (mode == 0) co_await test::EventuallyCo([&] { return srv.closed == srv.accepted; });
        StringBody b("data");
        auto req = withMethod(srv.host(), ctx, method, b);
        // In mode 1 a GET that lands on a dying connection is expected to be resent on a new one
        // without showing an error. That is why the server records three requests: three GETs,
        // while the POST fails.
        auto r = co_await t->RoundTrip(req);
        if (mode == 1 && method == "POST") {
          // Written whole on a reused connection: resending is not safe.
          CO_ASSERT(!r);
          EXPECT_TRUE(base::Is(r.error(), ErrUpstreamClosed())) << r.error().Message();
          // The error is expected to match both the upstream-closed and the EOF sentinels.
          EXPECT_TRUE(base::Is(r.error(), ErrEOF()));
          continue;
        }
        CO_ASSERT(r);
        auto body = co_await readAll(*(*r)->BodyStream);
        // value_or turns a failed read into a visible mismatch instead of leaving the coroutine.
        EXPECT_EQ(body.value_or("?"), "one");
      }
    });
    EXPECT_EQ(srv.requests.size(), mode == 0 ? 4u : 3u);
  }
}

TEST(Transport, BytesAfterTheAnswerRetireThePooledConnection) {
  // The server answers, then a moment later sends a second answer nobody asked for and keeps
  // the connection open. The pooled connection must not serve the next request (it would
  // take those bytes for its answer), whether the request could be resent or not.
  aw::io_context io;
  // Counts stray answers sent. It is atomic because it is shared with the server coroutines
  // through the closure.
  std::atomic<int> strays{0};
  RawServer srv(io, [&](tcp::socket& s, RawServer& self) -> aw::awaitable<void> {
    std::string buf;
    auto r = co_await readRequest(s, buf);
    if (!r) co_return;
    self.requests.push_back(*r);
    co_await send(s, ok("one"));
    // The extra answer arrives 20 ms after the real one, while the connection sits idle in the
    // pool.
    co_await sleepFor(20ms);
    co_await send(s, ok("stray"));
    strays++;
    (void)co_await RawServer::seesEOF(s);
  });
  auto t = newTransport();
  test::RunCo(io, [&]() -> aw::awaitable<void> {
    Context ctx(io.get_executor());
    int sent = 0;
    for (std::string method : {"GET", "GET", "POST"}) {
      StringBody b("data");
      auto req = withMethod(srv.host(), ctx, method, b);
      auto r = co_await t->RoundTrip(req);
      CO_ASSERT(r);
      auto body = co_await readAll(*(*r)->BodyStream);
      EXPECT_EQ(body.value_or("?"), "one") << method;
      sent++;
      // The stray answer is out, and the event loop has had turns to see it arrive.
      CO_ASSERT(co_await test::EventuallyCo([&] { return strays == sent; }));
      co_await sleepFor(5ms);
    }
  });
  // Each of the three requests, the non-replayable POST included, went out on a fresh connection.
  EXPECT_EQ(srv.accepted, 3);
  EXPECT_EQ(srv.requests.size(), 3u);
}

TEST(Transport, AReplayableRequestMeetingAClosingConnectionIsSentAgain) {
  // The server answers one request per connection while announcing keep-alive, then reads
  // the next request and closes without answering (an idle time-out racing the request). A
  // POST marked Replayable is sent again on a new connection; an unmarked one fails.
  aw::io_context io;
  // Answers one request, then reads and drops the next one and returns, which closes the
  // connection without answering it.
  RawServer srv(io, [](tcp::socket& s, RawServer& self) -> aw::awaitable<void> {
    std::string buf;
    auto r = co_await readRequest(s, buf);
    if (!r) co_return;
    self.requests.push_back(*r);
    co_await send(s, ok("one"));
    co_await readRequest(s, buf);
  });
  auto t = newTransport();
  test::RunCo(io, [&]() -> aw::awaitable<void> {
    Context ctx(io.get_executor());
    for (bool replayable : {false, true}) {
      auto first = get(srv.host(), ctx);
      auto r0 = co_await t->RoundTrip(first);
      CO_ASSERT(r0);
      (void)co_await readAll(*(*r0)->BodyStream);
      // "code=x" is 6 bytes, matching the declared ContentLength.
      StringBody b("code=x");
      auto req = get(srv.host(), ctx);
      req.Method = "POST";
      req.BodyStream = &b;
      req.ContentLength = 6;
      req.Replayable = replayable;
      auto r = co_await t->RoundTrip(req);
      if (!replayable) {
        CO_ASSERT(!r);
        EXPECT_TRUE(base::Is(r.error(), ErrUpstreamClosed())) << r.error().Message();
        continue;
      }
      CO_ASSERT(r);
      auto body = co_await readAll(*(*r)->BodyStream);
      EXPECT_EQ(body.value_or("?"), "one");
    }
  });
  // In the first pass the POST fails on the dying connection. In the second, the POST is sent
  // again on a new connection, and only that retry gets answered.
  EXPECT_EQ(srv.requests.size(), 3u);  // two GETs and the replayed POST, each answered once
}

TEST(Transport, EveryPooledConnectionClosedBehindTheTransport) {
  // Two connections parked moments ago, both closed by the server right after their
  // answers: the check before reuse skips both, so each request succeeds on a new
  // connection.
  aw::io_context io;
  RawServer srv(io, [](tcp::socket& s, RawServer& self) -> aw::awaitable<void> {
    std::string buf;
    auto r = co_await readRequest(s, buf);
    if (!r) co_return;
    self.requests.push_back(*r);
    // The 50 ms delay keeps both first exchanges open at once. The transport has to open a second
    // connection, and both then end up in the pool.
    co_await sleepFor(50ms);  // both requests are in flight together: two connections
    co_await send(s, ok("one"));
  });
  auto t = newTransport();
  test::RunCo(io, [&]() -> aw::awaitable<void> {
    Context ctx(io.get_executor());
    int done = 0;
    for (int i = 0; i < 2; i++)
      spawn(io, [&]() -> aw::awaitable<void> {
        auto req = get(srv.host(), ctx);
        auto r = co_await t->RoundTrip(req);
        if (r) (void)co_await readAll(*(*r)->BodyStream);
        done++;
      });
    // Waits until both exchanges are done and the server has closed both connections, leaving two
    // dead entries in the pool.
    CO_ASSERT(co_await test::EventuallyCo([&] { return done == 2 && srv.closed == 2; }));
    CO_ASSERT(srv.accepted == 2);
    // A non-replayable POST is included, so success shows the dead pooled connections were skipped
    // before anything was written to them.
    for (std::string method : {"GET", "POST"}) {
      StringBody b("data");
      auto req = withMethod(srv.host(), ctx, method, b);
      auto r = co_await t->RoundTrip(req);
      CO_ASSERT(r);
      auto body = co_await readAll(*(*r)->BodyStream);
      EXPECT_EQ(body.value_or("?"), "one");
      // Lets the server close this connection too before the next request, so each request again
      // finds only dead pooled connections.
      co_await test::EventuallyCo([&] { return srv.closed == srv.accepted; });
    }
  });
  EXPECT_EQ(srv.requests.size(), 4u);
}

TEST(Transport, IdleCapAndExpiry) {
  aw::io_context io;
  RawServer srv(io, [](tcp::socket& s, RawServer& self) -> aw::awaitable<void> {
    std::string buf;
    for (;;) {
      auto r = co_await readRequest(s, buf);
      if (!r) {
        self.eofs++;
        co_return;
      }
      co_await send(s, ok("x"));
    }
  });
  TransportOptions o;
  // At most one idle connection is kept, and it is closed after 200 ms idle.
  o.maxIdleConnsPerTarget = 1;
  o.idleConnTimeout = 200ms;
  auto t = newTransport(o);
  test::RunCo(io, [&]() -> aw::awaitable<void> {
    Context ctx(io.get_executor());
    // Two responses open at once need two connections; only one is kept.
    auto a = get(srv.host(), ctx), b = get(srv.host(), ctx);
    // Both responses are returned with their bodies unread. a still holds the first connection, so
    // b needs a second one.
    auto ra = co_await t->RoundTrip(a);
    auto rb = co_await t->RoundTrip(b);
    CO_ASSERT(ra && rb);
    EXPECT_EQ(srv.accepted, 2);
    co_await readAll(*(*ra)->BodyStream);
    co_await readAll(*(*rb)->BodyStream);
    // Reading both bodies to the end frees both connections. With the cap of one, the other is
    // closed, and the server sees one EOF.
    EXPECT_TRUE(co_await test::EventuallyCo([&] { return srv.eofs == 1; }));
    // The kept one is reused, then closes after the idle time-out.
    auto c = get(srv.host(), ctx);
    auto rc = co_await t->RoundTrip(c);
    CO_ASSERT(rc);
    co_await readAll(*(*rc)->BodyStream);
    EXPECT_EQ(srv.accepted, 2);
    // The kept connection was reused, since accepted is still 2. It must then be closed by the
    // idle time-out.
    EXPECT_TRUE(co_await test::EventuallyCo([&] { return srv.eofs == 2; }));
  });
}

TEST(Transport, ConnectionCapQueuesRequests) {
  aw::io_context io;
  RawServer srv(io, keepAlive([](const Req&) { return ok("capped"); }));
  TransportOptions o;
  o.maxConnsPerTarget = 1;
  auto t = newTransport(o);
  test::RunCo(io, [&]() -> aw::awaitable<void> {
    Context ctx(io.get_executor());
    auto a = get(srv.host(), ctx);
    // ra holds the only connection until its body is read further down.
    auto ra = co_await t->RoundTrip(a);
    CO_ASSERT(ra);
    // A second request waits while the first holds the only connection; a third one's
    // context ends while it waits.
    bool bDone = false, cDone = false;
    // A separate context for the third request, so cancelling it leaves the second request's
    // context untouched.
    Context cctx(io.get_executor());
    spawn(io, [&]() -> aw::awaitable<void> {
      auto b = get(srv.host(), ctx);
      auto rb = co_await t->RoundTrip(b);
      EXPECT_TRUE(rb);
      if (rb) {
        EXPECT_EQ((co_await readAll(*(*rb)->BodyStream)).value_or("?"), "capped");
      }
      bDone = true;
    });
    spawn(io, [&]() -> aw::awaitable<void> {
      auto c = get(srv.host(), cctx);
      auto rc = co_await t->RoundTrip(c);
      EXPECT_FALSE(rc);
      if (!rc) {
        EXPECT_TRUE(base::Is(rc.error(), ErrCanceled()));
      }
      cDone = true;
    });
    // After 50 ms both are still queued behind ra.
    co_await sleepFor(50ms);
    EXPECT_FALSE(bDone);
    EXPECT_FALSE(cDone);
    // Cancelling ends only the third request's wait, with ErrCanceled. The second keeps waiting.
    cctx.Cancel();
    EXPECT_TRUE(co_await test::EventuallyCo([&] { return cDone; }));
    EXPECT_FALSE(bDone);
    // Reading ra's body to its end releases the connection, and the queued second request gets it.
    EXPECT_EQ((co_await readAll(*(*ra)->BodyStream)).value_or("?"), "capped");
    EXPECT_TRUE(co_await test::EventuallyCo([&] { return bDone; }));

    // Close fails the waiters; a response in flight still completes, and its connection
    // is not pooled any more.
    auto d = get(srv.host(), ctx);
    // rd holds the connection, so the request spawned next has to queue.
    auto rd = co_await t->RoundTrip(d);
    CO_ASSERT(rd);
    bool eFailed = false;
    spawn(io, [&]() -> aw::awaitable<void> {
      auto e = get(srv.host(), ctx);
      auto re = co_await t->RoundTrip(e);
      eFailed = !re && base::Is(re.error(), ErrTransportClosed());
    });
    co_await sleepFor(20ms);
    // Close must fail the queued request with ErrTransportClosed. rd's body must still be
    // readable, and the connection must be closed afterwards instead of pooled, so the server sees
    // one EOF.
    t->Close();
    EXPECT_TRUE(co_await test::EventuallyCo([&] { return eFailed; }));
    EXPECT_EQ((co_await readAll(*(*rd)->BodyStream)).value_or("?"), "capped");
    EXPECT_TRUE(co_await test::EventuallyCo([&] { return srv.eofs == 1; }));
  });
  // The second and fourth requests took over the first request's connection.
  EXPECT_EQ(srv.accepted, 1);  // handed over on the same worker
}

TEST(Transport, ConnectionCapAcrossWorkers) {
  // Worker A keeps an idle connection; a request on worker B must get it closed and go on.
  aw::io_context srvIO, ioA, ioB;
  RawServer srv(srvIO, keepAlive([](const Req&) { return ok("w"); }));
  std::thread st([&] { srvIO.run(); });
  TransportOptions o;
  o.maxConnsPerTarget = 1;
  auto t = newTransport(o);
  // Runs one round trip on the given io_context and returns a future with the body or the error
  // message. Everything is passed as coroutine parameters, so it lives in the frame while the test
  // thread waits.
  auto onWorker = [&](aw::io_context& io) {
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    aw::co_spawn(
        io,
        [](aw::io_context& io, Transport* t, std::string host,
           std::shared_ptr<std::promise<std::string>> p) -> aw::awaitable<void> {
          Context ctx(io.get_executor());
          // A 5 s deadline makes a stuck wait end with an error message instead of blocking get()
          // for ever.
          ctx.SetDeadline(Clock::now() + 5s);
          auto req = get(host, ctx);
          auto r = co_await t->RoundTrip(req);
          if (!r) {
            p->set_value(r.error().Message());
            co_return;
          }
          p->set_value((co_await readAll(*(*r)->BodyStream)).value_or("?"));
        }(io, t.get(), srv.host(), p),
        aw::detached);
    return f;
  };
  // The work guards keep each run() going while its io_context has nothing queued.
  auto guardA = aw::make_work_guard(ioA);
  auto guardB = aw::make_work_guard(ioB);
  std::thread ta([&] { ioA.run(); });
  std::thread tb([&] { ioB.run(); });
  // The exchange on A leaves its connection idle in the pool and tied to A.
  EXPECT_EQ(onWorker(ioA).get(), "w");
  // With a cap of one, B's request is only served if A's idle connection gets closed and B opens
  // its own. That gives two accepts.
  EXPECT_EQ(onWorker(ioB).get(), "w");
  // Teardown order: close the transport, release the guards, stop and join both workers, then stop
  // the server.
  t->Close();
  guardA.reset();
  guardB.reset();
  ioA.stop();
  ioB.stop();
  ta.join();
  tb.join();
  srvIO.stop();
  st.join();
  EXPECT_EQ(srv.accepted, 2);
}

TEST(Transport, OutlivesShortLivedIoContexts) {
  // Each exchange runs on an io_context of its own: the connection it pools goes with it.
  aw::io_context srvIO;
  RawServer srv(srvIO, keepAlive([](const Req&) { return ok("short"); }));
  auto guard = aw::make_work_guard(srvIO);
  std::thread st([&] { srvIO.run(); });
  auto t = newTransport();
  for (int i = 0; i < 3; i++) {
    aw::io_context io;
    test::RunCo(io, [&]() -> aw::awaitable<void> {
      // The arguments are method, URL, headers, body, time-out and the largest response body
      // allowed.
      auto r = co_await Fetch(*t, "GET", "http://" + srv.host() + "/", Header{}, "", 5s, 100);
      CO_ASSERT(r);
      EXPECT_EQ(r->body, "short");
    });
  }
  // Polls for up to about 5 s, 500 times 10 ms, for the server to see all three connections
  // closed.
  for (int i = 0; i < 500 && srv.eofs < 3; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv.eofs, 3);
  // Three accepts: no connection survived its io_context to be reused.
  EXPECT_EQ(srv.accepted, 3);
  guard.reset();
  srvIO.stop();
  st.join();
}

TEST(Transport, ExpectContinue) {
  struct tc {
    std::string name;
    int mode;              // 0: 100 then read the body; 1: final answer at once; 2: silent until the body comes
    std::string wantBody;  // what the server saw
    int status;
  };
  for (const auto& c :
       std::vector<tc>{{"continue", 0, "payload", 200}, {"refused", 1, "", 417}, {"time-out", 2, "payload", 200}}) {
    SCOPED_TRACE(c.name);
    // Each mode runs with a 7-byte and a 20000-byte payload.
    for (bool small : {true, false}) {
      aw::io_context io;
      std::string payload = small ? "payload" : std::string(20000, 'p');
      RawServer srv(io, [&](tcp::socket& s, RawServer& self) -> aw::awaitable<void> {
        std::string buf;
        // Only the head is read first, so the server can answer before any body arrives.
        auto head = co_await readUntil(s, buf, "\r\n\r\n");
        if (!head) co_return;
        // Mode 1 refuses with 417, never reads the body, and counts the transport closing the
        // connection.
        if (c.mode == 1) {
          co_await send(s, "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n");
          if (co_await RawServer::seesEOF(s)) self.eofs++;
          co_return;
        }
        // In mode 0 the server invites the body. In mode 2 it says nothing, so the body arrives
        // only once the client's 100 ms expect-continue wait has run out.
        if (c.mode == 0) co_await send(s, "HTTP/1.1 100 Continue\r\n\r\n");
        // Content-Length is always present here, because the request declares the payload's
        // length.
        auto n = std::stoul(fieldValue(*head, "Content-Length"));
        auto body = co_await readN(s, buf, n);
        self.requests.push_back(Req{*head, body.value_or(""), ""});
        co_await send(s, ok("done"));
        co_await RawServer::seesEOF(s);
      });
      TransportOptions o;
      o.expectContinueTimeout = 100ms;
      auto t = newTransport(o);
      test::RunCo(io, [&]() -> aw::awaitable<void> {
        Context ctx(io.get_executor());
        StringBody b(payload);
        auto req = get(srv.host(), ctx);
        req.Method = "POST";
        req.Headers.Add("Expect", "100-continue");
        req.BodyStream = &b;
        req.ContentLength = int64_t(payload.size());
        auto r = co_await t->RoundTrip(req);
        CO_ASSERT(r);
        EXPECT_EQ((*r)->Status, c.status);
        co_await readAll(*(*r)->BodyStream);
        if (c.mode == 1) {
          // Not reused: the upstream may still wait for the body.
          EXPECT_TRUE(co_await test::EventuallyCo([&] { return srv.eofs == 1; }));
          // For the large payload the transport must not have called Read at all. For the small
          // one, early bytes are allowed.
          if (!small) {
            EXPECT_EQ(b.reads, 0);
          }
        }
      });
      if (c.mode != 1) {
        // In modes 0 and 2 the server received the whole payload exactly once.
        ASSERT_EQ(srv.requests.size(), 1u);
        EXPECT_EQ(srv.requests[0].body, payload);
      }
    }
  }
}

TEST(Transport, EarlyAnswerAndBodyErrors) {
  aw::io_context io;
  // Answers 413 after the head and closes, without reading the body.
  RawServer early(io, [](tcp::socket& s, RawServer&) -> aw::awaitable<void> {
    std::string buf;
    if (!co_await readUntil(s, buf, "\r\n\r\n")) co_return;
    // The server answers before reading any of the body, then closes the socket explicitly.
    co_await send(s, "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbig");
    s.close();
  });
  RawServer sink(io, keepAlive([](const Req&) { return ok(""); }));
  auto t = newTransport();
  test::RunCo(io, [&]() -> aw::awaitable<void> {
    Context ctx(io.get_executor());
    EndlessBody endless;
    auto req = get(early.host(), ctx);
    req.Method = "POST";
    req.BodyStream = &endless;
    // The body has unknown length and no end. Only the early answer can stop the upload.
    req.ContentLength = -1;
    auto r = co_await t->RoundTrip(req);
    CO_ASSERT(r);
    EXPECT_EQ((*r)->Status, 413);
    EXPECT_EQ((co_await readAll(*(*r)->BodyStream)).value_or("?"), "big");
    // Under 1 GiB pulled shows the transport stopped reading the endless body once the 413
    // arrived.
    EXPECT_LT(endless.sent, size_t(1) << 30);

    // The request body fails: the round trip fails with that cause.
    for (int64_t len : {int64_t(-1), int64_t(100000)}) {
      // 50000 bytes in 1000-byte pieces, then the ErrBodyTooLarge error instead of an end.
      StringBody b(std::string(50000, 'b'), 1000, ErrBodyTooLarge());
      auto req2 = get(sink.host(), ctx);
      req2.Method = "POST";
      req2.BodyStream = &b;
      req2.ContentLength = len;
      auto r2 = co_await t->RoundTrip(req2);
      CO_ASSERT(!r2);
      EXPECT_TRUE(base::Is(r2.error(), ErrBodyTooLarge())) << r2.error().Message();
    }
  });
  // Neither failed upload reached the sink complete. A declared length was never met, and a
  // chunked body never got its final chunk.
  EXPECT_TRUE(sink.requests.empty());
}

TEST(Transport, CancellationClosesTheUpstreamConnection) {
  aw::io_context io;
  // mode via the target: "/head" never answers; "/body" sends a head and part of the body.
  RawServer srv(io, [](tcp::socket& s, RawServer& self) -> aw::awaitable<void> {
    std::string buf;
    auto r = co_await readRequest(s, buf);
    if (!r) co_return;
    // "/body" declares 100 bytes and sends 4, so the exchange is cut off while the body is being
    // read.
    if (r->head.starts_with("GET /body")) co_await send(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    if (co_await RawServer::seesEOF(s)) self.eofs++;
  });
  auto t = newTransport();
  test::RunCo(io, [&]() -> aw::awaitable<void> {
    // Each target gets a fresh context, cancelled 50 ms later by a spawned coroutine. The context
    // outlives it because the round trip, or the body read, blocks until that cancellation.
    for (std::string target : {"/head", "/body"}) {
      Context ctx(io.get_executor());
      spawn(io, [&]() -> aw::awaitable<void> {
        co_await sleepFor(50ms);
        ctx.Cancel();
      });
      auto req = get(srv.host(), ctx, target);
      auto r = co_await t->RoundTrip(req);
      base::Error err;
      // "/head" is cancelled inside RoundTrip. "/body" gets its response, and the cancellation
      // then surfaces from the body read.
      if (target == "/head") {
        CO_ASSERT(!r);
        err = r.error();
      } else {
        CO_ASSERT(r);
        auto b = co_await readAll(*(*r)->BodyStream);
        CO_ASSERT(!b);
        err = b.error();
      }
      EXPECT_TRUE(base::Is(err, ErrCanceled())) << err.Message();
    }
    // The transport closed both cancelled connections.
    EXPECT_TRUE(co_await test::EventuallyCo([&] { return srv.eofs == 2; }));
    // A deadline reads as a time-out.
    Context dctx(io.get_executor());
    dctx.SetDeadline(Clock::now() + 50ms);
    auto req = get(srv.host(), dctx, "/head");
    auto r = co_await t->RoundTrip(req);
    CO_ASSERT(!r);
    EXPECT_TRUE(base::Is(r.error(), ErrDeadlineExceeded()));
    EXPECT_TRUE(IsTimeout(r.error()));
  });
  // Each of the three exchanges used a connection of its own.
  EXPECT_EQ(srv.accepted, 3);
}

TEST(Transport, SwitchingProtocolsHandsOverTheConnection) {
  aw::io_context io;
  RawServer srv(io, [](tcp::socket& s, RawServer&) -> aw::awaitable<void> {
    std::string buf;
    if (!co_await readRequest(s, buf)) co_return;
    // "hi" follows the head in the same write, so the transport has to hand back bytes it read
    // past the head.
    co_await send(s, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nhi");
    // Echo from here on.
    for (;;) {
      // Bytes readRequest buffered past the head are echoed first. After that, each read is echoed
      // back as it comes.
      if (buf.empty() && !co_await more(s, buf)) co_return;
      if (!co_await send(s, buf)) co_return;
      buf.clear();
    }
  });
  TransportOptions o;
  // A cap of one, so the second request below only succeeds if the upgraded connection has left
  // the cap.
  o.maxConnsPerTarget = 1;
  auto t = newTransport(o);
  test::RunCo(io, [&]() -> aw::awaitable<void> {
    Context ctx(io.get_executor());
    auto req = get(srv.host(), ctx);
    req.Headers.Add("Connection", "Upgrade");
    req.Headers.Add("Upgrade", "echo");
    auto r = co_await t->RoundTrip(req);
    CO_ASSERT(r);
    EXPECT_EQ((*r)->Status, 101);
    CO_ASSERT((*r)->Upgraded != nullptr);
    EXPECT_EQ((*r)->UpgradedBuffered, "hi");
    Stream& up = *(*r)->Upgraded;
    // The four bytes may come back in several reads, so the loop gathers until it has all of them.
    CO_ASSERT(co_await up.Write(std::string_view("ping")));
    std::string got;
    char tmp[16];
    while (got.size() < 4) {
      auto n = co_await up.ReadSome(tmp);
      CO_ASSERT(n);
      got.append(tmp, *n);
    }
    EXPECT_EQ(got, "ping");
    // The upgraded connection no longer counts against the cap.
    auto req2 = get(srv.host(), ctx);
    req2.Headers.Add("Upgrade", "echo");
    auto r2 = co_await t->RoundTrip(req2);
    EXPECT_TRUE(r2);
  });
}

TEST(Transport, TLSWithCustomRoots) {
  // Test certificates for localhost. The server and client configurations below both draw on them.
  PKI pki;
  auto scfg = LocalhostServerConfig(pki);
  ASSERT_TRUE(scfg);
  aw::io_context io;
  RawServer srv(io, [&](tcp::socket& s, RawServer& self) -> aw::awaitable<void> {
    auto st = co_await AcceptTLS(std::move(s), scfg, 5s);
    if (!st) co_return;
    // Here eofs counts successful TLS handshakes, not EOFs.
    self.eofs++;  // handshakes that succeeded
    std::string buf;
    char tmp[4096];
    for (;;) {
      // Only heads are read, and nothing after them is consumed as a body.
      while (buf.find("\r\n\r\n") == std::string::npos) {
        auto n = co_await (*st)->ReadSome(tmp);
        if (!n) co_return;
        buf.append(tmp, *n);
      }
      buf.erase(0, buf.find("\r\n\r\n") + 4);
      if (!co_await (*st)->Write(std::string_view(ok("secure")))) co_return;
    }
  });
  // The client trusts the test PKI's root.pem.
  auto ccfg = TLSClientConfig::New(TLSClientOptions{.rootCAFile = pki.path("root.pem")});
  ASSERT_TRUE(ccfg);
  TransportOptions o;
  o.tls = *ccfg;
  auto t = newTransport(o);
  std::string port = std::to_string(srv.acc.local_endpoint().port());
  test::RunCo(io, [&]() -> aw::awaitable<void> {
    Context ctx(io.get_executor());
    for (int i = 0; i < 3; i++) {
      auto req = get("localhost:" + port, ctx);
      req.Scheme = "https";
      auto r = co_await t->RoundTrip(req);
      CO_ASSERT(r);
      EXPECT_EQ((co_await readAll(*(*r)->BodyStream)).value_or("?"), "secure");
    }
    // One handshake for three requests means the TLS connection was pooled and reused.
    EXPECT_EQ(srv.eofs, 1);
    // The certificate names localhost, not the address.
    auto req = get("127.0.0.1:" + port, ctx);
    req.Scheme = "https";
    auto r = co_await t->RoundTrip(req);
    CO_ASSERT(!r);
    EXPECT_FALSE(base::Is(r.error(), ErrDial()));
    EXPECT_NE(r.error().Message().find("tls handshake"), std::string::npos) << r.error().Message();
  });
}

TEST(Fetch, JSONGetAndFormPostWithTimeOut) {
  aw::io_context io;
  RawServer srv(io, [](tcp::socket& s, RawServer& self) -> aw::awaitable<void> {
    std::string buf;
    for (;;) {
      auto r = co_await readRequest(s, buf);
      if (!r) co_return;
      self.requests.push_back(*r);
      // "/slow" never answers. The server waits for the client to close.
      if (r->head.starts_with("GET /slow")) {
        co_await RawServer::seesEOF(s);
        co_return;
      }
      // A POST is answered with its body wrapped in JSON. Anything else gets a fixed JSON body.
      std::string body = r->head.starts_with("POST") ? "{\"got\":\"" + r->body + "\"}" : "{\"keys\":[]}";
      co_await send(s, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                   body.size(), body));
    }
  });
  auto t = newTransport();
  test::RunCo(io, [&]() -> aw::awaitable<void> {
    Header h;
    h.Add("Accept", "application/json");
    auto g = co_await Fetch(*t, "GET", "http://" + srv.host() + "/keys?x=1#frag", h, "", 2s, 1 << 20);
    CO_ASSERT(g);
    EXPECT_EQ(g->status, 200);
    EXPECT_EQ(g->body, "{\"keys\":[]}");
    EXPECT_EQ(g->headers.Get("Content-Type"), "application/json");
    // The fragment is not sent on the wire. The query string is kept in the target.
    EXPECT_TRUE(srv.requests.back().head.starts_with("GET /keys?x=1 HTTP/1.1\r\n"));

    Header f;
    f.Add("Content-Type", "application/x-www-form-urlencoded");
    Context parent(io.get_executor());
    // An optional parent context is passed as a last argument.
    auto p = co_await Fetch(*t, "POST", "http://" + srv.host(), f, "a=1&b=2", 2s, 1 << 20, &parent);
    CO_ASSERT(p);
    EXPECT_EQ(p->body, "{\"got\":\"a=1&b=2\"}");
    // A URL without a path is sent with target "/".
    EXPECT_TRUE(srv.requests.back().head.starts_with("POST / HTTP/1.1\r\n"));

    auto small = co_await Fetch(*t, "GET", "http://" + srv.host() + "/keys", h, "", 2s, 4);
    CO_ASSERT(!small);
    // The 11-byte JSON body exceeds the 4-byte limit, which gives that exact message.
    EXPECT_EQ(small.error().Message(), "response body larger than 4 bytes");

    auto slow = co_await Fetch(*t, "GET", "http://" + srv.host() + "/slow", h, "", 100ms, 1 << 20);
    CO_ASSERT(!slow);
    // The 100 ms limit passed to Fetch is reported as a time-out.
    EXPECT_TRUE(IsTimeout(slow.error())) << slow.error().Message();

    // Rejected URLs: an unsupported scheme, an empty host, no scheme at all, and user info in the
    // authority.
    for (std::string bad : {"ftp://x/", "http:///x", "nohost", "http://u@h/"})
      EXPECT_FALSE(co_await Fetch(*t, "GET", bad, h, "", 1s, 10)) << bad;
  });
}

}  // namespace
}  // namespace vorn::http
