/*
 * Tests listener address parsing and socket options, server shutdown with tracked connections, the
 * error for a request body cut short, and round-robin worker choice. Listener tests run
 * synchronously on a local io_context. Server tests run a Server on Workers, talk to it over
 * blocking asio sockets and wait on std::promise values set by server-side callbacks.
 */
#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <future>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace vorn::http {
namespace {

using namespace std::chrono_literals;

// IPv6 support is probed by opening an IPv6 acceptor and binding it to loopback port 0; cases that
// need IPv6 are skipped when this fails.
bool haveIPv6() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(asio::ip::tcp::v6(), ec);
  if (!ec) a.bind({asio::ip::address_v6::loopback(), 0}, ec);
  return !ec;
}

TEST(Listener, BindsTheAddressForms) {
  asio::io_context io;
  struct tc {
    std::string addr;
    std::string prefix;  // of Address()
    bool needsV6;
  };
  // ":0" binds the IPv6 any address; the block below checks that it also accepts IPv4, that is,
  // dual stack.
  for (const auto& c : std::vector<tc>{{"127.0.0.1:0", "127.0.0.1:", false},
                                       {"localhost:0", "127.0.0.1:", false},
                                       {":0", "[::]:", true},
                                       {"[::1]:0", "[::1]:", true}}) {
    if (c.needsV6 && !haveIPv6()) continue;
    auto l = Listener::Listen(io, c.addr, false);
    ASSERT_TRUE(l.has_value()) << c.addr << ": " << l.error().Message();
    EXPECT_TRUE((*l)->Address().starts_with(c.prefix)) << (*l)->Address();
    EXPECT_NE((*l)->Port(), 0);
    if (c.addr == ":0") {  // dual stack: IPv4 clients get in too
      asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), (*l)->Port()}, ec);
      EXPECT_FALSE(ec) << ec.message();
    }
  }
  // Refused forms: no port, a port above 65535, a non-numeric port, an unclosed bracket, an IPv6
  // address without brackets, and a name under the reserved ".invalid" domain that cannot resolve.
  for (std::string bad : {"nope", "127.0.0.1:99999", "127.0.0.1:x", "[::1:0", "a:b:0", "no.such.host.invalid:0"}) {
    EXPECT_FALSE(Listener::Listen(io, bad, false).has_value()) << bad;
  }
}

// Two listeners with the reuse flag can share a port, while a third without it gets the OS bind
// error.
TEST(Listener, PortReuseLetsTwoListenersShareAnAddress) {
  asio::io_context io;
  auto a = Listener::Listen(io, "127.0.0.1:0", true);
  ASSERT_TRUE(a.has_value());
  std::string addr = "127.0.0.1:" + std::to_string((*a)->Port());
  auto b = Listener::Listen(io, addr, true);
  EXPECT_TRUE(b.has_value()) << b.error().Message();
  auto c = Listener::Listen(io, addr, false);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "bind: Address already in use");
}

// Returns -1 when getsockopt fails, since v starts at that value.
int intOption(asio::ip::tcp::socket& s, int level, int opt) {
  int v = -1;
  socklen_t n = sizeof v;
  getsockopt(s.native_handle(), level, opt, &v, &n);
  return v;
}

