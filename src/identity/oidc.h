// The browser login of one "oidc" auth block: the OpenID Connect authorization code flow
// with PKCE against an identity provider (Login, Callback, Logout), the session it leaves in
// sealed cookies (Session, writeSession) and the refresh of a session's access token,
// coalesced so that the provider sees one refresh per refresh token.
//
// Threads: an OIDC is immutable once built apart from the refresh bookkeeping, which one
// lock guards (never held across an HTTP call or a wait). Login and session state travel in
// cookies, not in memory, so every operation may run concurrently.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "config/types.h"
#include "http/request.h"
#include "identity/provider.h"
#include "identity/session.h"
#include "obs/log.h"
#include "security/claims.h"
#include "security/jwt.h"

namespace vorn::identity {

namespace asio = boost::asio;

// A usable session: the identity and the access token it holds ("" when none).
struct sessionIdentity {
  security::Claims claims;
  std::string accessToken;
};

// The answer of Callback and Logout: status 0 means the response is written; any other is
// written by the caller as the gateway's error answer with the message.
struct endpointAnswer {
  int status = 0;
  std::string message;
};

class OIDC : public std::enable_shared_from_this<OIDC> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Errors: a malformed "redirect_url", "no session secrets", a verifier error.
  static base::Result<std::shared_ptr<OIDC>> NewOIDC(std::shared_ptr<Provider> p, obs::Logger log,
                                                     const config::Auth& a);

  // A GET or HEAD browser navigation: "Sec-Fetch-Mode" is "navigate" when present, else
  // "Accept" mentions text/html.
  static bool WantsLogin(const http::Request& r);

  // Starts a login: the login-state cookie and a 302 to the authorization endpoint. Errors
  // (provider not discovered, no authorization endpoint) wrap ErrUnavailable.
  base::Status Login(http::ResponseWriter& w, const http::Request& r) const;
  asio::awaitable<endpointAnswer> Callback(http::ResponseWriter& w, http::Request& r) const;
  endpointAnswer Logout(http::ResponseWriter& w, const http::Request& r) const;

  // The request's session, refreshed (and rewritten) when its access token is about to
  // expire. ErrNoSession when there is none usable; provider trouble wraps ErrUnavailable.
  asio::awaitable<base::Result<sessionIdentity>> Session(http::ResponseWriter& w, http::Request& r) const;

  // The session cookie name: the beginning of every cookie this login writes.
  std::vector<std::string> CookiePrefixes() const { return {cookie_.name}; }
  // The bearer verifier ("allow_bearer"), or null.
  const security::JWT* Bearer() const { return bearer_ ? &*bearer_ : nullptr; }

  const std::string& CallbackPath() const { return callbackPath_; }
  const std::string& LogoutPath() const { return logoutPath_; }
  const std::string& SessionCookie() const { return cookie_.name; }

  // Seals and writes a session (error ErrNoSession when already expired, or "session too
  // large for cookies").
  base::Status writeSession(http::Header& resp, const http::Request& r, const session& s) const;
  // The new session of a refresh, coalesced per refresh token (see the file comment).
  asio::awaitable<base::Result<session>> refresh(http::Context* ctx, const session& s) const;

  // Replaces the wall clock, also that of the ID token and bearer verifiers (tests).
  void SetClock(Clock now);

 private:
  OIDC() = default;
  asio::awaitable<base::Result<session>> doRefresh(const session& s) const;
  // The plain steps around the awaits of Callback and doRefresh. Status -1: go on.
  endpointAnswer callbackBegin(http::ResponseWriter& w, const http::Request& r, loginState& ls,
                               std::string& code) const;
  endpointAnswer tokenAnswer(const base::Result<std::string>& body, tokenResponse& out) const;
  endpointAnswer callbackFinish(http::ResponseWriter& w, const http::Request& r, const loginState& ls,
                                const tokenResponse& tr, const base::Result<security::Claims>& idc) const;
  std::map<std::string, std::string> codeForm(const std::string& code, const loginState& ls) const;
  base::Result<session> refreshed(const session& s, const base::Result<std::string>& body) const;
  int64_t nowUnix() const;
  void noStore(http::ResponseWriter& w) const;

  struct refreshCall {
    oneShot done;
    std::optional<session> s;
    base::Error err;
    std::chrono::steady_clock::time_point started;
  };
  // Under the lock: sweeps finished calls older than 30 s, then the call for this digest
  // and whether this caller recorded it (and must run it).
  std::pair<std::shared_ptr<refreshCall>, bool> refreshSlot(const std::string& digest) const;
  // Stores the outcome, forgets it at once when the provider was unavailable, completes.
  void settle(const std::string& digest, const std::shared_ptr<refreshCall>& call, base::Result<session> out) const;
  static asio::awaitable<void> runRefresh(std::shared_ptr<const OIDC> self, session s, std::string digest,
                                          std::shared_ptr<refreshCall> call);

  std::shared_ptr<Provider> p_;
  std::string clientID_, redirectURL_, callbackPath_, logoutPath_, postLogout_, scopes_;
  // sessions_, logins_ and idToken_ are always set by NewOIDC (optional: they have no empty state).
  std::optional<sealer> sessions_, logins_;
  cookieTemplate cookie_;
  std::string loginPrefix_;
  base::Duration lifetime_{0};
  bool forwardAT_ = false;
  std::vector<std::string> claimNames_;
  std::optional<security::JWT> idToken_, bearer_;
  obs::Logger log_;
  Clock now_;
  mutable std::mutex refreshMu_;
  mutable std::unordered_map<std::string, std::shared_ptr<refreshCall>> refreshes_;
};

// The first 128 bytes without control characters, for logging values from outside.
std::string sanitize(std::string_view s);
// A return path kept only when it is a local path that cannot leave the site; else "/".
std::string safeReturn(std::string_view uri);

}  // namespace vorn::identity
