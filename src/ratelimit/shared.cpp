// Limits shared through Redis: the script, the per-worker pipelined connections and the
// fallback to the local limiters.

#include "ratelimit/shared.h"

#include <algorithm>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <openssl/evp.h>

#include "http/dial.h"
#include "http/tls.h"

namespace vorn::ratelimit {

namespace {

// KEYS[1]: the client's key. ARGV[1]: "1" to record an admitted request, "0" to test only;
// then per window its emission interval and tolerance in microseconds (fractions allowed).
// The TATs of the windows are kept in one string, in microseconds of Redis's clock; the key
// expires when the last of them has passed, when it would stand for a full budget anyway.
// Returns {1, 0} when admitted, else {0, wait in microseconds}.
constexpr std::string_view kScript = R"lua(local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000000 + tonumber(t[2])
local cur = {}
local v = redis.call('GET', KEYS[1])
if v then
  for x in string.gmatch(v, '%S+') do cur[#cur + 1] = tonumber(x) end
end
local n = (#ARGV - 1) / 2
local nxt = {}
local horizon = 0
for i = 1, n do
  local interval = tonumber(ARGV[2 * i])
  local tolerance = tonumber(ARGV[2 * i + 1])
  local tat = cur[i] or 0
  if tat < now then tat = now end
  local ahead = tat + interval - now
  if ahead > tolerance then return {0, math.ceil(ahead - tolerance)} end
  nxt[i] = string.format('%.0f', tat + interval)
  if ahead > horizon then horizon = ahead end
end
if ARGV[1] == '1' then
  redis.call('SET', KEYS[1], table.concat(nxt, ' '), 'PX', math.max(1, math.ceil(horizon / 1000)))
end
return {1, 0}
)lua";

std::string sha1Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha1(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// One command in RESP: an array of bulk strings.
void encode(std::string& out, std::initializer_list<std::string_view> head, std::span<const std::string> tail = {}) {
  fmt::format_to(std::back_inserter(out), "*{}\r\n", head.size() + tail.size());
  auto bulk = [&](std::string_view a) {
    fmt::format_to(std::back_inserter(out), "${}\r\n", a.size());
    out.append(a);
    out.append("\r\n");
  };
  for (auto a : head) bulk(a);
  for (const auto& a : tail) bulk(a);
}

struct replyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using replyPtr = std::unique_ptr<redisReply, replyFree>;

struct readerFree {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};

std::string micros(int64_t nanos) { return fmt::format("{:.3f}", static_cast<double>(nanos) / 1000.0); }

constexpr auto kMinBackoff = std::chrono::milliseconds(50);
constexpr auto kMaxBackoff = std::chrono::seconds(2);

}  // namespace

std::string_view GcraScript() { return kScript; }

// One check waiting for its reply; shared by the waiter and the connection's queues.
struct pending {
  std::string key;
  std::vector<std::string> args;  // commit flag, then interval and tolerance per window
  bool probe = false;             // a PING sent to see whether a degraded connection answers again
  bool eval = false;              // send the script itself (the server did not know its SHA-1)
  std::chrono::steady_clock::time_point sent;
  std::optional<Decision> result;
  asio::steady_timer* waiter = nullptr;  // null once the waiter has gone
};

struct RedisClient::conn : std::enable_shared_from_this<RedisClient::conn> {
  enum class State { down, up, degraded };

  conn(const asio::any_io_executor& ex, std::weak_ptr<RedisClient> owner, const RedisOptions& o)
      : ex(ex), wake(ex), owner(std::move(owner)), opts(o), sha(sha1Hex(kScript)) {}

  asio::any_io_executor ex;
  asio::steady_timer wake;  // the writer's signal: cancelled when there is work
  std::weak_ptr<RedisClient> owner;
  RedisOptions opts;
  std::string sha;
  State state = State::down;
  bool closed = false;
  bool firstAttempt = true;  // until the first connect attempt ends, checks wait for it
  std::vector<asio::steady_timer*> upWaiters;
  std::shared_ptr<http::Stream> stream;
  std::unique_ptr<redisReader, readerFree> reader;
  std::deque<std::shared_ptr<pending>> queued, inflight;
  bool readerDone = true;
  bool answered = false;  // the current connection has matched a reply to a command

  void kick() { wake.cancel(); }

  void endFirstAttempt() {
    firstAttempt = false;
    for (auto* t : upWaiters) t->cancel();
    upWaiters.clear();
  }

  void setState(State s) {
    if (s == state) return;
    state = s;
    if (auto o = owner.lock()) o->noteState(this, s == State::up);
  }

  // Every check in flight or queued gets no answer (their waiters decide locally).
  void failAll() {
    for (auto* q : {&queued, &inflight}) {
      for (auto& p : *q)
        if (p->waiter) p->waiter->cancel();
      q->clear();
    }
  }

  void close() {
    closed = true;
    if (stream) stream->Close();
    failAll();
    kick();
  }

  // Reads one reply, within `deadline` (the stream is closed when it passes).
  asio::awaitable<replyPtr> readOne(std::chrono::steady_clock::time_point deadline) {
    auto self = shared_from_this();
    asio::steady_timer guard(ex, deadline);
    auto s = stream;
    guard.async_wait([s](boost::system::error_code ec) {
      if (!ec) s->Close();
    });
    char buf[4096];
    for (;;) {
      void* r = nullptr;
      if (redisReaderGetReply(reader.get(), &r) != REDIS_OK) co_return nullptr;
      if (r != nullptr) co_return replyPtr(static_cast<redisReply*>(r));
      auto n = co_await stream->ReadSome(buf);
      if (!n) co_return nullptr;
      redisReaderFeed(reader.get(), buf, *n);
    }
  }

  // Connects, authenticates and loads the script; true when the connection is up.
  asio::awaitable<bool> connect() {
    auto deadline = std::chrono::steady_clock::now() +
                    std::max<std::chrono::nanoseconds>(opts.timeout * 4, std::chrono::milliseconds(200));
    auto tcp = co_await http::Dial(ex, opts.host, opts.port, deadline - std::chrono::steady_clock::now());
    if (!tcp) co_return false;
    std::unique_ptr<http::Stream> st = std::move(*tcp);
    if (opts.tls) {
      auto t =
          co_await http::ConnectTLS(std::move(st), opts.tls, opts.host, deadline - std::chrono::steady_clock::now());
      if (!t) co_return false;
      st = std::move(*t);
    }
    stream = std::move(st);
    reader.reset(redisReaderCreate());
    std::string hello;
    if (!opts.password.empty()) encode(hello, {"AUTH", opts.password});
    encode(hello, {"SCRIPT", "LOAD", kScript});
    if (auto w = co_await stream->Write(hello); !w) co_return false;
    if (!opts.password.empty()) {
      auto r = co_await readOne(deadline);
      if (!r || r->type == REDIS_REPLY_ERROR) co_return false;
    }
    auto r = co_await readOne(deadline);
    if (!r || r->type != REDIS_REPLY_STRING) co_return false;
    sha.assign(r->str, r->len);
    co_return !closed;
  }

  // Matches replies to the checks in flight, in order.
  asio::awaitable<void> readLoop(std::shared_ptr<http::Stream> s) {
    auto self = shared_from_this();
    char buf[16384];
    for (;;) {
      void* r = nullptr;
      if (redisReaderGetReply(reader.get(), &r) != REDIS_OK) break;
      if (r == nullptr) {
        auto n = co_await s->ReadSome(buf);
        if (!n || closed || stream != s) break;
        redisReaderFeed(reader.get(), buf, *n);
        continue;
      }
      replyPtr rep(static_cast<redisReply*>(r));
      if (inflight.empty()) break;  // a reply nobody asked for: the stream is out of step
      auto p = std::move(inflight.front());
      inflight.pop_front();
      answered = true;
      onReply(p, *rep);
    }
    readerDone = true;
    if (stream == s) s->Close();
    kick();
  }

  void onReply(const std::shared_ptr<pending>& p, const redisReply& rep) {
    const bool prompt = std::chrono::steady_clock::now() - p->sent <= opts.timeout;
    if (rep.type == REDIS_REPLY_ERROR && std::string_view(rep.str, rep.len).starts_with("NOSCRIPT") && !p->eval) {
      // The server lost the script (restarted, flushed): this check sends it whole, which
      // also caches it again for the SHA-1.
      p->eval = true;
      if (p->waiter) {
        queued.push_back(p);
        kick();
      }
      return;
    }
    if (!p->probe && rep.type == REDIS_REPLY_ARRAY && rep.elements == 2 &&
        rep.element[0]->type == REDIS_REPLY_INTEGER && rep.element[1]->type == REDIS_REPLY_INTEGER) {
      p->result = Decision{rep.element[0]->integer == 1, rep.element[1]->integer * 1000};
    }
    if (p->waiter) p->waiter->cancel();
    // A degraded connection recovers when what it owed has come back and the last answer
    // came in time.
    if (state == State::degraded && inflight.empty() && prompt) setState(State::up);
  }

  // Sends what is queued, in one write per batch.
  asio::awaitable<bool> writeBatch(RedisClient::stats* st) {
    std::string out;
    size_t n = 0;
    auto now = std::chrono::steady_clock::now();
    while (!queued.empty()) {
      auto p = std::move(queued.front());
      queued.pop_front();
      if (!p->probe && !p->waiter) continue;  // its waiter decided locally already
      if (p->probe) {
        encode(out, {"PING"});
      } else if (p->eval) {
        encode(out, {"EVAL", kScript, "1", p->key}, p->args);
      } else {
        encode(out, {"EVALSHA", sha, "1", p->key}, p->args);
      }
      p->sent = now;
      inflight.push_back(std::move(p));
      ++n;
    }
    if (n == 0) co_return true;
    if (st && st->batches) st->batches->fetch_add(1, std::memory_order_relaxed);
    auto s = stream;
    auto w = co_await s->Write(out);
    co_return w.has_value() && !closed && stream == s;
  }

  asio::awaitable<void> run(std::shared_ptr<RedisClient::stats> st) {
    auto self = shared_from_this();
    auto backoff = std::chrono::duration_cast<std::chrono::nanoseconds>(kMinBackoff);
    boost::system::error_code ec;
    while (!closed) {
      bool ok = co_await connect();
      if (firstAttempt) {
        if (ok) {
          setState(State::up);
        } else if (auto o = owner.lock()) {
          o->noteState(this, false);  // down from the start: said once, like a later loss
        }
        endFirstAttempt();
      }
      if (!ok) {
        if (stream) stream->Close();
        stream.reset();
        setState(State::down);
        if (closed) break;
        wake.expires_after(backoff);
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kMaxBackoff);
        continue;
      }
      setState(State::up);
      answered = false;
      readerDone = false;
      asio::co_spawn(ex, readLoop(stream), asio::detached);
      while (!closed && !readerDone) {
        if (state == State::degraded) {
          // Owed answers that never come: the server is stuck; start over on a new connection.
          if (!inflight.empty() && std::chrono::steady_clock::now() - inflight.front()->sent >
                                       std::max<std::chrono::nanoseconds>(opts.timeout * 10, std::chrono::seconds(1)))
            break;
          if (inflight.empty() && queued.empty()) {
            auto p = std::make_shared<pending>();
            p->probe = true;
            queued.push_back(std::move(p));
          }
        }
        if (!queued.empty()) {
          if (!co_await writeBatch(st.get())) break;
          continue;
        }
        wake.expires_after(state == State::degraded ? opts.timeout : std::chrono::nanoseconds(std::chrono::hours(1)));
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (stream) stream->Close();
      while (!readerDone) {
        wake.expires_after(std::chrono::milliseconds(10));
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      stream.reset();
      failAll();
      setState(State::down);
      // A connection that answered starts over at once; one that failed before its first
      // answer (a server that loads the script, then breaks every connection) backs off
      // like a failed connect, or the worker would redial it without pause.
      if (answered) {
        backoff = kMinBackoff;
      } else if (!closed) {
        wake.expires_after(backoff);
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kMaxBackoff);
      }
    }
    failAll();
  }
};

std::shared_ptr<RedisClient> RedisClient::New(RedisOptions opts, obs::Logger log,
                                              std::shared_ptr<obs::Metrics> metrics) {
  return std::make_shared<RedisClient>(std::move(opts), std::move(log), std::move(metrics));
}

void RedisClient::Publish() {
  if (!metrics_) return;
  std::weak_ptr<RedisClient> w = weak_from_this();
  metrics_->Gauge(
      [w] {
        auto c = w.lock();
        return c && c->Connected() ? 1.0 : 0.0;
      },
      "vorn_redis_connected", {}, this);
}

RedisClient::RedisClient(RedisOptions opts, obs::Logger log, std::shared_ptr<obs::Metrics> metrics)
    : opts_(std::move(opts)), log_(std::move(log)), metrics_(std::move(metrics)) {
  if (metrics_) {
    stats_.checks = metrics_->Counter("vorn_redis_checks_total");
    stats_.batches = metrics_->Counter("vorn_redis_batches_total");
    stats_.fallbacks = metrics_->Counter("vorn_redis_fallbacks_total");
  }
}

RedisClient::~RedisClient() { Close(); }

void RedisClient::Close() {
  std::unordered_map<void*, std::shared_ptr<conn>> conns;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    conns.swap(conns_);
  }
  for (auto& [k, c] : conns) asio::post(c->ex, [c] { c->close(); });
  if (metrics_) metrics_->RemoveGauge("vorn_redis_connected", {}, this);
}

void RedisClient::noteState(const conn* c, bool ok) {
  int now = 0;
  int before = 0;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    states_[c] = ok;
    now = std::all_of(states_.begin(), states_.end(), [](const auto& kv) { return kv.second; }) ? 1 : 0;
    before = connected_.exchange(now, std::memory_order_relaxed);
  }
  if (now == before) return;
  std::string addr = fmt::format("{}:{}", opts_.host, opts_.port);
  if (now == 1) {
    log_.Info("redis available: shared limits in use", {{"redis", addr}});
  } else {
    log_.Warn("redis unavailable: limiting locally", {{"redis", addr}});
  }
}

std::shared_ptr<RedisClient::conn> RedisClient::connFor(const asio::any_io_executor& ex) {
  void* key = &asio::query(ex, asio::execution::context);
  std::lock_guard lk(mu_);
  if (closed_) return nullptr;
  if (auto it = conns_.find(key); it != conns_.end()) return it->second;
  auto c = std::make_shared<conn>(ex, weak_from_this(), opts_);
  conns_.emplace(key, c);
  // The connection's coroutine keeps the counters alive, not the client.
  auto counters = std::make_shared<stats>(stats_);
  asio::co_spawn(ex, c->run(std::move(counters)), asio::detached);
  return c;
}

asio::awaitable<std::optional<Decision>> RedisClient::Check(std::string key, std::span<const gcra> windows,
                                                            bool commit) {
  if (stats_.checks) stats_.checks->fetch_add(1, std::memory_order_relaxed);
  auto ex = co_await asio::this_coro::executor;
  auto c = connFor(ex);
  if (!c || c->closed) co_return std::nullopt;
  asio::steady_timer t(ex, opts_.timeout);
  if (c->firstAttempt) {
    // A worker's first check waits (within the time-out) for its connection to come up, so
    // that a fresh instance does not start by counting locally.
    c->upWaiters.push_back(&t);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::erase(c->upWaiters, &t);
  }
  if (c->closed || c->state != conn::State::up) co_return std::nullopt;
  auto p = std::make_shared<pending>();
  p->key = std::move(key);
  p->args.reserve(1 + 2 * windows.size());
  p->args.emplace_back(commit ? "1" : "0");
  for (const auto& w : windows) {
    p->args.push_back(micros(w.interval));
    p->args.push_back(micros(w.tolerance));
  }
  p->waiter = &t;
  struct leave {
    pending& p;
    ~leave() { p.waiter = nullptr; }
  } guard{*p};
  c->queued.push_back(p);
  c->kick();
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!p->result && !ec && c->state == conn::State::up && !c->closed) {
    // No answer within the time-out: later checks decide locally until this one catches up.
    c->setState(conn::State::degraded);
    c->kick();
  }
  co_return p->result;
}

SharedLimiter::SharedLimiter(std::shared_ptr<RedisClient> redis, const std::string& name,
                             std::span<const Window> windows, std::shared_ptr<Keyed> keyed,
                             std::shared_ptr<Global> global)
    : redis_(std::move(redis)), prefix_(redis_->Options().prefix + name), g_(compile(windows)),
      keyed_(std::move(keyed)), global_(std::move(global)) {
  if (g_.size() > Keyed::kMaxWindows) g_.resize(Keyed::kMaxWindows);
}

asio::awaitable<Decision> SharedLimiter::Take(const Keyed::Addr& a, bool commit) const {
  std::string key = prefix_;
  if (keyed_) {
    key += ':';
    key += a ? a->String() : std::string("-");
  }
  if (auto d = co_await redis_->Check(std::move(key), g_, commit)) co_return *d;
  if (const auto& f = redis_->Stats().fallbacks) f->fetch_add(1, std::memory_order_relaxed);
  if (keyed_) co_return keyed_->take(a, commit);
  co_return global_->Allow();
}

}  // namespace vorn::ratelimit