// Keepalive on, with 60 s idle before probing, 15 s between probes and 4 probes before the
// connection is dropped.
void expectKeepAliveDefaults(asio::ip::tcp::socket& s) {
  EXPECT_EQ(intOption(s, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(s, IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(intOption(s, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(intOption(s, IPPROTO_TCP, TCP_KEEPCNT), 4);
}

// A connection accepted on a fresh loopback listener; `client` holds its other end.
asio::ip::tcp::socket acceptOne(asio::io_context& io, asio::ip::tcp::socket& client) {
  // On failure this returns an unopened socket after recording the failure. On success the
  // listener is destroyed on return, while the accepted socket lives on.
  auto l = Listener::Listen(io, "127.0.0.1:0", false);
  if (!l) {
    ADD_FAILURE() << l.error().Message();
    return asio::ip::tcp::socket(io);
  }
  client.connect({asio::ip::make_address("127.0.0.1"), (*l)->Port()});
  return (*l)->Acceptor().accept();
}

TEST(Listener, AcceptedSocketsGetKeepAlive) {
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  asio::ip::tcp::socket s = acceptOne(io, client);
  SetKeepAlive(s);
  expectKeepAliveDefaults(s);
}

TEST(Listener, AcceptedSocketsInheritNoDelayAndKeepAlive) {
  // The accept loop sets nothing per connection: the listening socket carries the options.
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  asio::ip::tcp::socket s = acceptOne(io, client);
  EXPECT_EQ(intOption(s, IPPROTO_TCP, TCP_NODELAY), 1);
  expectKeepAliveDefaults(s);
}

class nopHandler final : public Handler {
 public:
  asio::awaitable<void> ServeHTTP(ResponseWriter&, Request&) override { co_return; }
};

// A connection that finishes when asked (or never, when stubborn).
class fakeConn final : public TrackedConn {
 public:
  // BeginShutdown posts Untrack to the worker instead of calling it directly, so the untrack
  // happens later on that thread. A stubborn connection never untracks, which forces Shutdown to
  // wait until its deadline.
  fakeConn(Server& s, asio::io_context& io, bool stubborn) : srv_(s), io_(io), stubborn_(stubborn) {}
  void BeginShutdown() override {
    if (!stubborn_) asio::post(io_, [this] { srv_.Untrack(this); });
  }
  void ForceClose() override { forced++; }
  std::atomic<int> forced{0};

 private:
  Server& srv_;
  asio::io_context& io_;
  bool stubborn_;
};

// The first block checks that a polite connection lets Shutdown succeed and that serving ends with
// ErrServerClosed. The second block, without a listener, checks the deadline error and that Close
// force-closes each leftover connection once.
TEST(Server, ShutdownWaitsForConnectionsUpToTheDeadline) {
  Workers w(1);
  nopHandler h;
  {
    Server srv(w, h, ServerOptions{});
    auto l = Listener::Listen(w.At(0), "127.0.0.1:0", false);
    ASSERT_TRUE(l.has_value());
    std::promise<base::Error> ended;
    srv.Serve(std::move(*l), [&](base::Error e) { ended.set_value(e); });
    fakeConn polite(srv, w.At(0), false);
    ASSERT_TRUE(srv.Track(&polite));
    EXPECT_TRUE(srv.Shutdown(Clock::now() + 5s).has_value());
    EXPECT_TRUE(base::Is(ended.get_future().get(), ErrServerClosed()));
    fakeConn late(srv, w.At(0), false);
    EXPECT_FALSE(srv.Track(&late));  // no new connections while shutting down
  }
  {
    Server srv(w, h, ServerOptions{});
    fakeConn stubborn(srv, w.At(0), true);
    ASSERT_TRUE(srv.Track(&stubborn));
    auto start = Clock::now();
    auto st = srv.Shutdown(start + 100ms);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "context deadline exceeded");
    EXPECT_GE(Clock::now(), start + 100ms);
    srv.Close();
    EXPECT_EQ(stubborn.forced.load(), 1);
    // The stubborn connection is untracked by hand before it leaves scope, since it never does so
    // itself.
    srv.Untrack(&stubborn);
  }
}

// Reads the request body to its end and reports how the reading ended.
class bodyReader final : public Handler {
 public:
  // Reads in 64-byte chunks until Read fails or returns 0; a clean end reports a
  // default-constructed Error.
  asio::awaitable<void> ServeHTTP(ResponseWriter&, Request& r) override {
    char buf[64];
    base::Error err;
    for (;;) {
      auto n = co_await r.BodyStream->Read(std::span<char>(buf, sizeof buf));
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
    }
    ended.set_value(err);
  }
  std::promise<base::Error> ended;
};

// A request body cut short is the same "unexpected EOF" the client transport reports for a
// response body cut short, so one Is() check covers both sides.
TEST(Server, ARequestBodyCutShortIsAnUnexpectedEOF) {
  Workers w(1);
  bodyReader h;
  Server srv(w, h, ServerOptions{});
  auto l = Listener::Listen(w.At(0), "127.0.0.1:0", false);
  ASSERT_TRUE(l.has_value());
  uint16_t port = (*l)->Port();
  srv.Serve(std::move(*l));
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  // The header announces 10 body bytes but only 3 are sent, and the send side is then shut down,
  // so the server sees EOF mid-body.
  std::string req = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc";
  asio::write(s, asio::buffer(req));
  s.shutdown(asio::ip::tcp::socket::shutdown_send);
  auto f = h.ended.get_future();
  // The wait is capped at five seconds, so a server that never ends the read fails the test
  // instead of hanging it.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  base::Error err = f.get();
  EXPECT_TRUE(base::Is(err, ErrUnexpectedEOF())) << err.Message();
  EXPECT_EQ(err.Message(), "unexpected EOF");
  (void)srv.Shutdown(Clock::now() + 2s);
  srv.Close();
}

// With three contexts, Next repeats every third call, so calls 0 and 3 and calls 2 and 5 return
// the same context.
TEST(Workers, SpreadsRoundRobin) {
  Workers w(3);
  EXPECT_EQ(w.Size(), 3u);
  asio::io_context* seen[6];
  for (auto& s : seen) s = &w.Next();
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  EXPECT_EQ(seen[0], seen[3]);
  EXPECT_EQ(seen[2], seen[5]);
}

}  // namespace
}  // namespace vorn::http
