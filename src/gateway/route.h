// Compiled routes: the handler of one configured route (method, upgrade, IP filter and body
// checks, header stripping, the forwarding headers, then the service's pool), the router
// that picks a route by path, and the gateway-wide chain in front of it.
//
// Threads: all of these are immutable once compiled and shared by every worker.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/auth.h"
#include "gateway/transform.h"
#include "http/request.h"
#include "http/router.h"
#include "obs/log.h"
#include "proxy/pool.h"
#include "ratelimit/gcra.h"
#include "ratelimit/shared.h"
#include "security/filters.h"

namespace vorn::gateway {

namespace asio = boost::asio;
class Gateway;

// Headers removed from every request before authentication, and the cookie-name prefixes
// of the generation's login sessions (removed before forwarding).
struct stripList {
  std::vector<std::string> headers;  // canonical names
  std::vector<std::string> cookies;
};

// The failed-authentication lockout of a generation: 20 rejected credentials per 60 s per
// client key, no burst, at most 100,000 keys (a full shard drops its oldest entry).
std::shared_ptr<ratelimit::Keyed> newLockout();

// A rate limit: one limiter for everyone, or one budget per client address; with the
// cluster policy the budget is shared through Redis (and the local one decides when Redis
// has no answer in time).
struct limiter {
  std::shared_ptr<ratelimit::Keyed> keyed;
  std::shared_ptr<ratelimit::Global> global;
  std::shared_ptr<const ratelimit::SharedLimiter> shared;  // the cluster policy, or null
  // Admitted, or refused with the wait before the next request would be admitted (the
  // local policy; `shared` null).
  ratelimit::Decision allow(const struct reqState& st) const;
  // The same through Redis (the cluster policy).
  asio::awaitable<ratelimit::Decision> allowShared(const struct reqState& st) const;
};
// The windows of a "rate-limiting" plugin: per second, minute and hour, the burst on the
// first one present. With the cluster policy (and a Redis client), `name` tells the limit's
// keys apart from the other limits' (the same on every instance).
limiter newLimiter(const config::PluginConfig& pc, const std::shared_ptr<ratelimit::RedisClient>& redis = nullptr,
                   std::string_view name = {});
// The lockout shared through Redis (over a local lockout that decides when Redis does not).
std::shared_ptr<const ratelimit::SharedLimiter> newSharedLockout(std::shared_ptr<ratelimit::RedisClient> redis,
                                                                 std::shared_ptr<ratelimit::Keyed> local);
// 429 "rate limit exceeded" with Retry-After: whole seconds of the wait, plus one.
asio::awaitable<void> tooMany(http::ResponseWriter& w, const struct reqState* st, int64_t waitNanos);

class route final : public http::Handler {
 public:
  Gateway* g = nullptr;
  std::string name;
  std::vector<std::string> methods;
  std::string allow;
  bool websocket = false;
  int64_t maxBody = 0;  // 0 or below: no limit
  bool tlsEdge = false;
  std::optional<security::IPFilter> ipf;
  std::optional<limiter> rl;
  std::shared_ptr<const authenticator> auth;
  // (claim name, canonical header name), in claim-name order.
  std::vector<std::pair<std::string, std::string>> claimHeaders;
  std::shared_ptr<const stripList> strip;
  std::shared_ptr<ratelimit::Keyed> lockout;                      // shared by the generation's routes
  std::shared_ptr<const ratelimit::SharedLimiter> sharedLockout;  // the lockout's cluster policy, or null
  std::shared_ptr<const reqTransform> reqT;                       // "request-transformer", or none
  std::shared_ptr<const respTransform> respT;                     // "response-transformer", or none
  // The wildcard names the transforms' templates insert (kept per request only when any).
  std::vector<std::string> templateNames;
  obs::Logger log;  // the process logger (a dropped templated header, at debug level)
  std::shared_ptr<proxy::Pool> pool;

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  // The lockout, then the adapter; true when the request may go on (identity headers set).
  // Otherwise the refusal has been answered.
  asio::awaitable<bool> authenticate(http::ResponseWriter& w, http::Request& r, struct reqState& st) const;
  void prepare(http::Request& r, struct reqState& st) const;
  // The response transformation of one request (the pool's response hook).
  asio::awaitable<base::Status> modifyResponse(http::ClientResponse& resp, const http::Request& in,
                                               struct reqState& st) const;
  // Logs the first templated header that a request's transforms did not send.
  void logDropped(struct reqState& st, const std::vector<std::string_view>& dropped) const;
};

// Picks the handler by path; answers the router's redirects (301, no body).
class routerHandler final : public http::Handler {
 public:
  http::Router router;
  std::vector<std::shared_ptr<http::Handler>> handlers;  // by the id given to Register

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
};

// The gateway-wide IP filter and CORS in front of the router.
class globalChain final : public http::Handler {
 public:
  Gateway* g = nullptr;
  std::shared_ptr<http::Handler> next;
  std::optional<security::CORS> cors;
  std::optional<security::IPFilter> ipf;
  std::optional<limiter> rl;

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
};

// A request body that may not exceed `limit` bytes: the read that goes past it fails with
// ErrBodyTooLarge and the response closes the connection.
class limitedBody final : public http::Body {
 public:
  limitedBody(http::Body& inner, int64_t limit, http::ResponseWriter& w) : inner_(inner), left_(limit), w_(w) {}
  asio::awaitable<base::Result<size_t>> Read(std::span<char> buf) override;
  void Close() override { inner_.Close(); }
  int64_t Length() const override { return inner_.Length(); }

 private:
  http::Body& inner_;
  int64_t left_;
  http::ResponseWriter& w_;
};

}  // namespace vorn::gateway
