// The client transport's connections by target: the shard registry, per-worker idle pools,
// the process-wide cap on connections per target, and dialling.
//
// Layout: the Transport's shared state (impl) holds one shard per executor (worker
// io_context), found without a lock through a small array of atomic slots keyed by the
// io_context's address. A shard holds, per target (scheme and host:port), the idle
// connections of that worker (LIFO) and a sweep timer that runs while any are idle. Only
// the shard's own thread touches it. The process-wide part of a target (the connection
// count for the cap and the queue of requests waiting for a free connection) is shared
// under a short mutex that is never held across a suspension.

#include <algorithm>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/check.h"
#include "http/client_internal.h"
#include "http/dial.h"
#include "http/tls.h"

namespace vorn::http {

namespace client_detail {

bool splitHostPort(std::string_view hp, bool tls, std::string& host, std::string& name, uint16_t& port) {
  port = tls ? 443 : 80;
  std::string_view h = hp, p;
  if (hp.starts_with('[')) {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return false;
    h = hp.substr(0, close + 1);
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      p = rest.substr(1);
    }
    name = std::string(h.substr(1, h.size() - 2));
  } else {
    size_t colon = hp.rfind(':');
    if (colon != std::string_view::npos) {
      if (hp.find(':') != colon) return false;  // a bare IPv6 address needs brackets
      h = hp.substr(0, colon);
      p = hp.substr(colon + 1);
    }
    name = std::string(h);
  }
  if (h.empty()) return false;
  if (!p.empty() || hp.ends_with(':')) {
    if (p.empty() || p.size() > 5) return false;
    unsigned v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + unsigned(c - '0');
    }
    if (v == 0 || v > 65535) return false;
    port = uint16_t(v);
  }
  host = std::string(h);
  return true;
}

}  // namespace client_detail

using namespace client_detail;

// ---- shards and pools ----

namespace {

// Tells the transports when an io_context goes away, so that no shard outlives the
// io_context its sockets and timer belong to (an io_context made for a while, such as one
// that runs a single Fetch, may be followed by another at the same address).
class shardRegistry final : public asio::execution_context::service {
 public:
  using key_type = shardRegistry;
  static asio::execution_context::id id;
  explicit shardRegistry(asio::execution_context& c) : asio::execution_context::service(c) {}
  void add(std::weak_ptr<Transport::impl> t) {
    std::lock_guard lk(mu_);
    list_.push_back(std::move(t));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Transport::impl>> l;
    {
      std::lock_guard lk(mu_);
      l.swap(list_);
    }
    for (auto& w : l)
      if (auto t = w.lock()) t->dropShard(&context());
  }
  std::mutex mu_;
  std::vector<std::weak_ptr<Transport::impl>> list_;
};

asio::execution_context::id shardRegistry::id;

// A slot whose io_context has gone: skipped by lookups, never reused.
void* const kGone =
    reinterpret_cast<void*>(uintptr_t(1));  // NOLINT(performance-no-int-to-ptr): a sentinel, never dereferenced

}  // namespace

// Under mu.
shard& Transport::impl::newShard(const asio::any_io_executor& ex) {
  asio::use_service<shardRegistry>(asio::query(ex, asio::execution::context)).add(weak_from_this());
  shards.push_back(std::make_unique<shard>(ex));
  return *shards.back();
}

void Transport::impl::dropShard(void* key) {
  std::unique_ptr<shard> gone;
  {
    std::lock_guard lk(mu);
    for (auto& s : slots)
      if (s.key.load(std::memory_order_relaxed) == key) s.key.store(kGone, std::memory_order_release);
    for (auto it = shards.begin(); it != shards.end(); ++it)
      if (&asio::query((*it)->ex, asio::execution::context) == key) {
        gone = std::move(*it);
        shards.erase(it);
        break;
      }
  }
  if (!gone) return;
  closeIdle(*gone);
  for (auto& [k, p] : gone->pools) {
    std::lock_guard lk(p->ts->mu);
    std::erase(p->ts->pools, p.get());
  }
}

