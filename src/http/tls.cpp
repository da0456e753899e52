// TLS for both ends: the public listener's base context (versions, suites, groups, ALPN,
// session tickets), the per-handshake choice of certificate and client-certificate settings,
// the client side for upstream connections, and the TLS stream both sides use. The stream
// drives OpenSSL through a small BIO of its own: writes go straight to the non-blocking
// socket; reads come from a small input buffer that Asio fills, so a keep-alive request
// costs one recv and no re-arming of the event loop, and an idle connection holds 4 KiB of
// input and no OpenSSL record buffers (SSL_MODE_RELEASE_BUFFERS).
#include "http/tls.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/strings.h"
#include "http/tls_util.h"

namespace vorn::http {

namespace {

// TLS 1.2 suites, in the server's order of preference: AEAD with forward secrecy only.
constexpr const char* kTLS12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// The standard TLS 1.3 suites.
constexpr const char* kTLS13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// Key-exchange groups by preference; the library may not know every name.
constexpr const char* kGroups[] = {"X25519MLKEM768", "X25519", "P-256"};
// ALPN protocols offered, in wire form, by preference.
constexpr unsigned char kALPN[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
// Session contexts: sessions made under one client-certificate configuration never resume
// under another (nor under none), so a resumption cannot skip a certificate check.
constexpr std::string_view kBaseSessionContext = "vorn";

constexpr size_t kRecordSize = 16384;  // largest TLS plaintext record

using asio::ip::tcp;

// The "tls handshake: …" style error for a failed OpenSSL call, from the thread's error queue
// or errno. The queue is left empty.
base::Error sslError(std::string_view what, int sslErr, int savedErrno) {
  if (sslErr == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
    ERR_clear_error();
    if (savedErrno != 0)
      return base::Errorf("{}: {}", what, std::error_code(savedErrno, std::system_category()).message());
    return base::Errorf("{}: unexpected EOF", what);
  }
  return base::Errorf("{}: {}", what, tlsutil::SSLReason());
}

}  // namespace

struct TLSServerConfig::clientAuthState {
  std::shared_ptr<const ClientAuthConfig> cfg;
  STACK_OF(X509_NAME) * caNames = nullptr;  // announced in the certificate request
  std::string sessionContext;
  clientAuthState() = default;
  clientAuthState(const clientAuthState&) = delete;
  clientAuthState& operator=(const clientAuthState&) = delete;
  ~clientAuthState() {
    sk_X509_NAME_pop_free(caNames, X509_NAME_free);
    X509_STORE_free(cfg != nullptr ? cfg->roots : nullptr);
  }
};

namespace {

// One TLS connection over a non-blocking TCP socket.
class TLSStream final : public Stream {
 public:
  // `owner` keeps `ctx` alive for the stream's lifetime (a server or client configuration).
  TLSStream(tcp::socket s, std::shared_ptr<const void> owner, SSL_CTX* ctx)
      : sock_(std::move(s)), owner_(std::move(owner)), ctx_(ctx) {}
  ~TLSStream() override { SSL_free(ssl_); }

  // Sets up the connection for the server (accept) or the client (connect) side.
  base::Status init(bool client, const tcp::endpoint* peer = nullptr);
  SSL* ssl() { return ssl_; }
  std::string sessionKey;  // client side: where a resumable session of this connection goes
  asio::awaitable<base::Status> handshake();
  void fillState();

  asio::awaitable<base::Result<size_t>> ReadSome(std::span<char> buf) override;
  asio::awaitable<base::Status> Write(std::span<const std::string_view> bufs) override;
  asio::awaitable<void> CloseWrite() override;
  void Close() override {
    boost::system::error_code ec;
    if (sock_.is_open()) sock_.close(ec);
  }
  void Cancel() override {
    boost::system::error_code ec;
    if (sock_.is_open()) sock_.cancel(ec);
  }
  asio::any_io_executor Executor() override { return sock_.get_executor(); }
  tcp::socket& Socket() override { return sock_; }
  const TLSState* TLS() const override { return &state_; }

  // The client-certificate configuration the handshake used (set by the client-hello hook).
  std::shared_ptr<const ClientAuthConfig>& authUsed() { return auth_; }

