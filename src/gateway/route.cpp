// Compiled routes, the router handler and the gateway-wide chain.
#include "gateway/route.h"

#include <algorithm>

#include "base/strings.h"
#include "gateway/gateway.h"
#include "gateway/request.h"

namespace vorn::gateway {

namespace {

// A null counter reference is skipped, so handlers may bump counters that were never registered.
void bump(const obs::CounterRef& c) {
  if (c) c->fetch_add(1, std::memory_order_relaxed);
}

// The first comma-separated element of a header value, trimmed.
std::string_view firstToken(std::string_view v) {
  // With no comma, find returns npos and substr keeps the whole value; "websocket, foo" yields
  // "websocket".
  size_t comma = v.find(',');
  return base::TrimSpace(v.substr(0, comma));
}

// What the identity headers may carry.
constexpr size_t kMaxSubjectBytes = 256;
constexpr size_t kMaxClaimHeaderBytes = 4096;

}  // namespace

// One table feeds both the local lockout and its Redis counterpart, so both count against the same
// window.
const ratelimit::Window kLockoutWindow[] = {{std::chrono::seconds(60), 20, 0}};

std::shared_ptr<ratelimit::Keyed> newLockout() {
  return ratelimit::NewKeyed(100000, kLockoutWindow, {}, ratelimit::WhenFull::EvictOldest);
}

std::shared_ptr<const ratelimit::SharedLimiter> newSharedLockout(std::shared_ptr<ratelimit::RedisClient> redis,
                                                                 std::shared_ptr<ratelimit::Keyed> local) {
  return std::make_shared<const ratelimit::SharedLimiter>(std::move(redis), "lockout", kLockoutWindow, std::move(local),
                                                          nullptr);
}

limiter newLimiter(const config::PluginConfig& pc, const std::shared_ptr<ratelimit::RedisClient>& redis,
                   std::string_view name) {
  std::vector<ratelimit::Window> windows;
  bool first = true;
  // Windows with a zero or negative count are left out, and the burst goes only to the first
  // window kept. For example, second 0, minute 100, hour 1000 and burst 5 give {60 s, 100, 5} and
  // {3600 s, 1000, 0}.
  auto add = [&](base::Duration period, int64_t count) {
    if (count <= 0) return;
    windows.push_back({period, count, first ? pc.burst : 0});
    first = false;
  };
  add(std::chrono::seconds(1), pc.second);
  add(std::chrono::seconds(60), pc.minute);
  add(std::chrono::seconds(3600), pc.hour);
  limiter l;
  // Any value other than "global" keys the budget by client address; exactly one of global and
  // keyed is set.
  if (pc.limit_by == "global") {
    l.global = ratelimit::NewGlobal(windows);
  } else {
    l.keyed = ratelimit::NewKeyed(200000, windows);
  }
  // Without a Redis client the cluster policy falls back to the local limiter alone.
  if (pc.policy == "cluster" && redis) {
    // The settings are part of the name: a reload that changes the limit starts on new keys,
    // as the local limiter starts from zero.
    std::string keyName =
        fmt::format("rl:{}:{}:{}:{}:{}:{}", name, pc.second, pc.minute, pc.hour, pc.burst, l.global ? "global" : "ip");
    // For example, name "api" with second 10, minute 0, hour 0, burst 5 and a keyed limiter gives
    // "rl:api:10:0:0:5:ip".
    l.shared = std::make_shared<const ratelimit::SharedLimiter>(redis, std::move(keyName), windows, l.keyed, l.global);
  }
  return l;
}

ratelimit::Decision limiter::allow(const reqState& st) const {
  // Relies on newLimiter having set keyed whenever global is null.
  if (global) return global->Allow();
  return keyed->Allow(security::LimitKey(st.client));
}

asio::awaitable<ratelimit::Decision> limiter::allowShared(const reqState& st) const {
  security::Addr key;
  // A global limit leaves the key default, so every client shares one Redis budget.
  if (!global) key = security::LimitKey(st.client);
  co_return co_await shared->Take(key, true);
}

asio::awaitable<void> tooMany(http::ResponseWriter& w, const reqState* st, int64_t waitNanos) {
  // The wait is truncated to whole seconds and one is added: 1.5 s gives "Retry-After: 2", and
  // zero or a negative wait gives 1.
  int64_t secs = waitNanos > 0 ? waitNanos / 1'000'000'000 : 0;
  w.Headers().Set("Retry-After", std::to_string(secs + 1));
  co_await writeError(w, st, 429, "rate limit exceeded");
}

asio::awaitable<base::Result<size_t>> limitedBody::Read(std::span<char> buf) {
  // A negative left_ marks a limit already crossed by an earlier read.
  if (left_ < 0) co_return base::Fail(http::ErrBodyTooLarge());
  size_t want = buf.size();
  // Asks for at most one byte beyond what is left, so crossing the limit shows without pulling
  // more of the body. For example, with limit 10, 4 bytes read and a 100-byte buffer, want is 7.
  if (static_cast<uint64_t>(left_) + 1 < want) want = static_cast<size_t>(left_) + 1;
  auto n = co_await inner_.Read(buf.first(want));
  if (!n) co_return n;
  // Continuing the example, 7 bytes arrive with left_ 6: 6 bytes are returned, and the next read
  // fails.
  if (static_cast<int64_t>(*n) > left_) {
    // One byte past the limit: hand over what fits, fail the next read, and end the
    // connection after the answer (the rest of the body is never read).
    size_t fits = static_cast<size_t>(left_);
    left_ = -1;
    w_.Headers().Set("Connection", "close");
    // When nothing fits, the limit was reached exactly by earlier reads, so this read fails at
    // once.
    if (fits > 0) co_return fits;
    co_return base::Fail(http::ErrBodyTooLarge());
  }
  left_ -= static_cast<int64_t>(*n);
  co_return n;
}

asio::awaitable<void> route::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  reqState* st = stateOf(w);
  reqState scratch;
  // The scratch state lives in this frame, so pointers to it stay valid through pool->ServeHTTP.
  if (st == nullptr) st = &scratch;  // served outside the front door (tests)
  counters& c = g->Counters();
  // Set first, so every refusal below is written with this route's state.
  st->route = name;

