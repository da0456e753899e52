// Upstream connections on loopback: the TCP connect step (round trip, socket options,
// refused ports, the time-out) and the client TLS handshake against AcceptTLS (verification
// of the chain and the name, SNI, ALPN, client certificates, the handshake time-out).
#include "http/dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "http/tls.h"
#include "support/async.h"
#include "test_pki.h"

namespace vorn::http {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

tcp::acceptor listen(asio::io_context& io, int backlog = asio::socket_base::max_listen_connections) {
  tcp::acceptor a(io);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  a.open(ep.protocol());
  a.bind(ep);
  a.listen(backlog);
  return a;
}

// Reads one message and writes it back.
asio::awaitable<void> echoOnce(Stream& s) {
  char buf[256];
  auto n = co_await s.ReadSome(buf);
  if (n) co_await s.Write(std::string_view(buf, *n));
}

// Writes `msg` and reads the answer.
asio::awaitable<std::string> roundTrip(Stream& s, std::string msg) {
  if (auto st = co_await s.Write(msg); !st) co_return "write: " + st.error().Message();
  char buf[256];
  auto n = co_await s.ReadSome(buf);
  if (!n) co_return "read: " + n.error().Message();
  co_return std::string(buf, *n);
}

int intOption(Stream& s, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(s.Socket().native_handle(), level, name, &v, &len);
  return v;
}

TEST(DialTest, ConnectsAndSetsUpTheSocket) {
  asio::io_context io;
  auto acc = listen(io);
  uint16_t port = acc.local_endpoint().port();
  // "localhost" goes through the resolver; where it names ::1 first, that address is refused
  // and the next one is tried.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto sock = co_await acc.async_accept(asio::use_awaitable);
          auto s = NewTCPStream(std::move(sock));
          co_await echoOnce(*s);
        },
        asio::detached);
    auto s = test::RunCo(io, Dial(io.get_executor(), host, port, 5s));
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ((*s)->RemoteAddr(), fmt::format("127.0.0.1:{}", port));
    EXPECT_EQ(test::RunCo(io, roundTrip(**s, "ping")), "ping");
    EXPECT_EQ(intOption(**s, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(intOption(**s, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(**s, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(intOption(**s, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(intOption(**s, IPPROTO_TCP, TCP_KEEPCNT), 3);
  }
}

TEST(DialTest, RefusedPortIsADialError) {
  asio::io_context io;
  uint16_t port;
  {
    auto acc = listen(io);
    port = acc.local_endpoint().port();
  }  // closed: nothing listens there now
  auto s = test::RunCo(io, Dial(io.get_executor(), "127.0.0.1", port, 5s));
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrDial()));
  EXPECT_EQ(s.error().Message(), fmt::format("dial tcp 127.0.0.1:{}: Connection refused", port));
}

TEST(DialTest, TimesOutAgainstAFullAcceptQueue) {
  asio::io_context io;
  auto acc = listen(io, 0);
  uint16_t port = acc.local_endpoint().port();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Never accepted: once the queue is full, the kernel drops further SYNs and a connect
  // waits. A connect still pending after a moment shows the queue is full.
  std::vector<int> fds;
  bool full = false;
  for (int i = 0; i < 8 && !full; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    fds.push_back(fd);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::usleep(50000);
    fd_set w;
    FD_ZERO(&w);
    FD_SET(fd, &w);
    timeval tv{0, 0};
    full = ::select(fd + 1, nullptr, &w, nullptr, &tv) == 0;
  }
  if (!full) {
    for (int fd : fds) ::close(fd);
    GTEST_SKIP() << "the accept queue did not fill on this system";
  }
  auto s = test::RunCo(io, Dial(io.get_executor(), "127.0.0.1", port, 200ms));
  for (int fd : fds) ::close(fd);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrDial()));
  EXPECT_EQ(s.error().Message(), fmt::format("dial tcp 127.0.0.1:{}: i/o timeout", port));
}

// --- TLS ---

class ConnectTLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new PKI(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    server_ = LocalhostServerConfig(*pki_);
    ASSERT_NE(server_, nullptr);
  }
  std::shared_ptr<TLSClientConfig> client(TLSClientOptions o) {
    auto c = TLSClientConfig::New(std::move(o));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }

  // What the server saw of one TLS connection.
  struct Seen {
    base::Status handshake;
    TLSState state;
  };
  // Serves one connection with AcceptTLS (echoing one message) while the client dials
  // "localhost"'s address and runs ConnectTLS with `host`.
  base::Result<std::unique_ptr<Stream>> connect(const std::shared_ptr<TLSClientConfig>& cfg, Seen& seen,
                                                std::string host = "localhost") {
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto sock = co_await acc_.async_accept(asio::use_awaitable);
          auto s = co_await AcceptTLS(std::move(sock), server_, 5s);
          if (!s) {
            seen.handshake = base::Fail(s.error());
            co_return;
          }
          seen.state = *(*s)->TLS();
          co_await echoOnce(**s);
        },
        asio::detached);
    return test::RunCo(io_, [&]() -> asio::awaitable<base::Result<std::unique_ptr<Stream>>> {
      auto tcp = co_await Dial(io_.get_executor(), "127.0.0.1", acc_.local_endpoint().port(), 5s);
      if (!tcp) co_return base::Fail(tcp.error());
      co_return co_await ConnectTLS(std::move(*tcp), cfg, host, 5s);
    }());
  }

  static PKI* pki_;
  asio::io_context io_;
  tcp::acceptor acc_ = listen(io_);
  std::shared_ptr<TLSServerConfig> server_;
};
PKI* ConnectTLSTest::pki_ = nullptr;