  // BIO side: writes are plain socket calls on the current descriptor (-1 once closed, so a
  // late call can never reach a descriptor number reused by another connection); reads take
  // what fillInput left in the input buffer.
  int fd() { return sock_.is_open() ? sock_.native_handle() : -1; }
  size_t takeInput(char* data, size_t len) {
    size_t n = std::min(len, inLen_ - inPos_);
    if (n == 0) return 0;
    std::memcpy(data, in_.get() + inPos_, n);
    inPos_ += n;
    return n;
  }
  bool eof = false;

 private:
  // Waits for the socket and reads what it holds into the input buffer. The buffer is small
  // while reads are small and grows to a whole record while the peer sends in bulk.
  asio::awaitable<boost::system::error_code> fillInput();

  // Runs an OpenSSL call (`op` returns its result, > 0 for done) until it completes,
  // waiting for the socket whenever it asks to. Returns 0, or the SSL error code of the
  // failure (SSL_ERROR_SYSCALL with `savedErrno` when the wait itself failed).
  template <typename Op>
  asio::awaitable<int> drive(Op op, int& savedErrno);
  asio::awaitable<base::Status> writeAll(std::string_view data);

  tcp::socket sock_;
  std::shared_ptr<const void> owner_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  TLSState state_;
  std::shared_ptr<const ClientAuthConfig> auth_;
  std::string wbuf_;  // small buffers of one gathered Write, coalesced into one record
  bool closeNotifySent_ = false;
  std::unique_ptr<char[]> in_;  // ciphertext read but not yet taken by OpenSSL
  size_t inCap_ = 0, inPos_ = 0, inLen_ = 0;
  bool inFull_ = false;   // the last fill filled the buffer: the peer is sending in bulk
  bool filling_ = false;  // a fillInput is under way
};

// --- the socket BIO ---

int bioWrite(BIO* b, const char* data, size_t len, size_t* written) {
  auto* s = static_cast<TLSStream*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n;
  do n = ::send(s->fd(), data, len, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
  return 0;
}

int bioRead(BIO* b, char* data, size_t len, size_t* read) {
  auto* s = static_cast<TLSStream*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (size_t n = s->takeInput(data, len); n > 0) {
    *read = n;
    return 1;
  }
  if (!s->eof) BIO_set_retry_read(b);
  return 0;
}

long bioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return static_cast<TLSStream*>(BIO_get_data(b))->eof ? 1 : 0;
    default: return 0;
  }
}

const BIO_METHOD* socketMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vorn socket");
    if (bm != nullptr) {
      BIO_meth_set_write_ex(bm, bioWrite);
      BIO_meth_set_read_ex(bm, bioRead);
      BIO_meth_set_ctrl(bm, bioCtrl);
    }
    return bm;
  }();
  return m;
}

}  // namespace

// The callbacks OpenSSL calls during a handshake.
struct TLSHooks {
  static TLSServerConfig* config(void* arg) { return static_cast<TLSServerConfig*>(arg); }

