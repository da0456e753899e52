/*
 * Implements one provider's browser login and the cookie session it leaves behind. Login seals a
 * fresh state, nonce and PKCE verifier into a login cookie whose name carries the state's first 16
 * characters, then redirects to the provider. Callback finds that cookie from the returned state,
 * checks it, exchanges the code at the token endpoint, verifies the ID token and writes the sealed
 * session cookie. Session opens that cookie on each request and, when access tokens are forwarded,
 * renews one that is about to expire through refresh. Concurrent refreshes of the same refresh
 * token share one provider call, tracked in refreshes_ under refreshMu_ and signalled through a
 * oneShot.
 */
#include "identity/oidc.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/random.h"
#include "base/strings.h"
#include "http/reverse_proxy.h"

namespace vorn::identity {

namespace {

using namespace std::chrono_literals;

// Seconds: both the login cookie's max age and the login state's Exp come from this, so a login
// must finish within 600 s (10 minutes) of Login.
constexpr int64_t kLoginTTL = 600;
// With more than this many distinct login cookies already present, Login expires all of them
// before adding its own.
constexpr size_t kMaxLoginCookies = 4;

// 32 bytes from base::CryptoRandom turned into text; Login uses it for the state, the nonce and
// the PKCE verifier, and callbackBegin's minimum state length of 16 characters relies on the
// result being longer than that.
std::string randomString() {
  uint8_t b[32];
  base::CryptoRandom(b);
  return base::Base64Encode(std::string_view(reinterpret_cast<char*>(b), sizeof b), true, false);
}

// Returns the raw 32-byte SHA-256 digest, not hex: Login base64-encodes it into the PKCE
// challenge, and refresh uses it as the map key in place of the refresh token itself.
std::string sha256(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// CRYPTO_memcmp's running time does not depend on where equal-length inputs differ; unequal
// lengths fail at once.
bool constantEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "?" or "&" and the parameters, sorted by name.
std::string withParams(std::string_view url, http::QueryPairs params) {
  std::string out(url);
  out += url.find('?') == std::string_view::npos ? '?' : '&';
  out += http::EncodeQuery(params);
  return out;
}

void redirect(http::ResponseWriter& w, int status, const std::string& to) {
  w.Headers().Set("Location", to);
  w.WriteHeader(status);
}

// The first occurrence of a name wins. `present` tells an absent parameter from an empty one, so a
// callback with "?error=" still counts as a denial.
std::string firstParam(const http::QueryPairs& q, std::string_view name, bool* present = nullptr) {
  for (const auto& [k, v] : q) {
    if (k == name) {
      if (present) *present = true;
      return v;
    }
  }
  if (present) *present = false;
  return {};
}

}  // namespace

namespace {

// Only the grant fields; Provider::PostForm adds the client credentials to the body or to an
// Authorization header.
std::map<std::string, std::string> refreshForm(const session& s) {
  std::map<std::string, std::string> form;
  form.emplace("grant_type", "refresh_token");
  form.emplace("refresh_token", s.RT);
  return form;
}

// The error wraps ErrUnavailable, so checks with base::Is treat a request that gave up waiting
// like provider trouble rather than a missing session.
base::Error refreshCanceled() {
  return base::Error::Wrap(ErrUnavailable(), fmt::format("{}: request canceled while waiting for a session refresh",
                                                         ErrUnavailable().Message()));
}

}  // namespace

// Truncation happens before filtering, so the result may be shorter than 128 bytes; bytes 128 and
// above are kept and only bytes below 32 and 127 are dropped.
std::string sanitize(std::string_view s) {
  s = s.substr(0, 128);
  std::string out;
  for (unsigned char c : s)
    if (c >= 32 && c != 127) out.push_back(static_cast<char>(c));
  return out;
}

std::string safeReturn(std::string_view uri) {
  if (uri.empty() || uri.size() > 2048 || uri[0] != '/') return "/";
  if (uri.size() > 1 && (uri[1] == '/' || uri[1] == '\\')) return "/";
  for (unsigned char c : uri)
    if (c < 32 || c == '\\' || c == 127) return "/";
  return std::string(uri);
}

base::Result<std::shared_ptr<OIDC>> OIDC::NewOIDC(std::shared_ptr<Provider> p, obs::Logger log, const config::Auth& a) {
  std::shared_ptr<OIDC> o(new OIDC());
  // The redirect URL has been checked to be absolute https with a path and no query.
  std::string_view u = a.redirect_url;
  size_t scheme = u.find("://");
  if (scheme == std::string_view::npos)
    return base::Failf("parse {}: missing protocol scheme", base::Quote(a.redirect_url));
  size_t slash = u.find('/', scheme + 3);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : u.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  o->callbackPath_ = std::string(path);
  o->redirectURL_ = a.redirect_url;
  o->logoutPath_ = a.logout_path;
  o->postLogout_ = a.post_logout_redirect_url;
  o->clientID_ = p->ClientID();

  std::vector<std::string> scopes = a.scopes;
  // "openid" is put first when the configuration lacks it, so ["email"] yields the scope "openid
  // email".
  if (std::find(scopes.begin(), scopes.end(), "openid") == scopes.end()) scopes.insert(scopes.begin(), "openid");
  o->scopes_ = base::Join(scopes, " ");

  // Both sealers use the same secrets; only the label differs, and seal and open also receive the
  // cookie name.
  auto sessions = sealer::newSealer(a.session_secrets, "session");
  if (!sessions) return base::Fail(sessions.error());
  auto logins = sealer::newSealer(a.session_secrets, "login");
  if (!logins) return base::Fail(logins.error());
  o->sessions_ = std::move(*sessions);
  o->logins_ = std::move(*logins);

  std::string base = a.cookie_name.empty() ? "vorn_session" : a.cookie_name;
  // The "__Host-" prefix makes browsers accept the cookie only without a Domain attribute, so it
  // is used when no cookie_domain is set; with a domain the name gets "__Secure-" instead.
  o->cookie_.name = (a.cookie_domain.empty() ? "__Host-" : "__Secure-") + base;
  o->cookie_.domain = a.cookie_domain;
  o->loginPrefix_ = o->cookie_.name + "-login-";
  // A zero or negative session_lifetime falls back to 8 hours.
  o->lifetime_ = a.session_lifetime > base::Duration::zero() ? a.session_lifetime : base::Duration(8h);
  o->forwardAT_ = a.forward_access_token;
  for (const auto& [claim, header] : a.claim_headers) o->claimNames_.push_back(claim);
  // Only claim names are kept; callbackFinish copies exactly these claims from the ID token into
  // the session.
  std::sort(o->claimNames_.begin(), o->claimNames_.end());

  // The ID token verifier takes the client id as audience and always requires an expiry; the
  // bearer verifier uses the configured audience and requires expiry unless require_exp is false.
  auto idt = security::NewKeySourceJWT(p, a.algorithms, p->Issuer(), o->clientID_, true, a.leeway);
  if (!idt) return base::Fail(idt.error());
  o->idToken_ = std::move(*idt);
  if (a.allow_bearer) {
    auto b =
        security::NewKeySourceJWT(p, a.algorithms, p->Issuer(), a.audience, a.require_exp.value_or(true), a.leeway);
    if (!b) return base::Fail(b.error());
    o->bearer_ = std::move(*b);
  }
  o->log_ = log.With({{"provider", p->Name}});
  o->p_ = std::move(p);
  // The wall clock by default; SetClock replaces it.
  o->now_ = [] { return std::chrono::system_clock::now(); };
  return o;
}

// The verifiers get the same clock, so token time checks and session expiry agree in tests.
void OIDC::SetClock(Clock now) {
  idToken_->SetClock(now);  // NOLINT(bugprone-unchecked-optional-access): NewOIDC sets it
  if (bearer_) bearer_->SetClock(now);
  now_ = std::move(now);
}

int64_t OIDC::nowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
}

void OIDC::noStore(http::ResponseWriter& w) const {
  w.Headers().Set("Cache-Control", "no-store");
  w.Headers().Set("Pragma", "no-cache");
}

// A cross-origin fetch sends "Sec-Fetch-Mode: cors" and so gets no login redirect even when its
// Accept lists text/html; the Accept check applies only to clients that send no Sec-Fetch-Mode at
// all.
bool OIDC::WantsLogin(const http::Request& r) {
  if (r.Method != "GET" && r.Method != "HEAD") return false;
  if (r.Headers.Has("Sec-Fetch-Mode")) return r.Headers.Get("Sec-Fetch-Mode") == "navigate";
  return r.Headers.Get("Accept").find("text/html") != std::string_view::npos;
}

base::Status OIDC::Login(http::ResponseWriter& w, const http::Request& r) const {
  auto eps = p_->Endpoints();
  if (!eps) return base::Fail(eps.error());
  if (eps->Authorization.empty())
    return base::Fail(base::Error::Wrap(
        ErrUnavailable(), fmt::format("{}: provider has no authorization endpoint", ErrUnavailable().Message())));
  loginState st;
  st.State = randomString();
  st.Nonce = randomString();
  st.Verifier = randomString();
  // The path and raw query exactly as requested; safeReturn replaces anything that could leave the
  // site with "/".
  std::string uri = r.RawPath;
  if (r.HasQuery) uri.append("?").append(r.RawQuery);
  st.ReturnTo = safeReturn(uri);
  st.Exp = nowUnix() + kLoginTTL;

  // Too many logins in progress (a flood of them, or abandoned tabs): start afresh.
  std::vector<std::string_view> pending;
  // Names are deduplicated so that a cookie sent twice is counted and expired once.
  for (auto n : cookieNames(r))
    if (n.starts_with(loginPrefix_) && std::find(pending.begin(), pending.end(), n) == pending.end())
      pending.push_back(n);
  if (pending.size() > kMaxLoginCookies)
    for (auto n : pending) expire(w.Headers(), cookie_, n);

  // Naming the cookie after the state lets several tabs log in at once, each with its own cookie,
  // and lets callbackBegin find the right one from the state parameter alone.
  std::string name = loginPrefix_ + st.State.substr(0, 16);
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): NewOIDC sets it
  w.Headers().Add("Set-Cookie", setCookie(cookie_, name, logins_->seal(encodeLoginState(st), name), kLoginTTL));