  // An empty list admits every method; a refused one gets the precomputed Allow value.
  if (!methods.empty() && std::find(methods.begin(), methods.end(), r.Method) == methods.end()) {
    bump(c.method);
    w.Headers().Set("Allow", allow);
    co_await writeError(w, st, 405, "method not allowed");
    co_return;
  }
  if (std::string_view up = r.Headers.Get("Upgrade"); !up.empty()) {
    // The first Upgrade token is compared case-insensitively, and only on routes with websocket
    // enabled.
    if (!websocket || !base::EqualFoldASCII(firstToken(up), "websocket")) {
      bump(c.badRequest);
      co_await writeError(w, st, 400, "upgrade not allowed");
      co_return;
    }
    // The tunnel lives as long as its peers keep it open.
    w.Controller().SetReadDeadline(http::Clock::time_point{});
    w.Controller().SetWriteDeadline(http::Clock::time_point{});
  }
  if (ipf && !ipf->Allowed(st->client)) {
    bump(c.ipFilter);
    co_await writeError(w, st, 403, "forbidden");
    co_return;
  }
  if (rl) {
    ratelimit::Decision d;
    if (rl->shared) {
      d = co_await rl->allowShared(*st);  // the cluster policy alone suspends here
    } else {
      d = rl->allow(*st);
    }
    if (!d.Allowed) {
      bump(c.rateLimit);
      co_await tooMany(w, st, d.Wait);
      co_return;
    }
  }
  // Declared in this frame because r.BodyStream points at it until the pool has finished
  // forwarding.
  std::optional<limitedBody> limited;
  if (maxBody > 0) {
    // A declared length above the limit is refused before any body byte is read; other bodies with
    // content still stream through limitedBody.
    if (r.ContentLength > maxBody) {
      bump(c.bodyLimit);
      w.Headers().Set("Connection", "close");
      co_await writeError(w, st, 413, "request body too large");
      co_return;
    }
    if (r.ContentLength != 0 && r.BodyStream != nullptr) {
      limited.emplace(*r.BodyStream, maxBody, w);
      r.BodyStream = &*limited;
    }
  }
  // Runs before authenticate, so the identity headers it sets afterwards are not removed by this
  // list.
  for (const auto& h : strip->headers) r.Headers.Del(h);
  r.TrailerStrip = &strip->headers;  // trailers arrive later: the forwarder drops them there