  // Before the session is looked up: the client-certificate settings of this handshake.
  static int clientHello(SSL* ssl, int* alert, void* arg) {
    auto st = config(arg)->clientAuth_.load();
    if (st == nullptr) return SSL_CLIENT_HELLO_SUCCESS;
    auto* s = static_cast<TLSStream*>(SSL_get_app_data(ssl));
    int mode = SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE;
    if (st->cfg->require) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    STACK_OF(X509_NAME)* names = st->caNames != nullptr ? SSL_dup_CA_list(st->caNames) : nullptr;
    if (SSL_set1_verify_cert_store(ssl, st->cfg->roots) != 1 ||
        SSL_set_session_id_context(ssl, reinterpret_cast<const unsigned char*>(st->sessionContext.data()),
                                   static_cast<unsigned>(st->sessionContext.size())) != 1 ||
        (st->caNames != nullptr && names == nullptr)) {
      sk_X509_NAME_pop_free(names, X509_NAME_free);
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
    if (names != nullptr) SSL_set_client_CA_list(ssl, names);
    SSL_set_verify(ssl, mode, nullptr);
    // No resumption where client certificates are asked for: a resumed session skips the
    // chain, validity and revocation checks of a full handshake, and a ticket does not even
    // keep the client's intermediates to repeat them. No tickets are issued or accepted;
    // the session-ID entry a TLS 1.2 handshake leaves in the cache is removed once the
    // handshake is done (AcceptTLS).
    SSL_set_options(ssl, SSL_OP_NO_TICKET);
    SSL_set_num_tickets(ssl, 0);
    if (s != nullptr) s->authUsed() = st->cfg;
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  // The certificate served is the one current when the handshake gets here.
  static int certificate(SSL* ssl, void* arg) {
    auto c = config(arg)->cert_.load();
    if (c == nullptr) return 0;
    return SSL_use_cert_and_key(ssl, static_cast<X509*>(c->Leaf()), static_cast<EVP_PKEY*>(c->Key()),
                                static_cast<STACK_OF(X509)*>(c->ChainStack()), 1);
  }

  // Server preference: "h2" whenever the client offers it. A client offering neither
  // protocol gets no ALPN answer (not an alert) and speaks HTTP/1.1.
  static int alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                  void*) {
    unsigned char* sel = nullptr;
    if (SSL_select_next_proto(&sel, outlen, kALPN, sizeof kALPN, in, inlen) != OPENSSL_NPN_NEGOTIATED)
      return SSL_TLSEXT_ERR_NOACK;
    *out = sel;
    return SSL_TLSEXT_ERR_OK;
  }
};

namespace {

// A context with what both sides share: TLS 1.2 at least, and the suites above.
base::Result<SSL_CTX*> newContext(const SSL_METHOD* method) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) return base::Failf("tls: creating context: {}", tlsutil::SSLReason());
  std::string_view what;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) what = "minimum version";
  else if (SSL_CTX_set_cipher_list(ctx, kTLS12Suites) != 1) what = "cipher suites";
  else if (SSL_CTX_set_ciphersuites(ctx, kTLS13Suites) != 1) what = "TLS 1.3 cipher suites";
  if (what.empty()) return ctx;
  auto err = base::Errorf("tls: {}: {}", what, tlsutil::SSLReason());
  SSL_CTX_free(ctx);
  return base::Fail(err);
}

}  // namespace

base::Result<std::shared_ptr<TLSServerConfig>> TLSServerConfig::New(std::vector<std::string>* dropped) {
  std::shared_ptr<TLSServerConfig> c(new TLSServerConfig());
  auto made = newContext(TLS_server_method());
  if (!made) return base::Fail(made.error());
  SSL_CTX* ctx = c->ctx_ = *made;

  // The library refuses a whole list for one unknown name, so each is tried alone first.
  std::vector<std::string> groups;
  for (const char* g : kGroups) {
    if (SSL_CTX_set1_groups_list(ctx, g) == 1) {
      groups.emplace_back(g);
    } else {
      ERR_clear_error();
      if (dropped != nullptr) dropped->emplace_back(g);
    }
  }
  if (groups.empty()) return base::Failf("tls: none of the key-exchange groups is supported");
  if (SSL_CTX_set1_groups_list(ctx, base::Join(groups, ":").c_str()) != 1)
    return base::Failf("tls: key-exchange groups: {}", tlsutil::SSLReason());

  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Idle connections give their record buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // Resumption by tickets (stateless; the ticket keys live as long as the context) and by
  // the server's session cache for clients without tickets.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>(kBaseSessionContext.data()),
                                 kBaseSessionContext.size());

  SSL_CTX_set_client_hello_cb(ctx, TLSHooks::clientHello, c.get());
  SSL_CTX_set_cert_cb(ctx, TLSHooks::certificate, c.get());
  SSL_CTX_set_alpn_select_cb(ctx, TLSHooks::alpn, nullptr);
  return c;
}

TLSServerConfig::~TLSServerConfig() { SSL_CTX_free(ctx_); }