TEST_F(ConnectTLSTest, VerifiedHandshakeAndRoundTrip) {
  auto cfg = client({.rootCAFile = pki_->path("root.pem"), .alpn = {"http/1.1"}});
  // The second connection resumes the session the first one stored.
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    Seen seen;
    auto s = connect(cfg, seen);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(test::RunCo(io_, roundTrip(**s, "ping")), "ping");
    const TLSState* st = (*s)->TLS();
    ASSERT_NE(st, nullptr);
    EXPECT_TRUE(st->handshakeComplete);
    EXPECT_EQ(st->version, "TLSv1.3");
    EXPECT_FALSE(st->cipher.empty());
    EXPECT_EQ(st->alpn, "http/1.1");
    // The leaf and the intermediate, each once.
    ASSERT_EQ(st->peerCertificates.size(), 2u);
    EXPECT_EQ(st->peerCertificates[0], der(pki_->server.cert));
    EXPECT_EQ(st->peerCertificates[1], der(pki_->inter.cert));
    EXPECT_EQ(seen.state.serverName, "localhost");
  }
  // The server resumed the second handshake (the client's stream ended without close_notify).
  EXPECT_EQ(SSL_CTX_sess_hits(server_->Context()), 1);
}

TEST_F(ConnectTLSTest, RefusesCertificatesThatDoNotVerify) {
  struct Case {
    const char* name;
    std::string roots, serverName, host, want;
  };
  const Case cases[] = {
      {"wrong name", pki_->path("root.pem"), "other.example", "localhost",
       "tls handshake: certificate verify failed: hostname mismatch"},
      {"address not in the certificate", pki_->path("root.pem"), "", "127.0.0.1",
       "tls handshake: certificate verify failed: IP address mismatch"},
      // A leaf is no authority: the chain ends at an unknown issuer.
      {"untrusted authority", pki_->path("second.pem"), "", "localhost",
       "tls handshake: certificate verify failed: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    auto s = connect(client({.rootCAFile = c.roots, .serverName = c.serverName}), seen, c.host);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.want);
    EXPECT_FALSE(base::Is(s.error(), ErrDial()));
    // Let the server see the alert before the next case.
    io_.restart();
    while (io_.poll() > 0) {
    }
  }
}

TEST_F(ConnectTLSTest, PresentsTheClientCertificate) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, pki_->clientCA.cert);
  auto st = server_->SetClientAuth(std::make_shared<ClientAuthConfig>(ClientAuthConfig{store, true, {}}));
  X509_STORE_free(store);
  ASSERT_TRUE(st) << st.error().Message();

  auto cfg =
      client({.rootCAFile = pki_->path("root.pem"), .certificate = LoadCert(*pki_, "client.pem", "client-key.pem")});
  Seen seen;
  auto s = connect(cfg, seen);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(test::RunCo(io_, roundTrip(**s, "ping")), "ping");
  ASSERT_TRUE(seen.handshake) << seen.handshake.error().Message();
  ASSERT_FALSE(seen.state.peerCertificates.empty());
  EXPECT_EQ(seen.state.peerCertificates[0], der(pki_->client.cert));
}

TEST_F(ConnectTLSTest, HandshakeTimesOutAgainstASilentServer) {
  std::optional<tcp::socket> held;  // accepted, never answered
  acc_.async_accept([&](boost::system::error_code, tcp::socket s) { held.emplace(std::move(s)); });
  auto cfg = client({.rootCAFile = pki_->path("root.pem")});
  auto s = test::RunCo(io_, [&]() -> asio::awaitable<base::Result<std::unique_ptr<Stream>>> {
    auto tcp = co_await Dial(io_.get_executor(), "127.0.0.1", acc_.local_endpoint().port(), 5s);
    if (!tcp) co_return base::Fail(tcp.error());
    co_return co_await ConnectTLS(std::move(*tcp), cfg, "localhost", 200ms);
  }());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "tls handshake: timeout");
}

}  // namespace
}  // namespace vorn::http