// Lock-free lookup: slots are filled in order under `mu` and never emptied, so a scan may
// stop at the first empty slot (one filled since is found under the lock below). A slot is
// published by storing its shard before its key, the key with release; a reader that
// acquires its own key therefore sees that shard. A slot's key is only ever replaced by
// kGone, when its io_context shuts down and nothing runs on it any more, so no reader can
// still hold that shard; a later io_context at the same address skips the gone slot.
shard& Transport::impl::shardFor(const asio::any_io_executor& ex) {
  void* key = &asio::query(ex, asio::execution::context);
  for (auto& s : slots) {
    void* k = s.key.load(std::memory_order_acquire);
    if (k == key) return *s.sh.load(std::memory_order_relaxed);
    if (k == nullptr) break;
  }
  std::lock_guard lk(mu);
  for (auto& s : slots) {
    void* k = s.key.load(std::memory_order_acquire);
    if (k == key) return *s.sh.load(std::memory_order_relaxed);
    if (k == nullptr) {
      shard& sh = newShard(ex);
      s.sh.store(&sh, std::memory_order_relaxed);
      s.key.store(key, std::memory_order_release);
      return sh;
    }
  }
  // More executors than slots: the rest are found under the lock.
  for (auto& s : shards)
    if (&asio::query(s->ex, asio::execution::context) == key) return *s;
  return newShard(ex);
}

hostPool& Transport::impl::poolFor(shard& sh, const ClientRequest& req, bool tls, base::Status& st) {
  sh.key.assign(req.Scheme).append("://").append(req.Host);
  auto it = sh.pools.find(sh.key);
  if (it != sh.pools.end()) return *it->second;
  auto p = std::make_unique<hostPool>();
  p->sh = &sh;
  p->tls = tls;
  if (!splitHostPort(req.Host, tls, p->dialHost, p->tlsName, p->port)) {
    st = base::Failf("invalid upstream host {}", base::Quote(req.Host));
    // A reference must be returned even on failure. Every caller checks `st` first and
    // never touches this placeholder, so one mutable object for all threads is safe.
    static hostPool none;
    VORN_BUG(none.idle.empty() && none.sh == nullptr, "the invalid-host placeholder pool was used");
    return none;
  }
  {
    std::lock_guard lk(mu);
    auto& t = targets[sh.key];
    if (!t) t = std::make_shared<targetShared>();
    p->ts = t;
  }
  {
    std::lock_guard lk(p->ts->mu);
    p->ts->pools.push_back(p.get());
  }
  auto& ref = *p;
  sh.pools.emplace(sh.key, std::move(p));
  return ref;
}

base::Result<std::shared_ptr<TLSClientConfig>> Transport::impl::tlsConfig() {
  if (opts.tls) return opts.tls;
  std::call_once(tlsOnce, [this] {
    auto c = TLSClientConfig::New(TLSClientOptions{});
    if (c) defaultTLS = *c;
    else tlsErr = c.error();
  });
  if (!defaultTLS) return base::Fail(tlsErr);
  return defaultTLS;
}

bool Transport::impl::expired(const conn& c, Clock::time_point now) const {
  return opts.idleConnTimeout.count() > 0 && c.idleSince + opts.idleConnTimeout <= now;
}

// Every pooled connection is checked before reuse, however recently it was parked: bytes
// the upstream sent after its answer (a response nobody asked for, the body of a HEAD
// answer) sit unread in the socket, and the next request would take them for its own
// response; and the upstream may have closed it. The event loop learns both from the
// socket's readiness events, which edge-triggered epoll raises for every arrival and for
// the peer's close: when it has seen neither since the last read drained the socket, a
// request that could be resent (should the upstream's close cross it) takes the connection
// without a system call. Anything else asks the kernel with a peek, which sees arrivals the
// loop has not processed yet.
std::shared_ptr<conn> Transport::impl::takeIdle(hostPool& p, bool resendable) {
  auto now = Clock::now();
  while (!p.idle.empty()) {
    auto c = std::move(p.idle.back());
    p.idle.pop_back();
    p.sh->idle--;
    c->tr = shared_from_this();
    if (!expired(*c, now) && c->stillUsable(resendable)) return c;
    c->discard();
  }
  return nullptr;
}