  // PKCE S256: the provider receives only the encoded SHA-256 of the verifier; the verifier itself
  // stays in the sealed cookie until codeForm sends it with the code.
  std::string challenge = base::Base64Encode(sha256(st.Verifier), true, false);
  noStore(w);
  redirect(w, 302,
           withParams(eps->Authorization, {{"client_id", clientID_},
                                           {"code_challenge", challenge},
                                           {"code_challenge_method", "S256"},
                                           {"nonce", st.Nonce},
                                           {"redirect_uri", redirectURL_},
                                           {"response_type", "code"},
                                           {"scope", scopes_},
                                           {"state", st.State}}));
  return {};
}

// The callback is split so that the coroutine itself holds only the two awaits: the checks
// before and after them (and every log call) run in plain functions.
namespace {
// Status -1 means the step passed; real answers always carry a positive HTTP status.
constexpr int kGoOn = -1;
endpointAnswer loginFailed() { return {401, "login failed"}; }
endpointAnswer invalidState() { return {400, "invalid login state"}; }
endpointAnswer providerUnavailable() { return {503, "identity provider unavailable"}; }
}  // namespace

// The order matters: the login cookie is expired as soon as it is found, before any check, so a
// login state can be presented only once whether or not the callback succeeds.
endpointAnswer OIDC::callbackBegin(http::ResponseWriter& w, const http::Request& r, loginState& ls,
                                   std::string& code) const {
  if (r.Method != "GET") {
    w.Headers().Set("Allow", "GET");
    return {405, "method not allowed"};
  }
  auto q = http::ParseQuery(r.RawQuery);
  std::string state = firstParam(q, "state");
  // Under 16 characters there is no cookie name to derive; over 128 is refused outright.
  if (state.size() < 16 || state.size() > 128) return invalidState();
  std::string name = loginPrefix_ + state.substr(0, 16);
  auto sealed = cookieValue(r, name);
  if (!sealed) return {400, "login expired, please retry"};
  expire(w.Headers(), cookie_, name);  // single use, whatever follows

  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): NewOIDC sets it
  auto plain = logins_->open(*sealed, name);
  if (!plain) return invalidState();
  auto decoded = decodeLoginState(*plain);
  if (!decoded) return invalidState();
  ls = std::move(*decoded);
  // The 16-character prefix only chose the cookie; the full state must equal the sealed one.
  if (!constantEqual(state, ls.State)) return invalidState();
  // Valid only while now < Exp, which Login set to 600 s after it ran.
  if (!(nowUnix() < ls.Exp)) return invalidState();

  bool denied = false;
  // Provider errors are read only after the state has been checked, so they are acted on only for
  // a login this browser started.
  std::string err = firstParam(q, "error", &denied);
  if (denied) {
    log_.Debug("login denied by provider", {{"error", sanitize(err)}});
    return loginFailed();
  }
  code = firstParam(q, "code");
  // The code must be 1 to 4096 bytes long.
  if (code.empty() || code.size() > 4096) return {400, "missing authorization code"};
  return {kGoOn, {}};
}