base::Status TLSServerConfig::SetClientAuth(std::shared_ptr<const ClientAuthConfig> c) {
  if (c == nullptr) {
    clientAuth_.store(nullptr);
    return {};
  }
  if (c->roots == nullptr) return base::Failf("tls: client certificates: no trusted authorities");
  auto st = std::make_shared<clientAuthState>();
  if (X509_STORE_up_ref(c->roots) != 1) return base::Failf("tls: client certificates: {}", tlsutil::SSLReason());
  st->cfg = std::move(c);

  // The subjects of the trusted authorities, announced so that a client holding several
  // certificates can pick the right one.
  st->caNames = sk_X509_NAME_new_null();
  if (st->caNames == nullptr) return base::Failf("tls: client certificates: out of memory");
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(st->cfg->roots);
  for (int i = 0; i < sk_X509_OBJECT_num(objs); i++) {
    X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
    if (x == nullptr) continue;
    X509_NAME* n = X509_NAME_dup(X509_get_subject_name(x));
    if (n == nullptr || sk_X509_NAME_push(st->caNames, n) == 0) {
      X509_NAME_free(n);
      return base::Failf("tls: client certificates: out of memory");
    }
  }

  // A fresh session context per configuration: sessions of an earlier configuration (other
  // authorities, another mode) are not resumed under this one.
  static std::atomic<uint64_t> generation{0};
  st->sessionContext = fmt::format("vorn-client-{}", generation.fetch_add(1) + 1);
  clientAuth_.store(std::move(st));
  return {};
}

std::shared_ptr<const ClientAuthConfig> TLSServerConfig::ClientAuth() const {
  auto st = clientAuth_.load();
  return st != nullptr ? st->cfg : nullptr;
}

// --- the stream ---

base::Status TLSStream::init(bool client, const tcp::endpoint* peer) {
  boost::system::error_code ec;
  if (peer != nullptr) {
    setRemote(*peer);
  } else if (auto ep = sock_.remote_endpoint(ec); !ec) {
    setRemote(ep);
  }
  sock_.non_blocking(true, ec);
  if (ec) return base::Failf("tls: {}", ec.message());
  const BIO_METHOD* m = socketMethod();
  if (m == nullptr) return base::Failf("tls: creating socket BIO: {}", tlsutil::SSLReason());
  ERR_clear_error();
  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) return base::Failf("tls: {}", tlsutil::SSLReason());
  BIO* bio = BIO_new(m);
  if (bio == nullptr) return base::Failf("tls: {}", tlsutil::SSLReason());
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_app_data(ssl_, this);
  if (client) SSL_set_connect_state(ssl_);
  else SSL_set_accept_state(ssl_);
  return {};
}

template <typename Op>
asio::awaitable<int> TLSStream::drive(Op op, int& savedErrno) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = op();
    if (r > 0) co_return 0;
    int e = SSL_get_error(ssl_, r);
    savedErrno = errno;
    boost::system::error_code ec;
    if (e == SSL_ERROR_WANT_READ && !filling_) {
      filling_ = true;
      ec = co_await fillInput();
      filling_ = false;
    } else if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // Writing waits for room; a second reader (a write that needs to read first, which
      // TLS 1.3 never asks for) waits for the reader already filling the buffer.
      auto w = e == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write;
      std::tie(ec) = co_await sock_.async_wait(w, asio::as_tuple(asio::use_awaitable));
    } else {
      co_return e;
    }
    if (ec) {
      savedErrno = ec == asio::error::operation_aborted ? ECANCELED : ec.value();
      co_return SSL_ERROR_SYSCALL;
    }
  }
}

asio::awaitable<boost::system::error_code> TLSStream::fillInput() {
  constexpr size_t kSmall = 4096, kLarge = 16384 + 512;  // a whole record with its overhead
  size_t want = inFull_ ? kLarge : kSmall;
  if (inCap_ != want) {
    in_.reset();  // give the old buffer back first
    in_ = std::make_unique_for_overwrite<char[]>(want);
    inCap_ = want;
  }
  inPos_ = inLen_ = 0;
  // After a read that emptied the socket Asio goes straight to the event loop, without a
  // speculative recv and without re-arming the descriptor.
  auto [ec, n] = co_await sock_.async_read_some(asio::buffer(in_.get(), inCap_), asio::as_tuple(asio::use_awaitable));
  inLen_ = n;
  inFull_ = n == inCap_;
  if (ec == asio::error::eof) {
    eof = true;
    ec = {};
  }
  co_return ec;
}