void Transport::impl::put(std::shared_ptr<conn> c) {
  hostPool& p = *c->pool;
  bool waiters = p.ts->waiting.load(std::memory_order_relaxed) > 0;
  if (closed.load(std::memory_order_relaxed) || noPooling.load(std::memory_order_relaxed) || !c->s ||
      (!waiters && p.idle.size() >= idleCap)) {
    c->discard();
    return;
  }
  c->in.Clear();
  // Idle connections keep only the read buffer, at its usual size.
  c->wchunk.reset();
  c->sbody = std::string();
  c->in.Shrink(std::max<size_t>(opts.readBufferSize, 1024));
  c->reused = true;
  c->ctx = nullptr;
  c->body = nullptr;
  c->trailers = nullptr;
  c->idleSince = Clock::now();
  c->tr.reset();
  // A request waiting for a connection of this target gets this one when it waits on this
  // worker; otherwise the connection closes so that its place goes to the first waiter.
  if (waiters) {
    if (handOver(p, c)) return;
    drop(*c);
    return;
  }
  p.idle.push_back(std::move(c));
  p.sh->idle++;
  armSweep(*p.sh);
}

void Transport::impl::armSweep(shard& sh) {
  if (sh.sweepArmed || sh.idle == 0 || opts.idleConnTimeout.count() <= 0) return;
  Clock::time_point first = Clock::time_point::max();
  for (auto& [k, p] : sh.pools)
    if (!p->idle.empty()) first = std::min(first, p->idle.front()->idleSince);
  if (first == Clock::time_point::max()) return;
  sh.sweepArmed = true;
  sh.sweep.expires_at(first + opts.idleConnTimeout);
  sh.sweep.async_wait([w = weak_from_this(), s = &sh](const boost::system::error_code&) {
    auto t = w.lock();
    if (!t) return;
    s->sweepArmed = false;
    t->sweepNow(*s);
  });
}

void Transport::impl::sweepNow(shard& sh) {
  auto now = Clock::now();
  for (auto& [k, p] : sh.pools) {
    while (!p->idle.empty() && expired(*p->idle.front(), now)) {
      auto c = std::move(p->idle.front());
      p->idle.pop_front();
      sh.idle--;
      drop(*c);
    }
  }
  armSweep(sh);
}

void Transport::impl::closeIdle(shard& sh) {
  for (auto& [k, p] : sh.pools) {
    while (!p->idle.empty()) {
      auto c = std::move(p->idle.front());
      p->idle.pop_front();
      sh.idle--;
      drop(*c);
    }
  }
  sh.sweep.cancel();
}

void Transport::impl::closeOneIdle(hostPool& p) {
  if (p.idle.empty()) return;
  auto c = std::move(p.idle.front());
  p.idle.pop_front();
  p.sh->idle--;
  drop(*c);
}

// An idle connection lets go of the shared state while it sits in a pool, since the shared
// state owns that pool (holding it would be a cycle). Freeing its place under the cap goes
// through the shared state, though (release may pass the place on to a waiter), so it is
// attached again for the discard; without it the place would never be returned.
void Transport::impl::drop(conn& c) {
  c.tr = shared_from_this();
  c.discard();
}

// ---- the connection cap ----

// A place under the cap: null when the caller may dial, or a connection handed over by a
// request of the same worker that finished with it.
asio::awaitable<base::Result<std::shared_ptr<conn>>> Transport::impl::acquire(hostPool& p, Context& ctx) {
  int max = opts.maxConnsPerTarget;
  if (max <= 0) co_return nullptr;
  targetShared& ts = *p.ts;
  int n = ts.conns.load(std::memory_order_relaxed);
  while (n < max)
    if (ts.conns.compare_exchange_weak(n, n + 1)) co_return nullptr;

  auto w = std::make_shared<connWaiter>(ctx.Executor());
  std::vector<hostPool*> others;
  {
    std::lock_guard lk(ts.mu);
    if (ts.conns.load() < max) {
      ts.conns.fetch_add(1);
      co_return nullptr;
    }
    if (closed.load()) co_return base::Fail(ErrTransportClosed());
    ts.waiters.push_back(w);
    ts.waiting.fetch_add(1);
    for (hostPool* o : ts.pools)
      if (o != &p) others.push_back(o);
  }
  // Idle connections of other workers hold places a waiter needs: ask each to give one up.
  for (hostPool* o : others) {
    asio::post(o->sh->ex, [wk = weak_from_this(), o] {
      if (auto t = wk.lock()) t->closeOneIdle(*o);
    });
  }
  bool watching = ctx.AddWatcher(w.get());
  for (;;) {
    if (watching) co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lk(ts.mu);
      if (w->granted) break;
    }
    if (!watching || ctx.Done() || closed.load()) {
      ctx.RemoveWatcher(w.get());
      giveUp(ts, *w);
      co_return base::Fail(ctx.Done() ? ctx.Err() : ErrTransportClosed());
    }
  }
  ctx.RemoveWatcher(w.get());
  if (w->handed) {
    w->handed->tr = shared_from_this();
    w->handed->reused = true;
  }
  co_return std::move(w->handed);
}