// A failed POST passes its error through unchanged. Anything wrapping ErrUnavailable (transport
// failures, 429, 5xx) becomes 503; an OAuth refusal or an unreadable token response becomes 401.
endpointAnswer OIDC::tokenAnswer(const base::Result<std::string>& body, tokenResponse& out) const {
  base::Result<tokenResponse> tr = body ? parseTokenResponse(*body) : base::Fail(body.error());
  if (!tr) {
    if (base::Is(tr.error(), ErrUnavailable())) {
      log_.Warn("token exchange failed", {{"error", tr.error().Message()}});
      return providerUnavailable();
    }
    log_.Debug("token exchange rejected", {{"error", tr.error().Message()}});
    return loginFailed();
  }
  out = std::move(*tr);
  return {kGoOn, {}};
}

// Even with a verified ID token, the nonce must equal the one sealed at Login, and an "azp" claim
// or more than one audience requires azp to equal the client id: aud ["app","api"] without azp
// fails.
endpointAnswer OIDC::callbackFinish(http::ResponseWriter& w, const http::Request& r, const loginState& ls,
                                    const tokenResponse& tr, const base::Result<security::Claims>& idc) const {
  if (!idc) {
    if (base::Is(idc.error(), ErrUnavailable())) return providerUnavailable();
    log_.Debug("id_token rejected", {{"error", idc.error().Message()}});
    return loginFailed();
  }
  if (!constantEqual(idc->String("nonce"), ls.Nonce)) return loginFailed();
  std::string azp = idc->String("azp");
  if ((!azp.empty() || idc->Audiences().size() > 1) && azp != clientID_) return loginFailed();
  std::string sub = idc->String("sub");
  if (sub.empty()) return loginFailed();
  // When access tokens are forwarded, the token response must carry one, of type "bearer" in any
  // letter case.
  if (forwardAT_ && (tr.AccessToken.empty() || !base::EqualFoldASCII(tr.TokenType, "bearer"))) return loginFailed();

  int64_t now = nowUnix();
  session s;
  s.Sub = sub;
  // The session ends lifetime_ after login (28800 s with the 8 h default), and a refresh never
  // moves this.
  s.Exp = now + std::chrono::duration_cast<std::chrono::seconds>(lifetime_).count();
  for (const auto& c : claimNames_)
    if (auto v = idc->Value(c)) s.Claims[c] = std::move(*v);
  // Tokens are stored in the session only when they are forwarded.
  if (forwardAT_) {
    s.AT = tr.AccessToken;
    s.ATExp = now + std::chrono::duration_cast<std::chrono::seconds>(tr.lifetime()).count();
    s.RT = tr.RefreshToken;
  }
  if (auto st = writeSession(w.Headers(), r, s); !st) {
    log_.Error("cannot store session", {{"error", st.error().Message()}});
    return {500, "cannot store session"};
  }
  log_.Debug("login completed", {{"sub", sanitize(sub)}});
  noStore(w);
  redirect(w, 302, ls.ReturnTo);
  return {};
}