asio::awaitable<base::Status> TLSStream::handshake() {
  int savedErrno = 0;
  int e = co_await drive([this] { return SSL_do_handshake(ssl_); }, savedErrno);
  if (e != 0) co_return base::Fail(sslError("tls handshake", e, savedErrno));
  co_return base::Status{};
}

void TLSStream::fillState() {
  state_.handshakeComplete = true;
  state_.version = SSL_get_version(ssl_);
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) state_.cipher = SSL_CIPHER_get_name(c);
  const unsigned char* alpn = nullptr;
  unsigned alpnLen = 0;
  SSL_get0_alpn_selected(ssl_, &alpn, &alpnLen);
  state_.alpn.assign(reinterpret_cast<const char*>(alpn), alpn != nullptr ? alpnLen : 0);
  if (const char* sni = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) state_.serverName = sni;

  auto addDER = [this](X509* x) {
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    if (n > 0) state_.peerCertificates.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
  };
  state_.resumed = SSL_session_reused(ssl_) == 1;
  // On the server side the library's chain leaves the leaf out.
  if (X509* leaf = SSL_get0_peer_certificate(ssl_)) {
    addDER(leaf);
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
    for (int i = 0; i < sk_X509_num(chain); i++) {
      X509* x = sk_X509_value(chain, i);
      if (X509_cmp(x, leaf) != 0) addDER(x);
    }
    // The path a full handshake verified, for the checks that follow it (revocation).
    if (auth_ != nullptr && !state_.resumed && SSL_get_verify_result(ssl_) == X509_V_OK) {
      STACK_OF(X509)* verified = SSL_get0_verified_chain(ssl_);
      for (int i = 0; i < sk_X509_num(verified); i++) {
        unsigned char* der = nullptr;
        int n = i2d_X509(sk_X509_value(verified, i), &der);
        if (n > 0) state_.verifiedChain.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(n));
        OPENSSL_free(der);
      }
    }
  }
}

asio::awaitable<base::Result<size_t>> TLSStream::ReadSome(std::span<char> buf) {
  if (buf.empty()) co_return 0;
  // Nothing buffered anywhere: wait for the peer before asking OpenSSL, which would set up
  // its record buffer for the wait and keep it for as long as the connection stays idle.
  if (inPos_ == inLen_ && !eof && !filling_ && SSL_has_pending(ssl_) == 0) {
    filling_ = true;
    auto ec = co_await fillInput();
    filling_ = false;
    if (ec) co_return base::Fail(base::Errorf("tls read: {}", ec.message()));
  }
  size_t n = 0;
  int savedErrno = 0;
  int e = co_await drive([&] { return SSL_read_ex(ssl_, buf.data(), buf.size(), &n); }, savedErrno);
  if (e == 0) co_return n;
  if (e == SSL_ERROR_ZERO_RETURN) co_return base::Fail(ErrEOF());
  co_return base::Fail(sslError("tls read", e, savedErrno));
}

asio::awaitable<base::Status> TLSStream::writeAll(std::string_view data) {
  if (data.empty()) co_return base::Status{};
  size_t n = 0;
  int savedErrno = 0;
  // Without partial writes a call completes only with every byte sent; a retry after
  // waiting repeats the same call, as the library requires.
  int e = co_await drive([&] { return SSL_write_ex(ssl_, data.data(), data.size(), &n); }, savedErrno);
  if (e != 0) co_return base::Fail(sslError("tls write", e, savedErrno));
  co_return base::Status{};
}

