// Token introspection: asks a provider's introspection endpoint whether an opaque bearer token
// is active, checks the answer and caches the verdict (bounded by the token's "exp"; inactive
// tokens briefly), with concurrent requests for one token sharing a single call.
//
// Threads: any number of request threads call Introspect at once. Each of the 32 shards has a
// lock held only for map operations, never across the call or a wait. Tokens are known only
// by their SHA-256 digest.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/duration.h"
#include "identity/provider.h"
#include "security/claims.h"
#include "security/consumers.h"

namespace vorn::identity {

struct introspectEntry {
  security::Claims claims;
  bool active = false;
  std::chrono::system_clock::time_point until;
};

struct introspectCall {
  oneShot done;
  security::Claims claims;
  bool active = false;
  base::Error err;  // empty: the call gave a verdict
};

struct digestHash {
  size_t operator()(const security::Digest& d) const {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

struct introspectShard {
  static constexpr size_t kEvictAbove = 4095;  // more entries than this: evict first
  static constexpr size_t kKeepBelow = 3072;

  std::mutex mu;
  boost::unordered_flat_map<security::Digest, introspectEntry, digestHash> entries;
  boost::unordered_flat_map<security::Digest, std::shared_ptr<introspectCall>, digestHash> inflight;

  // Under mu: drops stale entries, then arbitrary ones until fewer than kKeepBelow remain.
  void evict(std::chrono::system_clock::time_point now);
};

class Introspector : public std::enable_shared_from_this<Introspector> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // The claims of an active token; ErrUnauthorized when it is not acceptable; an error
  // wrapping ErrUnavailable when no verdict could be had (never cached). `ctx` is the
  // request's: a caller that gives up stops waiting, the shared call goes on.
  asio::awaitable<base::Result<security::Claims>> Introspect(http::Context* ctx, std::string_view token);
  // One introspection request: claims and whether the token is active, or the error.
  asio::awaitable<base::Result<std::pair<security::Claims, bool>>> call(std::string token) const;

  void SetClock(Clock now) { now_ = std::move(now); }
  introspectShard& shardOf(const security::Digest& d) { return shards_[d[0] % shards_.size()]; }

 private:
  friend std::shared_ptr<Introspector> NewIntrospector(std::shared_ptr<const Provider> p, base::Duration ttl,
                                                       std::string audience);
  std::chrono::system_clock::time_point now() const { return now_ ? now_() : std::chrono::system_clock::now(); }
  static asio::awaitable<void> runCall(std::shared_ptr<Introspector> self, security::Digest d, std::string token,
                                       std::chrono::system_clock::time_point start, std::shared_ptr<introspectCall> c);

  std::shared_ptr<const Provider> p_;
  base::Duration ttl_{0};
  std::string audience_;
  std::array<introspectShard, 32> shards_;
  Clock now_;
};

// An introspector for `p`; a zero ttl caches for 30 s.
std::shared_ptr<Introspector> NewIntrospector(std::shared_ptr<const Provider> p, base::Duration ttl,
                                              std::string audience);

}  // namespace vorn::identity
