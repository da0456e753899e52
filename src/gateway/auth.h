// Route authentication: the authenticator interface, its outcomes and the adapters that
// establish an identity from a request (a bearer JWT, an API key), plus the helpers that
// map token outcomes to answers.
//
// Threads: adapters are immutable once compiled and shared by every worker; identify only
// reads them (the verifiers they hold are thread-safe themselves).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "http/request.h"
#include "identity/introspect.h"
#include "identity/oidc.h"
#include "security/claims.h"
#include "security/consumers.h"
#include "security/jwt.h"
#include "security/mtls.h"

namespace vorn::gateway {

namespace asio = boost::asio;

// The outcome of one identification; `authenticate` of a route maps each to its answer.
enum class authResult : uint8_t {
  authOK,           // identity established: the request continues
  authHandled,      // the adapter has answered the request itself
  authMissing,      // no credentials: 401 "unauthorized"
  authInvalid,      // credentials presented and rejected: one lockout event, then 401
  authScope,        // valid token without a required scope: 403 "insufficient scope"
  authForbidden,    // valid identity not admitted to the route: 403 "forbidden"
  authUnreachable,  // the identity provider cannot answer now: 503, "Retry-After: 5"
};

struct identity {
  security::Claims claims;
  authResult result = authResult::authMissing;
};

class authenticator {
 public:
  virtual ~authenticator() = default;
  // Establishes who sent the request. May set answer headers ("WWW-Authenticate") and
  // remove the credential from the request; never lets a verification error escape.
  virtual asio::awaitable<identity> identify(http::ResponseWriter& w, http::Request& r) const = 0;
};

// The token of an "Authorization: Bearer <token>" header (scheme in any case, token trimmed);
// "" when the first Authorization value is not one.
std::string_view bearerToken(const http::Request& r);

// Maps a token verification outcome to a result: an unavailable key source is
// authUnreachable; any other error authInvalid with an "invalid_token" challenge; claims
// lacking a required scope authScope with an "insufficient_scope" challenge naming them.
authResult checkToken(http::ResponseWriter& w, const base::Result<security::Claims>& outcome,
                      const std::vector<std::string>& scopes);

// True when the value can be sent in a header as it is: no byte below 0x20 and no 0x7F.
bool safeHeaderValue(std::string_view v);

// A bearer JWT checked by a verifier with static keys or secrets (or a key source).
class jwtAuth final : public authenticator {
 public:
  jwtAuth(security::JWT v, std::vector<std::string> scopes, bool forward)
      : v_(std::move(v)), scopes_(std::move(scopes)), forward_(forward) {}
  asio::awaitable<identity> identify(http::ResponseWriter& w, http::Request& r) const override;
  // The synchronous body of identify (benchmarks and the adapter itself).
  identity identifyNow(http::ResponseWriter& w, http::Request& r) const;

 private:
  identity finish(http::ResponseWriter& w, http::Request& r, base::Result<security::Claims> outcome) const;
  security::JWT v_;
  std::vector<std::string> scopes_;
  bool forward_;
};

// An API key of the route itself or of a named consumer, in the configured header.
class apiKeyAuth final : public authenticator {
 public:
  apiKeyAuth(security::APIKeys keys, std::optional<security::Admission> admit, bool forward)
      : keys_(std::move(keys)), admit_(std::move(admit)), forward_(forward) {}
  asio::awaitable<identity> identify(http::ResponseWriter& w, http::Request& r) const override;
  identity identifyNow(http::ResponseWriter& w, http::Request& r) const;

 private:
  security::APIKeys keys_;
  std::optional<security::Admission> admit_;
  bool forward_;
};

// An opaque bearer token checked at the identity provider's introspection endpoint.
class introspectAuth final : public authenticator {
 public:
  introspectAuth(std::shared_ptr<vorn::identity::Introspector> i, std::vector<std::string> scopes, bool forward)
      : i_(std::move(i)), scopes_(std::move(scopes)), forward_(forward) {}
  asio::awaitable<identity> identify(http::ResponseWriter& w, http::Request& r) const override;

 private:
  std::shared_ptr<vorn::identity::Introspector> i_;
  std::vector<std::string> scopes_;
  bool forward_;
};

// A client certificate: the one of the TLS handshake when TLS ends here, else the one a
// trusted load balancer forwarded; consumers matched by the certificate, admission checked.
class mtlsAuth final : public authenticator {
 public:
  mtlsAuth(std::shared_ptr<const security::ClientCerts> v, std::shared_ptr<const security::Consumers> consumers,
           std::optional<security::Admission> admit)
      : v_(std::move(v)), consumers_(std::move(consumers)), admit_(std::move(admit)) {}
  asio::awaitable<identity> identify(http::ResponseWriter& w, http::Request& r) const override;
  // `forwarded` is the certificate header the front door kept ("" when none).
  identity identifyNow(const http::Request& r, std::string_view forwarded) const;

 private:
  std::shared_ptr<const security::ClientCerts> v_;
  std::shared_ptr<const security::Consumers> consumers_;
  std::optional<security::Admission> admit_;
};

// A browser session from the OIDC login (or, with "allow_bearer", a bearer JWT); a browser
// navigation without a session is sent to the provider's login.
class oidcAuth final : public authenticator {
 public:
  oidcAuth(std::shared_ptr<const vorn::identity::OIDC> o, std::vector<std::string> scopes, bool forwardAT)
      : o_(std::move(o)), scopes_(std::move(scopes)), forwardAT_(forwardAT) {}
  asio::awaitable<identity> identify(http::ResponseWriter& w, http::Request& r) const override;

 private:
  std::shared_ptr<const vorn::identity::OIDC> o_;
  std::vector<std::string> scopes_;
  bool forwardAT_;
};

}  // namespace vorn::gateway
