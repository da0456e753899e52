// Client certificates for mutual-TLS authentication: the trusted authorities and revocation
// lists of the server's "client_tls" settings, the check after each TLS handshake, the
// verification of a chain presented in the handshake or forwarded by a load balancer in a
// request header (PEM, URL-encoded PEM, base64 DER lists, XFCC elements), a bounded cache of
// outcomes, and the "cert_" pseudo-claims of a verified certificate.
//
// Threads: a ClientCerts belongs to one configuration generation and is shared by every
// request and handshake thread; FromTLS, FromHeader and VerifyConnection may run at once
// (the cache has a reader-writer lock, each CRL's signature memo its own mutex). The
// authorities, the CRLs and their revoked sets are read-only after construction.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "http/stream.h"
#include "security/claims.h"
#include "security/consumers.h"

typedef struct x509_st X509;
typedef struct X509_crl_st X509_CRL;
typedef struct x509_store_st X509_STORE;

namespace vorn::security {

// "client certificate revoked"
const base::Error& ErrRevoked();
// "malformed forwarded client certificate"
const base::Error& ErrMalformedCert();

using CertPtr = std::shared_ptr<X509>;

class ClientCerts {
 public:
  ClientCerts(const ClientCerts&) = delete;
  ClientCerts& operator=(const ClientCerts&) = delete;
  ~ClientCerts();

  // The trusted authorities (owned here; the TLS layer takes its own reference).
  X509_STORE* Pool() const { return pool_; }
  const std::string& Mode() const { return mode_; }      // "optional" or "require"
  const std::string& Header() const { return header_; }  // forwarded-certificate header

  // The check after each handshake: no certificate passes (the handshake mode decided);
  // a full handshake's verified chain gets the revocation check; a resumed session, or one
  // without a verified chain, gets the whole verification.
  base::Status VerifyConnection(const http::TLSState& st) const;
  // The leaf of a verified handshake chain (DER, leaf first); cached by the chain's digest.
  base::Result<CertPtr> FromTLS(const std::vector<std::string>& chainDER) const;
  // The leaf of a verified forwarded certificate; cached by the header value's digest.
  base::Result<CertPtr> FromHeader(std::string_view value) const;

  // Entries in the cache (tests and benchmarks).
  size_t cacheSize() const;

  // Outcomes are kept this long at most, and never beyond the leaf's expiry.
  static constexpr std::chrono::seconds kCacheTTL{60};
  static constexpr size_t kCacheCapacity = 8192;
  static constexpr size_t kMaxHeaderBytes = 65536;

 private:
  friend base::Result<std::shared_ptr<const ClientCerts>> NewClientCerts(const std::string&, const std::string&,
                                                                         const std::string&, const std::string&);
  ClientCerts() = default;

  struct crl {
    X509_CRL* list = nullptr;
    std::vector<std::string> revoked;  // sorted serials, lowercase hex without leading zeros
    mutable std::mutex mu;
    mutable std::unordered_map<std::string, bool> signers;  // issuer DER digest (raw) -> signature verifies
    ~crl();
  };
  struct certResult {
    CertPtr leaf;
    std::optional<base::Error> err;
    std::chrono::system_clock::time_point exp;
  };
  struct keyHash {
    size_t operator()(const Digest& d) const;
  };

  base::Status loadCRLs(const std::string& file);
  // Chain building to the pool at the current time with the client-authentication usage,
  // then the revocation check of the verified path. Returns the leaf.
  base::Result<CertPtr> verify(const std::vector<CertPtr>& chain) const;
  base::Status checkRevoked(const std::vector<X509*>& path) const;
  template <typename F>
  base::Result<CertPtr> cached(const Digest& key, F&& compute) const;

  X509_STORE* pool_ = nullptr;
  std::string mode_, header_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<crl>>> crls_;  // raw issuer name -> lists
  mutable std::shared_mutex mu_;
  mutable std::unordered_map<Digest, certResult, keyHash> cache_;
};

// The verifier of "client_tls": every PEM certificate of `caFile` is trusted; `crlFile` may be
// empty (no revocation checking). Errors: "client_tls.ca_file: …", "client_tls.ca_file has no
// certificates", "client_tls.crl_file: …", "client_tls.crl_file has no CRLs".
base::Result<std::shared_ptr<const ClientCerts>> NewClientCerts(const std::string& caFile, const std::string& crlFile,
                                                                const std::string& mode, const std::string& header);

// The chain in a forwarded-certificate header value, leaf first (1 to 8 certificates); every
// failure is ErrMalformedCert.
base::Result<std::vector<CertPtr>> ParseForwardedCert(std::string_view value);

// The "cert_" pseudo-claims of `cert` (nullopt when absent or empty); the reader that
// Claims::Value uses for "cert_" names.
std::optional<std::string> certValue(X509* cert, std::string_view name);

// The certificate's first URI name, else its subject common name.
std::string CertSubject(X509* cert);

// The identity of a verified certificate: the consumer's name and claims when one matched,
// else CertSubject and no claims; the certificate attached in both cases.
Claims CertClaims(const Consumer* consumer, CertPtr cert);

// SHA-256 of `bytes` as 64 lowercase hex digits.
std::string hexSum(std::string_view bytes);

}  // namespace vorn::security
