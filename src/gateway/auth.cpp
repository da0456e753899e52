// Route authentication adapters and the token helpers.
#include "gateway/auth.h"

#include "base/strings.h"
#include "gateway/request.h"

namespace vorn::gateway {

namespace {

// The bare challenge sent when no credential is presented; failures in checkToken add an error
// parameter to the same realm.
constexpr std::string_view kChallenge = "Bearer realm=\"vorn\"";

}  // namespace

std::string_view bearerToken(const http::Request& r) {
  std::string_view v = r.Headers.Get("Authorization");
  // Needs at least one byte after "Bearer " (seven bytes, matched in any case): "Bearer" or
  // "Bearer " alone gives "", and "bearer  abc " gives "abc".
  if (v.size() <= 7 || !base::EqualFoldASCII(v.substr(0, 7), "bearer ")) return {};
  return base::TrimSpace(v.substr(7));
}

authResult checkToken(http::ResponseWriter& w, const base::Result<security::Claims>& outcome,
                      const std::vector<std::string>& scopes) {
  if (!outcome) {
    // An unavailable key source sets no challenge header; the result maps to 503, not to a 401
    // with a lockout event.
    if (base::Is(outcome.error(), security::ErrUnavailable())) return authResult::authUnreachable;
    w.Headers().Set("Www-Authenticate", "Bearer realm=\"vorn\", error=\"invalid_token\"");
    return authResult::authInvalid;
  }
  if (outcome->HasScopes(scopes)) return authResult::authOK;
  // The challenge lists every required scope, not only the missing ones, separated by spaces:
  // scopes {"read","write"} give scope="read write".
  std::string challenge = "Bearer realm=\"vorn\", error=\"insufficient_scope\", scope=\"";
  for (size_t i = 0; i < scopes.size(); ++i) {
    if (i > 0) challenge += ' ';
    challenge += scopes[i];
  }
  challenge += '"';
  w.Headers().Set("Www-Authenticate", challenge);
  return authResult::authScope;
}

bool safeHeaderValue(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

identity jwtAuth::identifyNow(http::ResponseWriter& w, http::Request& r) const {
  std::string_view token = bearerToken(r);
  // An absent or malformed Bearer header counts as missing, not invalid, so it causes no lockout
  // event.
  if (token.empty()) {
    w.Headers().Set("Www-Authenticate", kChallenge);
    return {{}, authResult::authMissing};
  }
  return finish(w, r, v_.Verify(token));
}

identity jwtAuth::finish(http::ResponseWriter& w, http::Request& r, base::Result<security::Claims> outcome) const {
  authResult res = checkToken(w, outcome, scopes_);
  if (res != authResult::authOK) return {{}, res};
  if (!forward_) r.Headers.Del("Authorization");  // the token points into it: not read again
  return {std::move(*outcome), res};
}

asio::awaitable<identity> jwtAuth::identify(http::ResponseWriter& w, http::Request& r) const {
  if (!v_.KeySourced()) co_return identifyNow(w, r);
  // A key source may refresh its keys for an unknown key id: that waits, off the worker.
  std::string_view token = bearerToken(r);
  if (token.empty()) {
    w.Headers().Set("Www-Authenticate", kChallenge);
    co_return identity{{}, authResult::authMissing};
  }
  auto outcome = co_await v_.VerifyAsync(token);
  co_return finish(w, r, std::move(outcome));
}

identity apiKeyAuth::identifyNow(http::ResponseWriter&, http::Request& r) const {
  std::string_view key = r.Headers.Get(keys_.Header());
  if (key.empty()) return {{}, authResult::authMissing};
  security::APIKeys::Match m = keys_.Lookup(key);
  if (!m.accepted) return {{}, authResult::authInvalid};
  // Admission is checked only for keys tied to a consumer; a route's own key (no consumer) passes
  // without it and yields empty claims.
  if (m.consumer != nullptr && !security::Admits(admit_, *m.consumer)) return {{}, authResult::authForbidden};
  if (!forward_) r.Headers.Del(keys_.Header());
  return {m.consumer != nullptr ? m.consumer->Claims : security::Claims{}, authResult::authOK};
}

asio::awaitable<identity> apiKeyAuth::identify(http::ResponseWriter& w, http::Request& r) const {
  co_return identifyNow(w, r);
}

asio::awaitable<identity> introspectAuth::identify(http::ResponseWriter& w, http::Request& r) const {
  std::string_view token = bearerToken(r);
  if (token.empty()) {
    w.Headers().Set("Www-Authenticate", kChallenge);
    co_return identity{{}, authResult::authMissing};
  }
  auto outcome = co_await i_->Introspect(r.Ctx, token);
  authResult res = checkToken(w, outcome, scopes_);
  if (res != authResult::authOK) co_return identity{{}, res};
  if (!forward_) r.Headers.Del("Authorization");
  co_return identity{std::move(*outcome), res};
}

identity mtlsAuth::identifyNow(const http::Request& r, std::string_view forwarded) const {
  base::Result<security::CertPtr> cert;
  // A certificate from the TLS handshake takes precedence; the forwarded header is read only when
  // this connection carried none.
  if (r.TLS != nullptr && !r.TLS->peerCertificates.empty()) {
    cert = v_->FromTLS(r.TLS->peerCertificates);
  } else if (!forwarded.empty()) {
    cert = v_->FromHeader(forwarded);
  } else {
    return {{}, authResult::authMissing};
  }
  if (!cert) return {{}, authResult::authInvalid};
  auto match = consumers_->ByCert(security::CertFactsOf(cert->get()));
  if (match.ambiguous) return {{}, authResult::authForbidden};
  // With admission configured, a certificate tied to no consumer is refused; without it, any
  // verified certificate that is not ambiguous passes.
  if (admit_ && (match.consumer == nullptr || !admit_->Admits(*match.consumer))) return {{}, authResult::authForbidden};
  return {security::CertClaims(match.consumer, std::move(*cert)), authResult::authOK};
}

asio::awaitable<identity> mtlsAuth::identify(http::ResponseWriter& w, http::Request& r) const {
  const reqState* st = stateOf(w);
  // The forwarded certificate is the one the front door kept in the request state; with no state,
  // only the TLS certificate can be used.
  co_return identifyNow(r, st != nullptr ? std::string_view(st->clientCert) : std::string_view());
}

asio::awaitable<identity> oidcAuth::identify(http::ResponseWriter& w, http::Request& r) const {
  // With a bearer verifier configured and a Bearer token present, the token alone decides: a
  // failed token answers with its result and never falls back to the session.
  if (const security::JWT* bearer = o_->Bearer()) {
    if (std::string_view token = bearerToken(r); !token.empty()) {
      auto outcome = co_await bearer->VerifyAsync(token);
      authResult res = checkToken(w, outcome, scopes_);
      if (res != authResult::authOK) co_return identity{{}, res};
      if (!forwardAT_) r.Headers.Del("Authorization");
      co_return identity{std::move(*outcome), res};
    }
  }
  auto s = co_await o_->Session(w, r);
  if (!s) {
    if (base::Is(s.error(), security::ErrUnavailable())) co_return identity{{}, authResult::authUnreachable};
    // A request that does not want a login gets 401, with a Bearer challenge only when bearer
    // tokens are allowed.
    if (!vorn::identity::OIDC::WantsLogin(r)) {
      if (o_->Bearer() != nullptr) w.Headers().Set("Www-Authenticate", kChallenge);
      co_return identity{{}, authResult::authMissing};
    }
    // When starting the login fails, the answer is 503; otherwise Login has written the answer
    // itself.
    if (!o_->Login(w, r)) co_return identity{{}, authResult::authUnreachable};
    co_return identity{{}, authResult::authHandled};
  }
  // On a session, whatever Authorization the client sent is always removed; the session's own
  // access token replaces it when there is one, whatever forwardAT_ says.
  r.Headers.Del("Authorization");
  if (!s->accessToken.empty()) r.Headers.Set("Authorization", "Bearer " + s->accessToken);
  co_return identity{std::move(s->claims), authResult::authOK};
}

}  // namespace vorn::gateway