asio::awaitable<base::Status> TLSStream::Write(std::span<const std::string_view> bufs) {
  if (bufs.size() == 1) co_return co_await writeAll(bufs[0]);
  // Small pieces (a header block, a chunk-size line, a short body) share one record instead
  // of costing a record and a system call each; large pieces go out without a copy.
  base::Status st;
  for (std::string_view b : bufs) {
    if (wbuf_.size() + b.size() <= kRecordSize) {
      wbuf_.append(b);
      continue;
    }
    if (!wbuf_.empty()) {
      size_t fill = kRecordSize - wbuf_.size();
      wbuf_.append(b.substr(0, fill));
      b.remove_prefix(fill);
      st = co_await writeAll(wbuf_);
      wbuf_.clear();
      if (!st) break;
    }
    if (b.size() >= kRecordSize) {
      st = co_await writeAll(b);
      if (!st) break;
    } else {
      wbuf_.assign(b);
    }
  }
  if (st && !wbuf_.empty()) st = co_await writeAll(wbuf_);
  wbuf_.clear();
  // An idle connection keeps no coalescing buffer worth mentioning.
  if (wbuf_.capacity() > 1024) std::string().swap(wbuf_);
  co_return st;
}

asio::awaitable<void> TLSStream::CloseWrite() {
  if (!closeNotifySent_ && sock_.is_open()) {
    closeNotifySent_ = true;
    int savedErrno = 0;
    // 0 means close_notify went out and the peer's has not arrived yet: that is all we need.
    co_await drive([this] { return SSL_shutdown(ssl_) >= 0 ? 1 : -1; }, savedErrno);
    ERR_clear_error();
  }
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
}

namespace {

// The handshake bounded by `timeout` (zero: unbounded).
asio::awaitable<base::Status> handshakeWithin(TLSStream& s, std::chrono::nanoseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  if (timeout <= std::chrono::nanoseconds::zero()) co_return co_await s.handshake();
  asio::steady_timer timer(s.Executor(), timeout);
  auto r = co_await (s.handshake() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 0) co_return std::get<0>(r);
  co_return base::Failf("tls handshake: timeout");
}

}  // namespace

asio::awaitable<base::Result<std::unique_ptr<Stream>>> AcceptTLS(tcp::socket sock, std::shared_ptr<TLSServerConfig> cfg,
                                                                 std::chrono::nanoseconds timeout,
                                                                 const tcp::endpoint* peer) {
  SSL_CTX* ctx = cfg->Context();
  auto s = std::make_unique<TLSStream>(std::move(sock), std::move(cfg), ctx);
  if (auto st = s->init(false, peer); !st) {
    s->Close();
    co_return base::Fail(st.error());
  }
  base::Status st = co_await handshakeWithin(*s, timeout);
  if (!st) {
    s->Close();
    co_return base::Fail(st.error());
  }
  s->fillState();
  if (s->authUsed() != nullptr) {
    if (SSL_SESSION* sess = SSL_get_session(s->ssl())) SSL_CTX_remove_session(ctx, sess);
  }
  if (const auto& auth = s->authUsed(); auth != nullptr && auth->verifyConnection) {
    if (auto v = auth->verifyConnection(*s->TLS()); !v) {
      s->Close();
      co_return base::Fail(base::Wrapf(v.error(), "tls handshake"));
    }
  }
  co_return std::unique_ptr<Stream>(std::move(s));
}

// --- the client side ---

namespace {

// A session ticket or ID from the server: kept for the connection's peer and name.
int newClientSession(SSL* ssl, SSL_SESSION* sess) {
  auto* cfg = static_cast<TLSClientConfig*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  auto* s = static_cast<TLSStream*>(SSL_get_app_data(ssl));
  if (cfg == nullptr || s == nullptr || s->sessionKey.empty()) return 0;
  // A copy: the library marks the connection's own session unresumable when the connection
  // ends without close_notify, which is how idle upstream connections usually end.
  if (SSL_SESSION* dup = SSL_SESSION_dup(sess)) cfg->putSession(s->sessionKey, dup);
  return 0;  // the library keeps its reference
}

}  // namespace