// redirect_uri must equal the one sent in Login, and the verifier proves this is the client that
// started the login.
std::map<std::string, std::string> OIDC::codeForm(const std::string& code, const loginState& ls) const {
  std::map<std::string, std::string> form;
  form.emplace("grant_type", "authorization_code");
  form.emplace("code", code);
  form.emplace("redirect_uri", redirectURL_);
  form.emplace("code_verifier", ls.Verifier);
  return form;
}

// callbackBegin fills ls and code only when it answers kGoOn; the endpoints are read again after
// it because they are needed only for the token call.
asio::awaitable<endpointAnswer> OIDC::Callback(http::ResponseWriter& w, http::Request& r) const {
  loginState ls;
  std::string code;
  endpointAnswer a = callbackBegin(w, r, ls, code);
  if (a.status != kGoOn) co_return a;
  auto eps = p_->Endpoints();
  if (!eps) co_return providerUnavailable();
  auto body = co_await p_->PostForm(eps->Token, codeForm(code, ls));
  tokenResponse tr;
  a = tokenAnswer(body, tr);
  if (a.status != kGoOn) co_return a;
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): NewOIDC sets it
  auto idc = co_await idToken_->VerifyAsync(tr.IDToken);
  co_return callbackFinish(w, r, ls, tr, idc);
}

