/*
 * Answers whether a bearer token is active by first checking a per-shard cache keyed by the
 * token's digest, then joining or starting one shared introspection call for that digest.
 * Introspect takes the shard lock only to look up the cache and the in-flight map. The first
 * caller for a digest spawns runCall, which runs call, stores the outcome in the shared
 * introspectCall, caches any verdict and completes the one-shot that every waiter blocks on. call
 * posts the token to the provider and turns the answer into claims plus an active flag.
 */
#include "identity/introspect.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace vorn::identity {

namespace {

using namespace std::chrono_literals;
using sysClock = std::chrono::system_clock;

constexpr size_t kMaxToken = 16384;
constexpr base::Duration kDefaultTTL = 30s;
constexpr base::Duration kInactiveTTL = 10s;
constexpr int64_t kFarFuture = int64_t{1} << 33;  // seconds; about the year 2242

// Keeps ErrUnavailable as the wrapped error and prefixes its message to `what` and the cause's
// text; `what` carries its own separator, so callers pass "" or text ending in ": ".
base::Error unavailable(std::string_view what, const base::Error& cause) {
  return base::Error::Wrap(ErrUnavailable(),
                           fmt::format("{}: {}{}", ErrUnavailable().Message(), what, cause.Message()));
}

// A recorded error is checked first, then the active flag; anything else is unauthorized.
base::Result<security::Claims> verdict(const introspectCall& c) {
  if (!c.err.Empty()) return base::Fail(c.err);
  if (c.active) return c.claims;
  return base::Fail(ErrUnauthorized());
}

sysClock::time_point toTimePoint(security::Instant t) {
  return sysClock::time_point(
      std::chrono::duration_cast<sysClock::duration>(std::chrono::seconds(t.sec) + std::chrono::nanoseconds(t.nsec)));
}

}  // namespace

// Stale entries go first, then the loop removes from the front until the count is under
// kKeepBelow, so a shard of 4096 live entries drops to 3071.
void introspectShard::evict(sysClock::time_point now) {
  boost::unordered::erase_if(entries, [&](const auto& kv) { return kv.second.until <= now; });
  while (entries.size() >= kKeepBelow) entries.erase(entries.begin());
}

std::shared_ptr<Introspector> NewIntrospector(std::shared_ptr<const Provider> p, base::Duration ttl,
                                              std::string audience) {
  auto i = std::shared_ptr<Introspector>(new Introspector());
  i->p_ = std::move(p);
  i->ttl_ = ttl > base::Duration::zero() ? ttl : kDefaultTTL;
  i->audience_ = std::move(audience);
  return i;
}

asio::awaitable<base::Result<security::Claims>> Introspector::Introspect(http::Context* ctx, std::string_view token) {
  // Checked before hashing, so neither an empty token nor one over 16384 bytes reaches the cache
  // or the provider.
  if (token.empty() || token.size() > kMaxToken) co_return base::Fail(ErrUnauthorized());
  const security::Digest d = security::SHA256Digest(token);
  introspectShard& s = shardOf(d);
  const auto start = now();
  std::shared_ptr<introspectCall> c;
  bool mine = false;
  {
    std::lock_guard lk(s.mu);
    // An entry counts only while start is strictly before its until; an expired one falls through
    // to a new call, whose verdict replaces it.
    if (auto it = s.entries.find(d); it != s.entries.end() && start < it->second.until) {
      if (it->second.active) co_return it->second.claims;
      co_return base::Fail(ErrUnauthorized());
    }
    if (auto it = s.inflight.find(d); it != s.inflight.end()) {
      c = it->second;
    } else {
      c = std::make_shared<introspectCall>();
      s.inflight.emplace(d, c);
      mine = true;
    }
  }
  // The call runs on its own, so that the request that started it may give up without
  // cancelling it for the others; every caller waits alike.
  if (mine)
    asio::co_spawn(co_await asio::this_coro::executor, runCall(shared_from_this(), d, std::string(token), start, c),
                   asio::detached);
  // Wait gives false when the caller gave up; ctx may be null, so the reason falls back to a plain
  // "canceled" error while the shared call keeps running.
  if (!co_await c->done.Wait(ctx)) {
    base::Error why = ctx && ctx->Done() ? ctx->Err() : base::Error::New("canceled");
    co_return base::Fail(unavailable("", why));
  }
  co_return verdict(*c);
}