  // On false, authenticate has already written the refusal.
  if (auth && !co_await authenticate(w, r, *st)) co_return;
  // Kept before prepare: a new path replaces the text the match points into.
  if (!templateNames.empty() && st->match != nullptr) captureWildcards(*st->match, templateNames, st->wildcards);
  prepare(r, *st);
  if (respT) {
    // Captures st, which outlives the hook because the pool call below completes inside this
    // frame.
    st->up.ModifyResponse = [this, st](http::ClientResponse& resp, const http::Request& in) {
      return modifyResponse(resp, in, *st);
    };
  }
  co_await pool->ServeHTTP(w, r);
}

asio::awaitable<bool> route::authenticate(http::ResponseWriter& w, http::Request& r, reqState& st) const {
  if (!auth) co_return true;
  counters& c = g->Counters();
  const security::Addr key = security::LimitKey(st.client);
  bool blocked = false;
  if (sharedLockout) {
    // The lockout is only read here (false) and charged only for an invalid credential below, so
    // missing credentials never lock a client out.
    blocked = !(co_await sharedLockout->Take(key, false)).Allowed;
  } else if (lockout) {
    blocked = lockout->Blocked(key);
  }
  if (blocked) {
    bump(c.authLockout);
    // A 60 s wait gives "Retry-After: 61".
    co_await tooMany(w, &st, 60'000'000'000);
    co_return false;
  }
  identity id = co_await auth->identify(w, r);
  switch (id.result) {
    case authResult::authOK: {
      const std::string& sub = id.claims.Subject;
      // A subject that is empty, longer than 256 bytes or not a safe header value is silently not
      // forwarded; claims follow the same rule at 4096 bytes.
      if (!sub.empty() && sub.size() <= kMaxSubjectBytes && safeHeaderValue(sub))
        r.Headers.SetCanonical("X-Auth-Subject", sub);
      for (const auto& [claim, header] : claimHeaders) {
        std::optional<std::string> v = id.claims.Value(claim);
        if (v && v->size() <= kMaxClaimHeaderBytes && safeHeaderValue(*v)) r.Headers.SetCanonical(header, *v);
      }
      co_return true;
    }
    // The adapter has already answered this request.
    case authResult::authHandled: co_return false;
    case authResult::authInvalid:
      if (sharedLockout) {
        co_await sharedLockout->Take(key, true);
      } else if (lockout) {
        lockout->Allow(key);
      }
      // An invalid credential is charged to the lockout, then answered like a missing one.
      [[fallthrough]];
    case authResult::authMissing:
      bump(c.auth);
      co_await writeError(w, &st, 401, "unauthorized");
      co_return false;
    case authResult::authScope:
      bump(c.auth);
      co_await writeError(w, &st, 403, "insufficient scope");
      co_return false;
    case authResult::authForbidden:
      bump(c.auth);
      co_await writeError(w, &st, 403, "forbidden");
      co_return false;
    case authResult::authUnreachable:
      bump(c.authUnavailable);
      w.Headers().Set("Retry-After", "5");
      co_await writeError(w, &st, 503, "authentication unavailable");
      co_return false;
  }
  // A result outside the cases above is answered as unauthorized.
  bump(c.auth);
  co_await writeError(w, &st, 401, "unauthorized");
  co_return false;
}

asio::awaitable<base::Status> route::modifyResponse(http::ClientResponse& resp, const http::Request& in,
                                                    reqState& st) const {
  std::vector<std::string_view> dropped;
  base::Status s = co_await respT->apply(resp, in, st.wildcards, &dropped);
  if (!dropped.empty()) logDropped(st, dropped);
  co_return s;
}

void route::logDropped(reqState& st, const std::vector<std::string_view>& dropped) const {
  // At most one line per request, naming only the first dropped header.
  if (st.templateDropLogged || !log.Enabled(obs::LevelDebug)) return;
  st.templateDropLogged = true;
  log.Debug("templated header not sent: a wildcard value holds a control character",
            {{"header", dropped.front()}, {"route", name}, {"request_id", st.requestID}});
}

void route::prepare(http::Request& r, reqState& st) const {
  http::Header& h = r.Headers;
  char traceparent[obs::kTraceparentLen];
  st.span.WriteTraceparent(std::span<char, obs::kTraceparentLen>(traceparent, obs::kTraceparentLen));
  // A null client address is forwarded as the text "invalid IP".
  std::string client = st.client ? st.client->String() : std::string("invalid IP");
  setForwardFields(h,
                   {.proto = r.TLS != nullptr || tlsEdge ? "https" : "http",
                    .host = r.Host,
                    .realIP = client,
                    .requestID = st.requestID,
                    .traceparent = std::string_view(traceparent, sizeof traceparent),
                    .tracestate = st.span.State},
                   st.trusted);
  vorn::identity::StripCookies(r, strip->cookies);
  if (reqT) {
    std::vector<std::string_view> dropped;
    reqT->apply(r, st.wildcards, &dropped);
    if (!dropped.empty()) logDropped(st, dropped);
  }
  // JSON edits need the body as it is: the upstream must not compress it.
  if (respT && hasEditableBody(*respT)) h.Del("Accept-Encoding");
}

asio::awaitable<void> routerHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  http::Match m;
  // Find fills m with a redirect, a handler id or nothing.
  router.Find(r.RawPath, r.RawQuery, m);
  switch (m.kind) {
    case http::Match::Kind::Redirect:
      w.Headers().Set("Location", m.redirect);
      w.WriteHeader(301);
      co_return;
    case http::Match::Kind::Found:
      // An id outside the table or without a handler falls through to 404.
      if (m.handler < handlers.size() && handlers[m.handler]) {
        reqState* st = stateOf(w);
        // m lives on this frame, so the pointer is cleared once the handler returns.
        if (st != nullptr) st->match = &m;
        co_await handlers[m.handler]->ServeHTTP(w, r);
        if (st != nullptr) st->match = nullptr;
        co_return;
      }
      break;
    case http::Match::Kind::NotFound: break;
  }
  co_await writeError(w, stateOf(w), 404, "not found");
}

asio::awaitable<void> globalChain::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  reqState* st = stateOf(w);
  // Without request state the filter judges an empty address.
  if (ipf && !ipf->Allowed(st ? st->client : security::Addr{})) {
    bump(g->Counters().ipFilter);
    co_await writeError(w, st, 403, "forbidden");
    co_return;
  }
  // Rate limiting needs the state's client address and is skipped without it.
  if (rl && st != nullptr) {
    ratelimit::Decision d;
    if (rl->shared) {
      d = co_await rl->allowShared(*st);
    } else {
      d = rl->allow(*st);
    }
    if (!d.Allowed) {
      bump(g->Counters().rateLimit);
      co_await tooMany(w, st, d.Wait);
      co_return;
    }
  }
  if (cors) {
    // A nonzero status ends the request with only the headers Apply set; zero passes it on.
    if (int status = cors->Apply(w.Headers(), r); status != 0) {
      w.WriteHeader(status);
      co_return;
    }
  }
  co_await next->ServeHTTP(w, r);
}

}  // namespace vorn::gateway