// Clears the chunked session cookie and every login cookie, then answers 303 so that a POST logout
// continues as a GET.
endpointAnswer OIDC::Logout(http::ResponseWriter& w, const http::Request& r) const {
  if (r.Method != "GET" && r.Method != "POST") {
    w.Headers().Set("Allow", "GET, POST");
    return {405, "method not allowed"};
  }
  clearChunked(w.Headers(), r, cookie_);
  std::vector<std::string_view> logins;
  for (auto n : cookieNames(r))
    if (n.starts_with(loginPrefix_) && std::find(logins.begin(), logins.end(), n) == logins.end()) logins.push_back(n);
  for (auto n : logins) expire(w.Headers(), cookie_, n);

  std::string target = postLogout_.empty() ? "/" : postLogout_;
  // With an end-session endpoint the browser goes to the provider instead;
  // post_logout_redirect_uri is added only when the configured target is an absolute https URL, so
  // a local path such as "/" is never sent.
  if (auto eps = p_->Endpoints(); eps && !eps->EndSession.empty()) {
    http::QueryPairs params{{"client_id", clientID_}};
    if (postLogout_.starts_with("https://")) params.emplace_back("post_logout_redirect_uri", postLogout_);
    target = withParams(eps->EndSession, std::move(params));
  }
  noStore(w);
  redirect(w, 303, target);
  return {};
}

// The cookie's max age is the session's remaining time: Exp 1000 at now 990 gives 10 s; at or past
// Exp nothing is written.
base::Status OIDC::writeSession(http::Header& resp, const http::Request& r, const session& s) const {
  int64_t maxAge = s.Exp - nowUnix();
  if (maxAge <= 0) return base::Fail(ErrNoSession());
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): NewOIDC sets it
  return writeChunked(resp, r, sessions_->seal(encodeSession(s), cookie_.name), cookie_, maxAge);
}

asio::awaitable<base::Result<sessionIdentity>> OIDC::Session(http::ResponseWriter& w, http::Request& r) const {
  auto raw = readChunked(r, cookie_.name);
  if (!raw) co_return base::Fail(ErrNoSession());
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): NewOIDC sets it
  auto plain = sessions_->open(*raw, cookie_.name);
  if (!plain) co_return base::Fail(ErrNoSession());
  auto s = decodeSession(*plain);
  // A session with a version other than 1 or without a subject counts as no session.
  if (!s || s->V != 1 || s->Sub.empty()) co_return base::Fail(ErrNoSession());
  if (!(nowUnix() < s->Exp)) co_return base::Fail(ErrNoSession());
  // The token is renewed once fewer than 30 s remain: ATExp 1000 at now 970 refreshes, since 970 +
  // 30 >= 1000. The refreshed session is written to the response so the browser keeps the new
  // tokens.
  if (forwardAT_ && nowUnix() + 30 >= s->ATExp) {
    auto fresh = co_await refresh(r.Ctx, *s);
    if (!fresh) co_return base::Fail(fresh.error());
    if (auto st = writeSession(w.Headers(), r, *fresh); !st) co_return base::Fail(st.error());
    s = std::move(*fresh);
  }
  // An empty claim map is passed as null.
  co_return sessionIdentity{security::NewClaims(s->Sub, s->Claims.empty() ? nullptr : &s->Claims), s->AT};
}

