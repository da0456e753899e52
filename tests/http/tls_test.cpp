// TLS server contexts and streams against a real OpenSSL client on loopback: ALPN choice,
// certificates chosen per handshake, client certificates, versions and suites, resumption,
// and the stream's reads, gathered writes and close_notify.
#include "http/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "test_pki.h"

namespace vorn::http {
namespace {

using asio::ip::tcp;

// --- the server side: AcceptTLS on an io_context thread ---

// What the server saw of one connection.
struct Outcome {
  base::Status handshake;
  TLSState state;
  std::string received;      // what the client sent before its close_notify
  base::Status endOfStream;  // the read after that: ErrEOF expected
};

using Action = std::function<asio::awaitable<void>(Stream&, Outcome&)>;

// Reads one message, answers "echo:" + message in a gathered write, sends close_notify and
// reads on until the client's end of stream.
asio::awaitable<void> echo(Stream& s, Outcome& o) {
  char buf[256];
  auto n = co_await s.ReadSome(buf);
  if (!n) {
    o.endOfStream = base::Fail(n.error());
    co_return;
  }
  o.received.assign(buf, *n);
  std::string_view parts[] = {"echo:", o.received};
  if (auto st = co_await s.Write(parts); !st) {
    o.endOfStream = st;
    co_return;
  }
  co_await s.CloseWrite();
  auto more = co_await s.ReadSome(buf);
  o.endOfStream = more ? base::Failf("unexpected {} more bytes", *more) : base::Fail(more.error());
}

class Server {
 public:
  explicit Server(std::shared_ptr<TLSServerConfig> cfg) : cfg_(std::move(cfg)), acceptor_(io_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

  // Serves the next connection; the future resolves once the action is done.
  std::future<Outcome> AcceptOne(Action action = echo, std::chrono::nanoseconds timeout = std::chrono::seconds(10)) {
    auto done = std::make_shared<std::promise<Outcome>>();
    auto fut = done->get_future();
    asio::co_spawn(
        io_,
        [this, action, timeout, done]() -> asio::awaitable<void> {
          Outcome o;
          tcp::socket sock = co_await acceptor_.async_accept(asio::use_awaitable);
          auto s = co_await AcceptTLS(std::move(sock), cfg_, timeout);
          if (!s) {
            o.handshake = base::Fail(s.error());
          } else {
            o.state = *(*s)->TLS();
            co_await action(**s, o);
            (*s)->Close();
          }
          done->set_value(std::move(o));
        },
        asio::detached);
    return fut;
  }

 private:
  std::shared_ptr<TLSServerConfig> cfg_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// --- the client side: a blocking OpenSSL client ---

struct ClientOptions {
  std::vector<std::string> alpn{};
  std::string certFile{}, keyFile{};
  std::string rootFile{};  // verify the server against it when set
  int maxVersion = 0;
  std::string tls12Ciphers{};  // restricts TLS 1.2 suites (and lowers the security level)
  std::string groups{};
  SSL_SESSION* session = nullptr;
};

struct Client {
  bool connected = false;  // the handshake finished on the client side
  std::string reason;      // the client's error otherwise
  std::string reply;       // all the server sent, up to its close_notify
  bool closeNotify = false;
  bool reused = false;
  std::string alpn;
  std::string serverLeaf;  // DER of the certificate the server presented
  int serverChainLength = 0;
  std::shared_ptr<SSL_SESSION> session;  // for resumption
};

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connects, sends "ping", reads the whole answer and closes with close_notify.
Client runClient(uint16_t port, const ClientOptions& o, std::string_view message = "ping") {
  Client c;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (o.maxVersion != 0) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, o.maxVersion);
  }
  // Old versions and CBC suites need the lowest security level on the client side, or the
  // client refuses them itself and the test proves nothing about the server.
  SSL_CTX_set_cipher_list(ctx,
                          o.tls12Ciphers.empty() ? "DEFAULT:@SECLEVEL=0" : (o.tls12Ciphers + ":@SECLEVEL=0").c_str());
  if (!o.groups.empty()) SSL_CTX_set1_groups_list(ctx, o.groups.c_str());
  if (!o.rootFile.empty()) {
    SSL_CTX_load_verify_file(ctx, o.rootFile.c_str());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  if (!o.certFile.empty()) {
    SSL_CTX_use_certificate_file(ctx, o.certFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, o.keyFile.c_str(), SSL_FILETYPE_PEM);
  }
  if (!o.alpn.empty()) {
    std::string wire;
    for (const auto& p : o.alpn) wire += static_cast<char>(p.size()) + p;
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()), wire.size());
  }
  int fd = connectLoopback(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  if (o.session != nullptr) SSL_set_session(ssl, o.session);
  if (SSL_connect(ssl) == 1) {
    c.connected = true;
    c.reused = SSL_session_reused(ssl) == 1;
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl, &p, &n);
    c.alpn.assign(reinterpret_cast<const char*>(p), p != nullptr ? n : 0);
    if (X509* leaf = SSL_get0_peer_certificate(ssl)) c.serverLeaf = der(leaf);
    c.serverChainLength = sk_X509_num(SSL_get_peer_cert_chain(ssl));
    SSL_write(ssl, message.data(), static_cast<int>(message.size()));
    char buf[4096];
    for (;;) {
      int r = SSL_read(ssl, buf, sizeof buf);
      if (r <= 0) {
        c.closeNotify = SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN;
        const char* reason = ERR_reason_error_string(ERR_peek_last_error());
        if (!c.closeNotify) c.reason = reason != nullptr ? reason : "read failed";
        break;
      }
      c.reply.append(buf, static_cast<size_t>(r));
    }
    c.session.reset(SSL_get1_session(ssl), SSL_SESSION_free);
    SSL_shutdown(ssl);
  } else {
    const char* r = ERR_reason_error_string(ERR_peek_last_error());
    c.reason = r != nullptr ? r : "handshake failed";
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return c;
}

// --- tests ---

class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The blocking client writes with write(2): a server that hung up must not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    pki_ = new PKI();
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    cfg_ = LocalhostServerConfig(*pki_);
    ASSERT_NE(cfg_, nullptr);
    server_.emplace(cfg_);
  }
  static std::shared_ptr<const Certificate> load(const char* cert, const char* key) {
    return LoadCert(*pki_, cert, key);
  }
  // One connection: the client's view and the server's.
  std::pair<Client, Outcome> exchange(const ClientOptions& o, Action action = echo) {
    auto fut = server_->AcceptOne(std::move(action));
    Client c = runClient(server_->Port(), o);
    return {c, fut.get()};
  }
  // Client certificates checked against the client CA.
  void clientAuth(bool require, std::function<base::Status(const TLSState&)> verify = {}) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, pki_->clientCA.cert);
    auto st = cfg_->SetClientAuth(std::make_shared<ClientAuthConfig>(ClientAuthConfig{store, require, verify}));
    X509_STORE_free(store);  // the configuration holds its own reference
    ASSERT_TRUE(st) << st.error().Message();
  }

  static PKI* pki_;
  std::shared_ptr<TLSServerConfig> cfg_;
  std::optional<Server> server_;
};
PKI* TLSTest::pki_ = nullptr;