asio::awaitable<void> Introspector::runCall(std::shared_ptr<Introspector> self, security::Digest d, std::string token,
                                            sysClock::time_point start, std::shared_ptr<introspectCall> c) {
  auto r = co_await self->call(std::move(token));
  if (r) {
    c->claims = std::move(r->first);
    c->active = r->second;
  } else {
    c->err = r.error();
  }
  introspectShard& s = self->shardOf(d);
  {
    std::lock_guard lk(s.mu);
    // Erasing and caching happen under one lock, so later callers find either the pending call or
    // the cached verdict; after a failed call they find neither and start a fresh one.
    s.inflight.erase(d);
    if (r) {  // provider trouble is never cached
      introspectEntry e;
      e.active = c->active;
      if (c->active) {
        e.claims = c->claims;
        // Example: with a ttl of 30 s and an exp 12 s after start, the entry is valid for 12 s.
        e.until = start + self->ttl_;
        // Dates beyond what the clock holds leave the cache period as it is.
        if (auto exp = c->claims.Time("exp"); exp && exp->sec < kFarFuture)
          e.until = std::min(e.until, toTimePoint(*exp));
      } else {
        // Example: with a ttl of 30 s an inactive verdict is kept 10 s; with a ttl of 5 s it is
        // kept 5 s.
        e.until = start + std::min(self->ttl_, kInactiveTTL);
      }
      // Eviction runs only once the shard already holds more than 4095 entries, before the new one
      // goes in.
      if (s.entries.size() > introspectShard::kEvictAbove) s.evict(start);
      s.entries.insert_or_assign(d, std::move(e));
    }
  }
  // Completed after c is filled and the lock released, so waiters read its final claims, flag and
  // error.
  c->done.Complete();
}

asio::awaitable<base::Result<std::pair<security::Claims, bool>>> Introspector::call(std::string token) const {
  using out = std::pair<security::Claims, bool>;
  auto eps = p_->Endpoints();
  if (!eps) co_return base::Fail(eps.error());
  std::map<std::string, std::string> form;
  form.emplace("token", std::move(token));
  form.emplace("token_type_hint", std::string("access_token"));
  auto body = co_await p_->PostForm(eps->Introspection, std::move(form));
  if (!body) {
    // OAuth errors from the provider become unavailable, so they are neither cached nor reported
    // as an unauthorized token; other errors pass unchanged.
    if (base::Is(body.error(), ErrOAuth())) co_return base::Fail(unavailable("introspection: ", body.error()));
    co_return base::Fail(body.error());
  }
  // An answer that cannot be read (not JSON, or not an object) says nothing about the token:
  // it is trouble at the provider, like a 5xx, and must not count against the client.
  auto claims = security::ParseClaims(*body);
  if (!claims) co_return base::Fail(unavailable("introspection response: ", claims.error()));
  auto inactive = [] { return out{security::Claims{}, false}; };
  auto active = claims->Raw("active");
  // Anything but the literal true in "active", including a missing member, is an inactive verdict,
  // not an error.
  if (!active || *active != "true") co_return inactive();
  auto now = security::Instant::FromTimePoint(this->now());
  if (claims->Has("exp")) {
    auto exp = claims->Time("exp");
    // A present exp or nbf that is not a time makes the token inactive; the token must be strictly
    // before exp and at or after nbf.
    if (!exp || !(now < *exp)) co_return inactive();
  }
  if (claims->Has("nbf")) {
    auto nbf = claims->Time("nbf");
    if (!nbf || now < *nbf) co_return inactive();
  }
  // The issuer is compared only when the provider names one and the answer carries "iss"; the
  // audience only when one was configured.
  if (!p_->Issuer().empty() && claims->Has("iss") && claims->String("iss") != p_->Issuer()) co_return inactive();
  if (!audience_.empty() && !claims->AudienceContains(audience_)) co_return inactive();
  co_return out{std::move(*claims), true};
}

}  // namespace vorn::identity