// Finished calls stay in the map for 30 s, so requests still presenting the same refresh token in
// that time get the stored result rather than a second refresh; unfinished calls are never swept.
std::pair<std::shared_ptr<OIDC::refreshCall>, bool> OIDC::refreshSlot(const std::string& digest) const {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(refreshMu_);
  std::erase_if(refreshes_, [&](const auto& kv) { return kv.second->done.Done() && now - kv.second->started > 30s; });
  auto& slot = refreshes_[digest];
  if (slot) return {slot, false};
  slot = std::make_shared<refreshCall>();
  slot->started = now;
  return {slot, true};
}

// A refused refresh stays remembered as an error until swept. The erase checks that the map still
// holds this very call, so a newer call for the same digest is left alone.
void OIDC::settle(const std::string& digest, const std::shared_ptr<refreshCall>& call,
                  base::Result<session> out) const {
  if (out) {
    call->s = std::move(*out);
  } else {
    call->err = out.error();
    // Provider trouble is not remembered: the next request tries again.
    if (base::Is(out.error(), ErrUnavailable())) {
      std::lock_guard lk(refreshMu_);
      if (auto it = refreshes_.find(digest); it != refreshes_.end() && it->second == call) refreshes_.erase(it);
    }
  }
  call->done.Complete();
}

// Takes the OIDC, session and digest by value so they outlive the request that started the
// refresh.
asio::awaitable<void> OIDC::runRefresh(std::shared_ptr<const OIDC> self, session s, std::string digest,
                                       std::shared_ptr<refreshCall> call) {
  auto out = co_await self->doRefresh(s);
  self->settle(digest, call, std::move(out));
}

// Without a refresh token there is nothing to renew, which ends the session. Only the caller that
// created the slot starts the task; every caller, including it, then waits on the same signal.
asio::awaitable<base::Result<session>> OIDC::refresh(http::Context* ctx, const session& s) const {
  if (s.RT.empty()) co_return base::Fail(ErrNoSession());
  std::string digest = sha256(s.RT);
  std::pair<std::shared_ptr<refreshCall>, bool> slot = refreshSlot(digest);
  std::shared_ptr<refreshCall> call = slot.first;
  // The refresh runs as its own task: it finishes (and serves every request holding this
  // refresh token) even when the request that started it goes away.
  if (slot.second) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, runRefresh(shared_from_this(), s, digest, call), asio::detached);
  }
  // Wait gives false when the request's context ends first; the refresh itself keeps running.
  if (!co_await call->done.Wait(ctx)) co_return base::Fail(refreshCanceled());
  if (call->s) co_return *call->s;  // NOLINT(bugprone-unchecked-optional-access): checked
  co_return base::Fail(call->err);
}

asio::awaitable<base::Result<session>> OIDC::doRefresh(const session& s) const {
  auto eps = p_->Endpoints();
  if (!eps) co_return base::Fail(eps.error());
  auto body = co_await p_->PostForm(eps->Token, refreshForm(s));
  co_return refreshed(s, body);
}

// A provider refusal (ErrOAuth, such as an expired refresh token) ends the session so the user
// logs in again; other failures pass through unchanged. The old refresh token is kept when the
// provider returns no new one, and Exp and claims are copied unchanged.
base::Result<session> OIDC::refreshed(const session& s, const base::Result<std::string>& body) const {
  if (!body) {
    if (base::Is(body.error(), ErrOAuth())) {
      log_.Debug("refresh rejected", {{"error", body.error().Message()}});
      return base::Fail(ErrNoSession());
    }
    return base::Fail(body.error());
  }
  auto tr = parseTokenResponse(*body);
  if (!tr || tr->AccessToken.empty() || !base::EqualFoldASCII(tr->TokenType, "bearer"))
    return base::Fail(ErrNoSession());
  session out = s;
  out.AT = tr->AccessToken;
  out.ATExp = nowUnix() + std::chrono::duration_cast<std::chrono::seconds>(tr->lifetime()).count();
  if (!tr->RefreshToken.empty()) out.RT = tr->RefreshToken;
  return out;
}

}  // namespace vorn::identity