base::Result<std::shared_ptr<TLSClientConfig>> TLSClientConfig::New(TLSClientOptions opts) {
  std::shared_ptr<TLSClientConfig> c(new TLSClientConfig());
  c->opts_ = std::move(opts);
  auto made = newContext(TLS_client_method());
  if (!made) return base::Fail(made.error());
  SSL_CTX* ctx = c->ctx_ = *made;
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

  const std::string& roots = c->opts_.rootCAFile;
  if (!roots.empty()) {
    if (SSL_CTX_load_verify_file(ctx, roots.c_str()) != 1)
      return base::Failf("tls: loading authorities from {}: {}", base::Quote(roots), tlsutil::SSLReason());
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return base::Failf("tls: loading the system's authorities: {}", tlsutil::SSLReason());
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  if (const auto& cert = c->opts_.certificate; cert != nullptr) {
    if (SSL_CTX_use_cert_and_key(ctx, static_cast<X509*>(cert->Leaf()), static_cast<EVP_PKEY*>(cert->Key()),
                                 static_cast<STACK_OF(X509)*>(cert->ChainStack()), 1) != 1)
      return base::Failf("tls: client certificate: {}", tlsutil::SSLReason());
  }

  if (!c->opts_.alpn.empty()) {
    std::string wire;
    for (const auto& p : c->opts_.alpn) {
      if (p.empty() || p.size() > 255) return base::Failf("tls: invalid ALPN protocol {}", base::Quote(p));
      wire.push_back(static_cast<char>(p.size()));
      wire.append(p);
    }
    // Zero means success here.
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0)
      return base::Failf("tls: ALPN: {}", tlsutil::SSLReason());
  }

  // Sessions are kept by the configuration, one per peer and name, not by the library's
  // internal cache.
  SSL_CTX_set_app_data(ctx, c.get());
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, newClientSession);
  return c;
}

TLSClientConfig::~TLSClientConfig() {
  for (auto& [k, s] : sessions_) SSL_SESSION_free(s);
  SSL_CTX_free(ctx_);
}

void TLSClientConfig::putSession(const std::string& key, SSL_SESSION* s) {
  std::lock_guard lk(mu_);
  SSL_SESSION*& slot = sessions_[key];
  if (slot != nullptr) SSL_SESSION_free(slot);
  slot = s;
}

SSL_SESSION* TLSClientConfig::getSession(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return nullptr;
  SSL_SESSION* s = it->second;
  if (SSL_SESSION_is_resumable(s) == 0) {
    SSL_SESSION_free(s);
    sessions_.erase(it);
    return nullptr;
  }
  SSL_SESSION_up_ref(s);
  return s;
}

asio::awaitable<base::Result<std::unique_ptr<Stream>>> ConnectTLS(std::unique_ptr<Stream> tcp,
                                                                  std::shared_ptr<TLSClientConfig> cfg,
                                                                  std::string host, std::chrono::nanoseconds timeout) {
  std::string name = cfg->Options().serverName.empty() ? std::move(host) : std::string(cfg->Options().serverName);
  SSL_CTX* ctx = cfg->Context();
  auto s = std::make_unique<TLSStream>(std::move(tcp->Socket()), cfg, ctx);
  tcp.reset();
  auto fail = [&s](base::Error e) {
    s->Close();
    return base::Fail(std::move(e));
  };
  if (name.empty()) co_return fail(base::Error::New("tls: no server name to verify"));
  if (auto st = s->init(true); !st) co_return fail(st.error());

  SSL* ssl = s->ssl();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  if (!ec) {
    // An address is checked against the certificate's IP entries; SNI carries names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1)
      co_return fail(base::Errorf("tls: server address {}: {}", base::Quote(name), tlsutil::SSLReason()));
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1 ||
        SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
      co_return fail(base::Errorf("tls: server name {}: {}", base::Quote(name), tlsutil::SSLReason()));
  }

  s->sessionKey = fmt::format("{}|{}", s->RemoteAddr(), name);
  if (SSL_SESSION* sess = cfg->getSession(s->sessionKey)) {
    SSL_set_session(ssl, sess);
    SSL_SESSION_free(sess);
  }

  if (auto st = co_await handshakeWithin(*s, timeout); !st) {
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK)
      co_return fail(base::Errorf("tls handshake: certificate verify failed: {}", X509_verify_cert_error_string(v)));
    co_return fail(st.error());
  }
  s->fillState();
  co_return std::unique_ptr<Stream>(std::move(s));
}

}  // namespace vorn::http
