// An identity provider (an OpenID Connect / OAuth 2.0 authorization server): its endpoints
// (from discovery or the configuration), its signing keys kept fresh in the background, the
// KeySource that JWT verifiers read keys from, and the form POSTs that token introspection
// sends to it. Every exchange with the server goes through one HTTP client with the
// provider's time-out, trust roots and a 1 MiB cap on answers.
//
// Threads: request threads read endpoints and keys through atomic pointers and never lock
// for a key lookup. The background refresh and forced key refreshes run on the process-wide
// control thread, one at a time. Close may be called from any thread (it returns at once on
// the control thread itself, where the task cannot be waited for).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "config/types.h"
#include "http/client.h"
#include "http/context.h"
#include "identity/jwks.h"
#include "obs/log.h"
#include "obs/metrics.h"
#include "proxy/control.h"
#include "security/jwt.h"

namespace vorn::identity {

namespace asio = boost::asio;

// "authentication unavailable": the provider cannot give a verdict now (the same sentinel as
// the JWT verifier's, so route authentication answers both alike).
const base::Error& ErrUnavailable();
// "unauthorized": a token that is not acceptable.
const base::Error& ErrUnauthorized();
// The identity of every OAuth error answer ("oauth error 400 invalid_client").
const base::Error& ErrOAuth();

// An OAuth error answer: the HTTP status and the answer's "error" member.
struct OAuthError {
  int Status = 0;
  std::string Code;
};
// The error value of an OAuth error answer: wraps ErrOAuth, text "oauth error %d %s".
base::Error NewOAuthError(const OAuthError& e);

// A one-shot completion signal that waiters on any executor await; they resume on their own.
class oneShot {
 public:
  // Completes the signal and wakes every waiter (any thread; later calls do nothing).
  void Complete();
  bool Done() const;
  // Waits until the signal completes (true) or `ctx` ends first (false). `ctx` may be null;
  // when given, the caller runs on its executor.
  asio::awaitable<bool> Wait(http::Context* ctx);

 private:
  struct waiter;
  mutable std::mutex mu_;
  bool done_ = false;
  std::vector<std::shared_ptr<waiter>> waiters_;
};

// The resolved endpoints; immutable once published. Any URL may be empty.
struct Endpoints {
  std::string Issuer, Authorization, Token, Introspection, EndSession, JWKS;
  bool PostAuth = false;  // client credentials in the form body instead of HTTP Basic
};

// The part of a discovery document that is read.
struct discoveryDoc {
  std::string Issuer, AuthorizationEndpoint, TokenEndpoint, IntrospectionEndpoint, EndSessionEndpoint, JWKSURI;
  std::vector<std::string> TokenAuthMethods;
};
base::Result<discoveryDoc> parseDiscovery(std::string_view body);

// Lowercase hex SHA-256 of every field of the settings (and of the CA file's bytes): equal
// exactly for equal settings.
std::string Fingerprint(const config::IdentityProvider& cfg);

class Provider final : public security::KeySource, public std::enable_shared_from_this<Provider> {
 public:
  // Builds the client, publishes static endpoints and starts the background refresh.
  // Errors: "identity provider %s: %w" (CA file unreadable), "identity provider %s: no
  // certificates in %s".
  static base::Result<std::shared_ptr<Provider>> New(obs::Logger log, const std::shared_ptr<obs::Metrics>& metrics,
                                                     const config::IdentityProvider& cfg);
  ~Provider() override;

  const std::string Name;
  const std::string Fingerprint;

  // The published endpoints, or "%w: provider %s not discovered yet" over ErrUnavailable.
  base::Result<identity::Endpoints> Endpoints() const;
  // The current key for a token's key id and algorithm: "no matching key" when the loaded key
  // set has none; ErrUnavailable when no key set is loaded yet (while one is expected);
  // "provider has no jwks" when the provider publishes none. Lock-free.
  base::Result<security::PublicKey> Key(std::string_view kid, std::string_view alg) const override;
  // The refresh for an unknown key id: at most one starts per 30 s; every caller during one
  // waits for it and answers true; false when one ran too recently.
  asio::awaitable<bool> ForceRefresh() const override;
  // One form POST to the server; the body of its 200 answer. Server trouble wraps
  // ErrUnavailable; 4xx answers (but 429) are OAuth errors. The caller's coroutine runs it on
  // its own executor, bounded by the provider's time-out (not by any request).
  asio::awaitable<base::Result<std::string>> PostForm(std::string url, std::map<std::string, std::string> fields) const;
  // Endpoints published and (no key set expected, or one loaded).
  bool Ready() const;
  const std::string& ClientID() const { return cfg_.client_id; }
  const std::string& Issuer() const { return cfg_.issuer; }
  // Stops the background task, waits for it to end, closes idle connections. Idempotent.
  void Close();

 private:
  Provider(obs::Logger log, const config::IdentityProvider& cfg, std::string fingerprint);

  static asio::awaitable<void> run(std::weak_ptr<Provider> weak, std::shared_ptr<proxy::BackgroundTask> st);
  static asio::awaitable<void> forced(std::shared_ptr<const Provider> self, std::shared_ptr<oneShot> sig);
  // Discovery when needed, then the key set; serialised with forced refreshes.
  asio::awaitable<base::Status> refresh() const;
  asio::awaitable<base::Status> discover() const;
  asio::awaitable<base::Status> fetchKeys() const;
  // GET or POST within the time-out, the answer capped at 1 MiB; a status other than 200 is
  // an error "%s: status %d".
  asio::awaitable<base::Result<http::FetchResponse>> exchange(std::string_view method, const std::string& url,
                                                              const http::Header& h, std::string_view body) const;
  base::Status checkURL(const std::string& url) const;
  identity::Endpoints endpoints(const discoveryDoc* doc) const;
  // The coroutine lock of refreshes (control thread only).
  asio::awaitable<void> lockFetch() const;
  void unlockFetch() const;

  config::IdentityProvider cfg_;
  std::shared_ptr<http::Transport> client_;
  obs::Logger log_;
  mutable std::atomic<std::shared_ptr<const identity::Endpoints>> eps_;
  mutable std::atomic<std::shared_ptr<const keySet>> keys_;
  // fetchMu: held by one refresh at a time; only touched on the control thread.
  mutable bool fetchBusy_ = false;
  mutable std::shared_ptr<oneShot> fetchFree_;
  // flightMu guards flight_ and lastForced_.
  mutable std::mutex flightMu_;
  mutable std::shared_ptr<oneShot> flight_;
  mutable std::chrono::steady_clock::time_point lastForced_{};
  mutable bool forcedOnce_ = false;
  obs::CounterRef ok_, fail_;
  std::shared_ptr<proxy::BackgroundTask> run_;
  std::once_flag closed_;
};

}  // namespace vorn::identity