TEST_F(TLSTest, ServesChainAndExchangesData) {
  auto [c, o] = exchange({.alpn = {"h2", "http/1.1"}, .rootFile = pki_->path("root.pem")});
  // The client trusts only the root: the handshake needs the intermediate from the chain file.
  ASSERT_TRUE(c.connected) << c.reason;
  ASSERT_TRUE(o.handshake) << o.handshake.error().Message();
  EXPECT_EQ(c.serverLeaf, der(pki_->server.cert));
  EXPECT_EQ(c.serverChainLength, 2);
  EXPECT_EQ(c.reply, "echo:ping");
  EXPECT_TRUE(c.closeNotify);
  EXPECT_EQ(o.received, "ping");
  ASSERT_FALSE(o.endOfStream);
  EXPECT_TRUE(base::Is(o.endOfStream.error(), ErrEOF())) << o.endOfStream.error().Message();

  EXPECT_TRUE(o.state.handshakeComplete);
  EXPECT_EQ(o.state.version, "TLSv1.3");
  EXPECT_EQ(o.state.cipher, "TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(o.state.serverName, "localhost");
  EXPECT_TRUE(o.state.peerCertificates.empty());
}

TEST_F(TLSTest, ALPNPrefersH2AndFallsBackToNone) {
  struct Case {
    std::vector<std::string> offered;
    std::string want;
  } cases[] = {
      {{"h2", "http/1.1"}, "h2"},   {{"http/1.1", "h2"}, "h2"},  // the server's preference wins
      {{"http/1.1"}, "http/1.1"},   {{}, ""},
      {{"spdy/3", "http/1.0"}, ""},  // nothing in common: no ALPN, no alert
  };
  for (const auto& tc : cases) {
    auto [c, o] = exchange({.alpn = tc.offered});
    ASSERT_TRUE(c.connected) << c.reason << " offered " << tc.offered.size();
    EXPECT_EQ(c.alpn, tc.want);
    EXPECT_EQ(o.state.alpn, tc.want);
    EXPECT_EQ(c.reply, "echo:ping");
  }
}

TEST_F(TLSTest, ReplacedCertificateIsPresentedOnTheNextHandshake) {
  auto [c1, o1] = exchange({});
  ASSERT_TRUE(c1.connected) << c1.reason;
  EXPECT_EQ(c1.serverLeaf, der(pki_->server.cert));
  cfg_->SetCertificate(load("second.pem", "second-key.pem"));
  auto [c2, o2] = exchange({.rootFile = pki_->path("root.pem")});
  ASSERT_TRUE(c2.connected) << c2.reason;
  EXPECT_EQ(c2.serverLeaf, der(pki_->second.cert));
  EXPECT_EQ(c2.serverChainLength, 1);
}

TEST_F(TLSTest, VersionsSuitesAndGroups) {
  struct Case {
    const char* name;
    ClientOptions opts;
    bool ok;
    const char* version;
    const char* cipher;
  } cases[] = {
      {"TLS 1.1", {.maxVersion = TLS1_1_VERSION}, false, "", ""},
      {"TLS 1.2 CBC only",
       {.maxVersion = TLS1_2_VERSION, .tls12Ciphers = "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA"},
       false,
       "",
       ""},
      {"TLS 1.2 without forward secrecy",
       {.maxVersion = TLS1_2_VERSION, .tls12Ciphers = "AES128-GCM-SHA256"},
       false,
       "",
       ""},
      // The server's order wins over the client's.
      {"TLS 1.2 AEAD",
       {.maxVersion = TLS1_2_VERSION,
        .tls12Ciphers = "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256"},
       true,
       "TLSv1.2",
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"TLS 1.2 ChaCha20 only",
       {.maxVersion = TLS1_2_VERSION, .tls12Ciphers = "ECDHE-ECDSA-CHACHA20-POLY1305"},
       true,
       "TLSv1.2",
       "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"TLS 1.3 P-256 only", {.groups = "P-256"}, true, "TLSv1.3", "TLS_AES_128_GCM_SHA256"},
      {"TLS 1.3 P-384 only", {.groups = "P-384"}, false, "", ""},
  };
  for (const auto& tc : cases) {
    auto [c, o] = exchange(tc.opts);
    EXPECT_EQ(static_cast<bool>(o.handshake), tc.ok) << tc.name;
    EXPECT_EQ(c.connected, tc.ok) << tc.name;
    if (!tc.ok) continue;
    EXPECT_EQ(o.state.version, tc.version) << tc.name;
    EXPECT_EQ(o.state.cipher, tc.cipher) << tc.name;
  }
}

TEST_F(TLSTest, DroppedGroupsAreOnlyUnknownNames) {
  std::vector<std::string> dropped;
  auto c = TLSServerConfig::New(&dropped);
  ASSERT_TRUE(c) << c.error().Message();
  // OpenSSL learned the hybrid group in 3.5; the classic ones are always known.
  std::vector<std::string> want;
  if (OpenSSL_version_num() < 0x30500000L) want.push_back("X25519MLKEM768");
  EXPECT_EQ(dropped, want);
}

TEST_F(TLSTest, ClientCertificates) {
  struct Case {
    const char* name;
    bool require;
    const char* cert;  // client certificate file, "" for none
    const char* key;
    bool ok;
  } cases[] = {
      {"optional, none sent", false, "", "", true},
      {"optional, trusted", false, "client.pem", "client-key.pem", true},
      {"optional, untrusted", false, "foreign.pem", "foreign-key.pem", false},
      {"require, none sent", true, "", "", false},
      {"require, trusted", true, "client.pem", "client-key.pem", true},
      {"require, untrusted", true, "foreign.pem", "foreign-key.pem", false},
  };
  for (const auto& tc : cases) {
    clientAuth(tc.require);
    ClientOptions opts;
    if (*tc.cert != '\0') opts = {.certFile = pki_->path(tc.cert), .keyFile = pki_->path(tc.key)};
    auto [c, o] = exchange(opts);
    EXPECT_EQ(static_cast<bool>(o.handshake), tc.ok) << tc.name;
    if (tc.ok) {
      EXPECT_EQ(c.reply, "echo:ping") << tc.name;
      std::vector<std::string> want;
      if (*tc.cert != '\0') want.push_back(der(pki_->client.cert));
      EXPECT_EQ(o.state.peerCertificates, want) << tc.name;
    } else {
      // In TLS 1.3 the client finishes first; the refusal reaches it as an alert.
      EXPECT_EQ(c.reply, "") << tc.name;
      EXPECT_FALSE(c.closeNotify) << tc.name;
    }
  }
  // Without the configuration no certificate is asked for: a client's is not even sent.
  ASSERT_TRUE(cfg_->SetClientAuth(nullptr));
  auto [c, o] = exchange({.certFile = pki_->path("client.pem"), .keyFile = pki_->path("client-key.pem")});
  ASSERT_TRUE(o.handshake) << o.handshake.error().Message();
  EXPECT_TRUE(o.state.peerCertificates.empty());
}

TEST_F(TLSTest, PostHandshakeCheckEndsTheConnection) {
  std::vector<std::string> seen;
  clientAuth(false, [&](const TLSState& st) -> base::Status {
    seen = st.peerCertificates;
    if (!st.peerCertificates.empty()) return base::Failf("client certificate revoked");
    return {};
  });
  auto [c1, o1] = exchange({});
  ASSERT_TRUE(o1.handshake) << o1.handshake.error().Message();
  EXPECT_TRUE(seen.empty());

  auto [c2, o2] = exchange({.certFile = pki_->path("client.pem"), .keyFile = pki_->path("client-key.pem")});
  ASSERT_FALSE(o2.handshake);
  EXPECT_EQ(o2.handshake.error().Message(), "tls handshake: client certificate revoked");
  EXPECT_EQ(seen, std::vector<std::string>{der(pki_->client.cert)});
  EXPECT_EQ(c2.reply, "");
}

TEST_F(TLSTest, NoResumptionWhereClientCertificatesAreAsked) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    std::vector<TLSState> seen;
    clientAuth(false, [&](const TLSState& st) -> base::Status {
      seen.push_back(st);
      return {};
    });
    ClientOptions opts{
        .certFile = pki_->path("client.pem"), .keyFile = pki_->path("client-key.pem"), .maxVersion = version};
    auto [c1, o1] = exchange(opts);
    ASSERT_TRUE(c1.connected && o1.handshake) << c1.reason;
    // Whatever session the client kept (a TLS 1.2 session ID), offering it again gets a full
    // handshake whose chain the library verified, so no check after it is ever skipped.
    opts.session = c1.session.get();
    auto [c2, o2] = exchange(opts);
    ASSERT_TRUE(o2.handshake) << o2.handshake.error().Message();
    EXPECT_FALSE(c2.reused) << version;
    EXPECT_EQ(c2.reply, "echo:ping");
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& st : seen) {
      EXPECT_FALSE(st.resumed);
      EXPECT_EQ(st.peerCertificates, std::vector<std::string>{der(pki_->client.cert)});
      EXPECT_EQ(st.verifiedChain, (std::vector<std::string>{der(pki_->client.cert), der(pki_->clientCA.cert)}));
    }
  }
  // Without client certificates sessions still resume, and the state says so.
  ASSERT_TRUE(cfg_->SetClientAuth(nullptr));
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    ClientOptions opts{.maxVersion = version};
    auto [c1, o1] = exchange(opts);
    ASSERT_TRUE(c1.connected && o1.handshake) << c1.reason;
    EXPECT_FALSE(o1.state.resumed);
    opts.session = c1.session.get();
    auto [c2, o2] = exchange(opts);
    ASSERT_TRUE(o2.handshake) << o2.handshake.error().Message();
    EXPECT_TRUE(c2.reused) << version;
    EXPECT_TRUE(o2.state.resumed) << version;
  }
}

