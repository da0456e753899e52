// TLS for the public listener: the base configuration (TLS 1.2 minimum, the six TLS 1.2
// suites in order, key-exchange groups by preference where the library knows them), the
// certificate chosen per handshake from an atomically replaceable pointer, an optional
// per-handshake configuration (client certificates) with a post-handshake check, ALPN
// "h2" then "http/1.1" with a fall-back to HTTP/1.1; the TLS stream; and the client side
// for upstream connections (verified handshake, client certificate, session resumption).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "http/stream.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_store_st X509_STORE;
typedef struct ssl_session_st SSL_SESSION;

namespace vorn::http {

// A certificate chain with its private key, loaded from PEM files.
class Certificate {
 public:
  // Errors name the file and the fault ("open /x: No such file or directory"); the key must
  // match the leaf. The server lifecycle wraps them as "tls: %w".
  static base::Result<std::shared_ptr<const Certificate>> Load(const std::string& certFile, const std::string& keyFile);
  ~Certificate();
  void* Leaf() const { return leaf_; }                        // X509*
  void* Key() const { return key_; }                          // EVP_PKEY*
  const std::vector<void*>& Chain() const { return chain_; }  // X509* intermediates
  void* ChainStack() const { return chainStack_; }            // STACK_OF(X509)* of Chain()

 private:
  Certificate() = default;
  void* leaf_ = nullptr;
  void* key_ = nullptr;
  std::vector<void*> chain_;
  void* chainStack_ = nullptr;
};

// Client-certificate settings chosen per handshake.
struct ClientAuthConfig {
  X509_STORE* roots = nullptr;  // owned by the caller for the config's lifetime (up-ref'd here)
  bool require = false;         // "require": no certificate fails the handshake
  // Called after a successful handshake with the peer chain (DER, leaf first); an error
  // ends the connection.
  std::function<base::Status(const TLSState&)> verifyConnection;
};

class TLSServerConfig {
 public:
  // Builds the base configuration. Group names unknown to the library are dropped; the
  // dropped names are returned through `dropped` so the caller can log them once.
  static base::Result<std::shared_ptr<TLSServerConfig>> New(std::vector<std::string>* dropped = nullptr);
  ~TLSServerConfig();

  // The served certificate; the next handshake picks up a replacement.
  void SetCertificate(std::shared_ptr<const Certificate> c) { cert_.store(std::move(c)); }
  std::shared_ptr<const Certificate> CurrentCertificate() const { return cert_.load(); }
  // The per-handshake client-certificate configuration; null for none. Any thread; the next
  // handshake uses it. Handshakes under a client-certificate configuration are never
  // resumed (each one verifies the client's chain in full); sessions of the base
  // configuration do not resume under it either.
  base::Status SetClientAuth(std::shared_ptr<const ClientAuthConfig> c);

  std::shared_ptr<const ClientAuthConfig> ClientAuth() const;

  SSL_CTX* Context() const { return ctx_; }

 private:
  TLSServerConfig() = default;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<std::shared_ptr<const Certificate>> cert_;
  // The client-certificate configuration with what each handshake needs of it (the CA names
  // to announce, the session context that keeps its sessions apart); null for none.
  struct clientAuthState;
  std::atomic<std::shared_ptr<const clientAuthState>> clientAuth_;
  friend struct TLSHooks;
};

// Runs the server side of a TLS handshake over `sock` on the socket's executor, bounded by
// `timeout` (zero: unbounded); a failure ("tls handshake: …") closes the socket. When the
// handshake used a client-certificate configuration, its verifyConnection runs before the
// stream is returned. On success the stream reports the negotiated state through TLS().
// `peer`, when given, is the remote address accept() reported (otherwise the socket is asked).
asio::awaitable<base::Result<std::unique_ptr<Stream>>> AcceptTLS(asio::ip::tcp::socket sock,
                                                                 std::shared_ptr<TLSServerConfig> cfg,
                                                                 std::chrono::nanoseconds timeout,
                                                                 const asio::ip::tcp::endpoint* peer = nullptr);

// --- the client side, for upstream connections ---

struct TLSClientOptions {
  std::string rootCAFile{};  // PEM file of the trusted authorities; empty: the system's roots
  std::string serverName{};  // sent as SNI and checked in the certificate; empty: the dialled host
  std::shared_ptr<const Certificate> certificate{};  // presented when the server asks; may be null
  std::vector<std::string> alpn{};                   // protocols offered, by preference; empty: no ALPN
};

// A client context: TLS 1.2 minimum, peer verification, and one resumable session kept per
// peer address and server name.
class TLSClientConfig {
 public:
  static base::Result<std::shared_ptr<TLSClientConfig>> New(TLSClientOptions opts);
  ~TLSClientConfig();
  TLSClientConfig(const TLSClientConfig&) = delete;
  TLSClientConfig& operator=(const TLSClientConfig&) = delete;

  const TLSClientOptions& Options() const { return opts_; }
  SSL_CTX* Context() const { return ctx_; }

  // The session cache: putSession takes over a reference; getSession returns a new one (or null).
  void putSession(const std::string& key, SSL_SESSION* s);
  SSL_SESSION* getSession(const std::string& key);

 private:
  TLSClientConfig() = default;
  TLSClientOptions opts_;
  SSL_CTX* ctx_ = nullptr;
  std::mutex mu_;
  std::unordered_map<std::string, SSL_SESSION*> sessions_;
};

// Runs the client side of a TLS handshake over the open connection `tcp` (a plain stream;
// its socket is taken over), bounded by `timeout` (zero: unbounded). The name sent and
// checked is the configuration's server name, else `host` (the dialled host; an IP address
// is checked against the certificate's addresses and sent without SNI). Failures
// ("tls handshake: certificate verify failed: hostname mismatch") close the connection.
asio::awaitable<base::Result<std::unique_ptr<Stream>>> ConnectTLS(std::unique_ptr<Stream> tcp,
                                                                  std::shared_ptr<TLSClientConfig> cfg,
                                                                  std::string host, std::chrono::nanoseconds timeout);

}  // namespace vorn::http