// Leaves the queue; a place granted in the meantime is passed on.
void Transport::impl::giveUp(targetShared& ts, connWaiter& w) {
  std::shared_ptr<conn> handed;
  bool granted;
  {
    std::lock_guard lk(ts.mu);
    granted = w.granted;
    if (!granted) {
      for (auto it = ts.waiters.begin(); it != ts.waiters.end(); ++it)
        if (it->get() == &w) {
          ts.waiters.erase(it);
          ts.waiting.fetch_sub(1);
          break;
        }
    }
    handed = std::move(w.handed);
  }
  if (!granted) return;
  if (handed) {
    drop(*handed);
  } else {
    release(ts);
  }
}

// Gives an idle connection straight to the first waiter when it waits on this worker.
bool Transport::impl::handOver(hostPool& p, std::shared_ptr<conn>& c) {
  std::shared_ptr<connWaiter> w;
  {
    std::lock_guard lk(p.ts->mu);
    if (p.ts->waiters.empty()) return false;
    auto& front = p.ts->waiters.front();
    if (&asio::query(front->ex, asio::execution::context) != &asio::query(p.sh->ex, asio::execution::context))
      return false;
    w = std::move(front);
    p.ts->waiters.pop_front();
    p.ts->waiting.fetch_sub(1);
    w->granted = true;
    w->handed = std::move(c);
  }
  asio::post(w->ex, [w] { w->timer.cancel(); });
  return true;
}

void Transport::impl::release(targetShared& ts) {
  if (opts.maxConnsPerTarget <= 0) return;
  std::shared_ptr<connWaiter> w;
  {
    std::lock_guard lk(ts.mu);
    if (ts.waiters.empty()) {
      ts.conns.fetch_sub(1);
      return;
    }
    w = std::move(ts.waiters.front());
    ts.waiters.pop_front();
    ts.waiting.fetch_sub(1);
    w->granted = true;  // the place passes to the waiter; the count stays
  }
  asio::post(w->ex, [w] { w->timer.cancel(); });
}

namespace {

// The outcome of `op || ctx.Wait()`: the operation's, unless the context ended first.
base::Result<std::unique_ptr<Stream>> settled(std::variant<base::Result<std::unique_ptr<Stream>>, std::monostate> v,
                                              Context& ctx) {
  if (v.index() != 0 || ctx.Done()) return base::Fail(ctx.Err().Empty() ? ErrCanceled() : ctx.Err());
  return std::move(std::get<0>(v));
}

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<conn>>> Transport::impl::dial(hostPool& p, Context& ctx) {
  using namespace asio::experimental::awaitable_operators;
  auto slot = co_await acquire(p, ctx);
  if (!slot) co_return base::Fail(slot.error());
  if (*slot) co_return std::move(*slot);
  bool counted = opts.maxConnsPerTarget > 0;
  auto ex = ctx.Executor();
  auto r = settled(co_await (Dial(ex, p.dialHost, p.port, opts.connectTimeout) || ctx.Wait()), ctx);
  if (r && p.tls) {
    auto cfg = tlsConfig();
    if (!cfg) r = base::Fail(cfg.error());
    else
      r = settled(co_await (ConnectTLS(std::move(*r), *cfg, p.tlsName, opts.tlsHandshakeTimeout) || ctx.Wait()), ctx);
  }
  if (!r) {
    if (counted) release(*p.ts);
    co_return base::Fail(r.error());
  }
  std::unique_ptr<Stream> st = std::move(*r);
  auto c = std::make_shared<conn>(shared_from_this(), p, std::move(st));
  c->slotHeld = counted;
  co_return c;
}

}  // namespace vorn::http