TEST_F(TLSTest, GatheredWritesArriveWhole) {
  // Pieces around the record size, so that coalescing fills, splits and bypasses records.
  std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\n",   "a: b\r\n\r\n",          std::string(16370, 'x'), "5\r\n",
                                     std::string(40000, 'y'), std::string(16384, 'z'), "\r\n0\r\n\r\n"};
  std::string want;
  for (const auto& p : pieces) want += p;
  auto [c, o] = exchange({}, [&](Stream& s, Outcome& out) -> asio::awaitable<void> {
    char buf[64];
    auto n = co_await s.ReadSome(buf);
    if (!n) co_return;
    std::vector<std::string_view> views(pieces.begin(), pieces.end());
    out.endOfStream = co_await s.Write(views);
    co_await s.CloseWrite();
  });
  ASSERT_TRUE(o.endOfStream) << o.endOfStream.error().Message();
  EXPECT_TRUE(c.closeNotify);
  EXPECT_EQ(c.reply.size(), want.size());
  EXPECT_TRUE(c.reply == want);
}

TEST_F(TLSTest, CancelledReadLeavesTheStreamUsable) {
  // The codecs enforce deadlines by cancelling a pending read; the connection must still be
  // able to answer afterwards.
  auto [c, o] = exchange({}, [](Stream& s, Outcome& out) -> asio::awaitable<void> {
    char buf[64];
    auto n = co_await s.ReadSome(buf);
    if (!n) co_return;
    out.received.assign(buf, *n);
    asio::steady_timer t(s.Executor(), std::chrono::milliseconds(50));
    t.async_wait([&s](const boost::system::error_code& ec) {
      if (!ec) s.Cancel();
    });
    auto idle = co_await s.ReadSome(buf);  // the client waits for the answer: nothing comes
    out.endOfStream = idle ? base::Failf("read {} bytes", *idle) : base::Fail(idle.error());
    std::string_view parts[] = {"echo:", out.received};
    if (co_await s.Write(parts)) co_await s.CloseWrite();
  });
  ASSERT_FALSE(o.endOfStream);
  EXPECT_EQ(o.endOfStream.error().Message(), "tls read: Operation canceled");
  EXPECT_EQ(c.reply, "echo:ping");
  EXPECT_TRUE(c.closeNotify);
}

TEST_F(TLSTest, HandshakeTimeout) {
  auto fut = server_->AcceptOne(echo, std::chrono::milliseconds(100));
  int fd = connectLoopback(server_->Port());  // says nothing
  Outcome o = fut.get();
  ASSERT_FALSE(o.handshake);
  EXPECT_EQ(o.handshake.error().Message(), "tls handshake: timeout");
  // The server closed the connection.
  char b;
  EXPECT_EQ(::recv(fd, &b, 1, 0), 0);
  ::close(fd);
}

TEST_F(TLSTest, NoCertificateFailsTheHandshake) {
  auto c = TLSServerConfig::New();
  ASSERT_TRUE(c) << c.error().Message();
  Server bare(*c);
  auto fut = bare.AcceptOne();
  Client cl = runClient(bare.Port(), {});
  EXPECT_FALSE(cl.connected);
  EXPECT_FALSE(fut.get().handshake);
}

}  // namespace
}  // namespace vorn::http
