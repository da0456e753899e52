// The upstream HTTP/1.1 client transport.
//
// Layout: the Transport's shared state (impl) holds one shard per executor (worker
// io_context), found without a lock through a small array of atomic slots keyed by the
// io_context's address. A shard holds, per target (scheme and host:port), the idle
// connections of that worker (LIFO) and a sweep timer that runs while any are idle. Only
// the shard's own thread touches it. The process-wide part of a target (the connection
// count for the cap and the queue of requests waiting for a free connection) is shared
// under a short mutex that is never held across a suspension.
//
// A connection carries one exchange at a time. The request head (with a small body) goes
// out in one write; a larger body or one of unknown length is written by a coroutine of
// its own on the same executor while the response head is read, so an upstream that
// answers early is heard. The connection is its own context watcher: when the request's
// context ends while it works, the stream is closed and the operation fails with the
// context's error.

#include "http/client.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/check.h"
#include "base/strings.h"
#include "http/dial.h"
#include "http/h1_client.h"
#include "http/h1_parser.h"
#include "http/tls.h"

namespace vorn::http {

const base::Error& ErrResponseHeaderTimeout() {
  static const base::Error e = base::Error::Wrap(ErrTimeout(), "timeout awaiting response headers");
  return e;
}

const base::Error& ErrUpstreamClosed() {
  static const base::Error e = base::Error::Wrap(ErrEOF(), "upstream closed the connection before answering");
  return e;
}

const base::Error& ErrUnexpectedEOF() {
  static const base::Error e = base::Error::Sentinel("unexpected EOF");
  return e;
}

const base::Error& ErrTransportClosed() {
  static const base::Error e = base::Error::Sentinel("transport closed");
  return e;
}

bool IsTimeout(const base::Error& err) {
  return base::Is(err, ErrTimeout()) || base::Is(err, ErrDeadlineExceeded()) || base::Is(err, ErrDialTimeout());
}

namespace {

using asio::ip::tcp;

constexpr size_t kDirectRead = 4096;      // a body read this large skips the read buffer
constexpr size_t kWriteChunk = 32 << 10;  // request bodies stream through this much
constexpr size_t kSlots = 64;             // executors found without a lock
// How long a finished response waits for its request body to finish writing before the
// writer is stopped (and the connection is not reused).
constexpr std::chrono::milliseconds kWriterGrace{50};

bool idempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" || m == "DELETE";
}

bool eqFold(std::string_view a, std::string_view b) { return a.size() == b.size() && base::EqualFoldASCII(a, b); }

// Splits "host:port", "host", "[v6]:port" or "[v6]" into the host as dialled (brackets
// kept for IPv6), the host as named in TLS (no brackets) and the port.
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

class emptyBody final : public Body {
 public:
  asio::awaitable<base::Result<size_t>> Read(std::span<char>) override { co_return size_t(0); }
  void Close() override {}
  int64_t Length() const override { return 0; }
};

}  // namespace

struct conn;
struct hostPool;
struct shard;

// A request waiting for a free connection of a capped target. Lives in its coroutine's
// frame through a shared pointer that posted wake-ups hold too.
struct connWaiter final : Context::Watcher {
  explicit connWaiter(const asio::any_io_executor& e) : ex(e), timer(e, Clock::time_point::max()) {}
  asio::any_io_executor ex;
  asio::steady_timer timer;  // never expires: a grant, the context's end or Close cancels it
  bool granted = false;      // under targetShared::mu: a released slot was passed on to us
  std::shared_ptr<conn> handed;  // ... with an idle connection of the waiter's own worker
  void ContextDone() override { timer.cancel(); }
};

// The process-wide part of a target.
struct targetShared {
  std::atomic<int> conns{0};     // open connections (idle and busy) while the cap is on
  std::atomic<int> waiting{0};   // size of `waiters`, read without the lock
  std::mutex mu;
  std::deque<std::shared_ptr<connWaiter>> waiters;
  std::vector<hostPool*> pools;  // one per shard that has used the target
};

// One target's idle connections on one worker.
struct hostPool {
  shard* sh = nullptr;
  std::shared_ptr<targetShared> ts;
  bool tls = false;
  std::string dialHost;  // as Dial takes it
  std::string tlsName;   // as ConnectTLS takes it
  uint16_t port = 0;
  std::deque<std::shared_ptr<conn>> idle;  // oldest first; reuse takes the newest
};

struct shard {
  explicit shard(const asio::any_io_executor& e) : ex(e), sweep(e) {}
  asio::any_io_executor ex;
  asio::steady_timer sweep;
  bool sweepArmed = false;
  size_t idle = 0;
  std::unordered_map<std::string, std::unique_ptr<hostPool>> pools;
  std::string key;  // scratch for lookups
};

struct Transport::impl : std::enable_shared_from_this<Transport::impl> {
  TransportOptions opts;
  size_t idleCap = 256;
  std::atomic<bool> closed{false};
  std::atomic<bool> noPooling{false};  // StopPooling: connections close when their response ends

  std::once_flag tlsOnce;
  std::shared_ptr<TLSClientConfig> defaultTLS;
  base::Error tlsErr;

  struct slot {
    std::atomic<void*> key{nullptr};
    std::atomic<shard*> sh{nullptr};
  };
  std::array<slot, kSlots> slots;
  std::mutex mu;  // guards shards and targets (short map operations only)
  std::vector<std::unique_ptr<shard>> shards;
  std::unordered_map<std::string, std::shared_ptr<targetShared>> targets;

  shard& shardFor(const asio::any_io_executor& ex);
  void dropShard(void* key);
  shard& newShard(const asio::any_io_executor& ex);
  hostPool& poolFor(shard& sh, const ClientRequest& req, bool tls, base::Status& st);
  base::Result<std::shared_ptr<TLSClientConfig>> tlsConfig();

  std::shared_ptr<conn> takeIdle(hostPool& p);
  // An idle time-out of zero or less keeps idle connections until the upstream closes them.
  bool expired(const conn& c, Clock::time_point now) const;
  void put(std::shared_ptr<conn> c);
  void armSweep(shard& sh);
  void sweepNow(shard& sh);
  void closeIdle(shard& sh);
  void closeOneIdle(hostPool& p);

  asio::awaitable<base::Result<std::shared_ptr<conn>>> acquire(hostPool& p, Context& ctx);
  bool handOver(hostPool& p, std::shared_ptr<conn>& c);
  void giveUp(targetShared& ts, connWaiter& w);
  void release(targetShared& ts);
  asio::awaitable<base::Result<std::shared_ptr<conn>>> dial(hostPool& p, Context& ctx);

  asio::awaitable<base::Result<std::unique_ptr<ClientResponse>>> roundTrip(ClientRequest& req);
};

namespace {

// What a round trip settles once, before its attempts.
struct plan {
  ClientRequest* req = nullptr;
  h1::RequestFraming framing;
  bool hasBody = false;
  bool expect = false;     // "Expect: 100-continue" with a body
  bool small = false;      // the whole body is in `smallBody`
  std::string smallBody;
  bool wantUpgrade = false;
  bool reqClose = false;
  bool isHead = false;
  bool idem = false;
};

// The outcome of one attempt that failed.
struct attemptErr {
  base::Error err;
  bool retryable = false;
};

}  // namespace

// One upstream connection.
struct conn final : Context::Watcher, std::enable_shared_from_this<conn> {
  conn(std::shared_ptr<Transport::impl> t, hostPool& p, std::unique_ptr<Stream> st)
      : tr(std::move(t)), pool(&p), ts(p.ts), s(std::move(st)), ex(s->Executor()), hdrTimer(ex), contTimer(ex),
        doneTimer(ex) {
    rcap = std::max<size_t>(tr->opts.readBufferSize, 1024);
    rbuf.reset(new char[rcap]);
  }
  ~conn() { releaseSlot(); }

  // The shared state while the connection is in use; dropped while it sits idle in a pool
  // that the shared state itself owns.
  std::shared_ptr<Transport::impl> tr;
  hostPool* pool;
  std::shared_ptr<targetShared> ts;
  bool slotHeld = false;  // counted in ts->conns
  std::unique_ptr<Stream> s;
  asio::any_io_executor ex;

  std::unique_ptr<char[]> rbuf;
  size_t rcap = 0, rbeg = 0, rend = 0;
  std::string wbuf;
  h1::ResponseHead head;

  asio::steady_timer hdrTimer;   // the response-header time-out
  asio::steady_timer contTimer;  // the expect-continue wait of the body writer
  asio::steady_timer doneTimer;  // wakes who waits for the body writer
  uint64_t hdrGen = 0;
  bool awaitingHead = false;

  Context* ctx = nullptr;
  uint64_t exchanges = 0;  // tells a response's writer handle from a later exchange's
  int watchRefs = 0;
  bool reused = false;
  bool canceled = false;
  bool hdrExpired = false;
  Clock::time_point idleSince{};

  // The body writer.
  Body* body = nullptr;
  int64_t bodyLen = 0;
  const Header* trailers = nullptr;
  const std::vector<std::string>* dropTrailers = nullptr;
  bool writerRunning = false;
  bool writerStop = false;
  bool bodyTouched = false;  // something was read from the request body
  bool bodyDone = false;     // the request was written whole
  enum class cont { none, waiting, go, skip } contState = cont::none;
  base::Error writerErr;     // a failure reading the request body (fails the round trip)
  bool writeFailed = false;  // the upstream refused more bytes
  asio::cancellation_signal writerCancel;
  std::unique_ptr<char[]> wchunk;
  std::string sbody;  // a small body waiting for "100 Continue"
  std::chrono::nanoseconds contWait{0};

  size_t buffered() const { return rend - rbeg; }

  void ContextDone() override {
    canceled = true;
    if (s) s->Close();
  }
  // Watches the request's context for the duration of an operation; false when it has
  // already ended.
  bool watch() {
    if (canceled) return false;
    if (watchRefs++ == 0 && !ctx->AddWatcher(this)) {
      watchRefs--;
      canceled = true;
      if (s) s->Close();
      return false;
    }
    return true;
  }
  void unwatch() {
    if (watchRefs > 0 && --watchRefs == 0) ctx->RemoveWatcher(this);  // NOLINT(bugprone-inc-dec-in-conditions): short-circuit intended
  }

  void releaseSlot() {
    if (!slotHeld) return;
    slotHeld = false;
    if (tr) tr->release(*ts);
  }
  // Closes the stream and frees the connection's place under the cap.
  void discard() {
    if (s) s->Close();
    releaseSlot();
  }

  // A pooled connection is usable when the upstream has neither closed it nor sent
  // anything since (both make it unusable); checked without blocking on the raw socket.
  bool stillUsable() {
    if (!s || !s->Socket().is_open()) return false;
    char b;
    ssize_t n = ::recv(s->Socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  void armHeaderTimer() {
    if (!tr || !awaitingHead) return;
    auto t = tr->opts.responseHeaderTimeout;
    if (t.count() <= 0) return;
    uint64_t gen = ++hdrGen;
    hdrTimer.expires_after(t);
    hdrTimer.async_wait([w = weak_from_this(), gen](const boost::system::error_code& ec) {
      if (ec) return;
      auto c = w.lock();
      if (!c || c->hdrGen != gen || !c->awaitingHead) return;
      c->hdrExpired = true;
      if (c->s) c->s->Close();
    });
  }
  void stopHeaderTimer() {
    awaitingHead = false;
    ++hdrGen;
    hdrTimer.cancel();
  }

  // Makes room at the end of the read buffer: compacts, then grows up to `limit`.
  bool makeRoom(size_t limit) {
    if (rbeg == rend) rbeg = rend = 0;
    if (rend < rcap) return true;
    if (rbeg > 0) {
      std::memmove(rbuf.get(), rbuf.get() + rbeg, rend - rbeg);
      rend -= rbeg;
      rbeg = 0;
      return true;
    }
    if (rcap >= limit) return false;
    size_t ncap = std::min(limit, rcap * 2);
    std::unique_ptr<char[]> nb(new char[ncap]);
    std::memcpy(nb.get(), rbuf.get(), rend);
    rbuf = std::move(nb);
    rcap = ncap;
    return true;
  }
  asio::awaitable<base::Status> fill(size_t limit) {
    if (!s) co_return base::Fail(base::Error::New("connection closed"));
    if (!makeRoom(limit)) co_return base::Fail(base::Error::New("read buffer full"));
    auto n = co_await s->ReadSome(std::span<char>(rbuf.get() + rend, rcap - rend));
    if (!n) co_return base::Fail(n.error());
    rend += *n;
    co_return base::Status{};
  }

  // Waits until the body writer has finished: at once stopped (stop), or given `grace` to
  // finish on its own first (its last write may complete after the response has been read).
  asio::awaitable<void> joinWriter(bool stop, Clock::duration grace = {}) {
    if (!writerRunning) co_return;
    if (!stop && grace.count() > 0) {
      doneTimer.expires_after(grace);
      co_await doneTimer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!writerRunning) co_return;
      stop = true;
    }
    if (stop) {
      writerStop = true;
      contTimer.cancel();
      writerCancel.emit(asio::cancellation_type::terminal);
    }
    while (writerRunning) {
      doneTimer.expires_at(Clock::time_point::max());
      co_await doneTimer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  // Stops the body writer without waiting (synchronous paths); the stream is closed too,
  // so whatever it still awaits on the upstream fails at once.
  void abandonWriter() {
    if (!writerRunning) return;
    writerStop = true;
    contTimer.cancel();
    writerCancel.emit(asio::cancellation_type::terminal);
    if (s) s->Close();
  }
};

namespace {

// Writes the request body: after the expect-continue wait, chunk by chunk with bounded
// memory, then the last chunk and the trailers for a body of unknown length.
asio::awaitable<void> writeBody(std::shared_ptr<conn> c) {
  struct finish {
    conn& c;
    ~finish() {
      c.writerRunning = false;
      c.doneTimer.cancel();
    }
  } fin{*c};
  co_await asio::this_coro::throw_if_cancelled(false);
  if (c->contState == conn::cont::waiting) {
    c->contTimer.expires_after(c->contWait);
    co_await c->contTimer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (c->contState == conn::cont::skip || c->writerStop) co_return;
    c->contState = conn::cont::go;
  }
  if (c->body == nullptr) {
    // A small body, copied already.
    if (!c->s || !co_await c->s->Write(std::string_view(c->sbody))) {
      c->writeFailed = true;
      co_return;
    }
    if (c->writerStop) co_return;
    c->bodyDone = true;
    c->armHeaderTimer();
    co_return;
  }
  if (!c->wchunk) c->wchunk.reset(new char[kWriteChunk]);
  bool chunked = c->bodyLen < 0;
  int64_t left = c->bodyLen;
  char sizeLine[24];
  for (;;) {
    if (c->writerStop) co_return;
    size_t want = kWriteChunk;
    if (!chunked) {
      if (left == 0) break;
      want = size_t(std::min<int64_t>(left, int64_t(kWriteChunk)));
    }
    c->bodyTouched = true;
    auto n = co_await c->body->Read(std::span<char>(c->wchunk.get(), want));
    if (c->writerStop) co_return;
    if (!n) {
      c->writerErr = base::Wrapf(n.error(), "reading request body");
      if (c->s) c->s->Close();
      co_return;
    }
    if (*n == 0) {
      if (!chunked) {
        c->writerErr = base::Error::New(
            fmt::format("request body ended {} bytes before its Content-Length", left));
        if (c->s) c->s->Close();
        co_return;
      }
      break;
    }
    if (!c->s) co_return;
    base::Status st;
    if (chunked) {
      auto r = fmt::format_to_n(sizeLine, sizeof(sizeLine) - 2, "{:x}", *n);
      char* e = r.out;
      *e++ = '\r';
      *e++ = '\n';
      std::string_view parts[3] = {std::string_view(sizeLine, size_t(e - sizeLine)),
                                   std::string_view(c->wchunk.get(), *n), "\r\n"};
      st = co_await c->s->Write(std::span<const std::string_view>(parts));
    } else {
      left -= int64_t(*n);
      st = co_await c->s->Write(std::string_view(c->wchunk.get(), *n));
    }
    if (!st) {
      c->writeFailed = true;
      co_return;
    }
  }
  if (chunked) {
    std::string tail = "0\r\n";
    if (c->trailers) {
      for (const auto& f : c->trailers->Fields()) {
        if (!h1::detail::validFieldName(f.name) || f.value.find_first_of("\r\n") != std::string::npos ||
            f.value.find('\0') != std::string::npos || TrailerFieldForbidden(f.name))
          continue;
        if (c->dropTrailers && std::find(c->dropTrailers->begin(), c->dropTrailers->end(), f.name) !=
                                   c->dropTrailers->end())
          continue;
        tail.append(f.name).append(": ").append(f.value).append("\r\n");
      }
    }
    tail.append("\r\n");
    if (!c->s || c->writerStop) co_return;
    auto st = co_await c->s->Write(std::string_view(tail));
    if (!st) {
      c->writeFailed = true;
      co_return;
    }
  }
  if (c->writerStop) co_return;
  c->bodyDone = true;
  c->armHeaderTimer();
}

// The handle a response keeps on its exchange's body writer. The connection may have gone
// back to the pool and carry another exchange by the time Stop runs: the exchange number
// keeps Stop from touching that one's writer.
class writerHandle final : public BodyWriter {
 public:
  writerHandle(const std::shared_ptr<conn>& c, uint64_t exchange) : c_(c), exchange_(exchange) {}
  asio::awaitable<void> Stop() override {
    auto c = c_.lock();  // a running writer holds the connection: expired means ended
    if (!c || c->exchanges != exchange_) co_return;
    co_await c->joinWriter(true);
  }

 private:
  std::weak_ptr<conn> c_;
  uint64_t exchange_;
};

// The response body as the caller reads it.
class respBody final : public Body {
 public:
  respBody(std::shared_ptr<conn> c, ClientResponse& r, const plan& p, h1::BodyFraming f, int64_t len)
      : c_(std::move(c)), resp_(r), framing_(f), remaining_(len), keepAlive_(c_->head.keepAlive && !p.reqClose),
        length_(f == h1::BodyFraming::length ? len : f == h1::BodyFraming::none ? 0 : -1), ctx_(p.req->Ctx) {}
  ~respBody() override { Close(); }

  asio::awaitable<base::Result<size_t>> Read(std::span<char> buf) override {
    if (done_) co_return size_t(0);
    if (!c_) co_return base::Fail(closedErr_.Empty() ? ErrBodyReadAfterClose() : closedErr_);
    if (buf.empty()) co_return size_t(0);
    conn& c = *c_;
    if (!c.watch()) co_return fail(ctx_->Err());
    auto r = co_await readSome(c, buf);
    c.unwatch();
    if (!r) {
      base::Error e = c.canceled ? ctx_->Err() : r.error();
      co_return fail(std::move(e));
    }
    if (finished_) {
      done_ = true;
      co_await release();
    }
    co_return *r;
  }

  void Close() override {
    if (!c_) return;
    auto c = std::move(c_);
    c->unwatch();
    c->abandonWriter();
    c->discard();
    c->tr.reset();
  }

  int64_t Length() const override { return length_; }

 private:
  base::Result<size_t> fail(base::Error e) {
    closedErr_ = e;
    if (c_) {
      auto c = std::move(c_);
      c->unwatch();
      c->abandonWriter();
      c->discard();
      c->tr.reset();
    }
    return base::Fail(std::move(e));
  }

  // Returns the connection to its pool when the exchange allows reuse.
  asio::awaitable<void> release() {
    auto c = std::move(c_);
    co_await c->joinWriter(false, kWriterGrace);
    bool reuse = keepAlive_ && !c->canceled && c->bodyDone && !c->writeFailed && c->buffered() == 0 && c->s;
    auto tr = c->tr;
    if (reuse && tr) tr->put(std::move(c));
    else {
      c->discard();
      c->tr.reset();
    }
  }

  asio::awaitable<base::Result<size_t>> readSome(conn& c, std::span<char> buf) {
    switch (framing_) {
      case h1::BodyFraming::length: {
        if (remaining_ == 0) {
          finished_ = true;
          co_return size_t(0);
        }
        size_t want = size_t(std::min<int64_t>(remaining_, int64_t(buf.size())));
        size_t n = 0;
        if (c.buffered() > 0) {
          n = std::min(want, c.buffered());
          std::memcpy(buf.data(), c.rbuf.get() + c.rbeg, n);
          c.rbeg += n;
        } else if (want >= kDirectRead) {
          auto r = co_await c.s->ReadSome(buf.first(want));
          if (!r) co_return base::Fail(eofIsUnexpected(r.error()));
          n = *r;
        } else {
          auto st = co_await c.fill(c.rcap);
          if (!st) co_return base::Fail(eofIsUnexpected(st.error()));
          n = std::min(want, c.buffered());
          std::memcpy(buf.data(), c.rbuf.get() + c.rbeg, n);
          c.rbeg += n;
        }
        remaining_ -= int64_t(n);
        if (remaining_ == 0) finished_ = true;
        co_return n;
      }
      case h1::BodyFraming::chunked: {
        size_t limit = c.tr->opts.maxResponseHeaderBytes + h1::ChunkedDecoder::kMaxLine + 1024;
        for (;;) {
          auto st = dec_.Next(std::string_view(c.rbuf.get() + c.rbeg, c.buffered()), buf.size(),
                              c.tr->opts.maxResponseHeaderBytes);
          if (!st) co_return base::Fail(base::Wrapf(st.error(), "reading chunked response body"));
          if (!st->data.empty()) {
            std::memcpy(buf.data(), st->data.data(), st->data.size());
            c.rbeg += st->consumed;
            co_return st->data.size();
          }
          if (dec_.Done()) {
            std::vector<h1::FieldView> fields;
            h1::HeadError herr;
            if (!h1::ParseFieldBlock(dec_.TrailerBlock(), fields, herr))
              co_return base::Fail(base::Error::New(fmt::format("malformed response trailers: {}", herr.reason)));
            for (const auto& f : fields) resp_.Trailers.Add(f.name, f.value);
            c.rbeg += st->consumed;
            finished_ = true;
            co_return size_t(0);
          }
          c.rbeg += st->consumed;
          if (st->needMore || st->consumed == 0) {
            auto f = co_await c.fill(limit);
            if (!f) co_return base::Fail(eofIsUnexpected(f.error()));
          }
        }
      }
      case h1::BodyFraming::close: {
        size_t n;
        if (c.buffered() > 0) {
          n = std::min(buf.size(), c.buffered());
          std::memcpy(buf.data(), c.rbuf.get() + c.rbeg, n);
          c.rbeg += n;
          co_return n;
        }
        auto r = co_await c.s->ReadSome(buf);
        if (!r) {
          if (base::Is(r.error(), ErrEOF())) {
            keepAlive_ = false;
            finished_ = true;
            co_return size_t(0);
          }
          co_return base::Fail(r.error());
        }
        co_return *r;
      }
      case h1::BodyFraming::none:
        finished_ = true;
        co_return size_t(0);
    }
    co_return size_t(0);
  }

  static base::Error eofIsUnexpected(const base::Error& e) {
    return base::Is(e, ErrEOF()) ? ErrUnexpectedEOF() : e;
  }

  std::shared_ptr<conn> c_;
  ClientResponse& resp_;
  h1::BodyFraming framing_;
  int64_t remaining_;
  bool keepAlive_;
  int64_t length_;
  Context* ctx_;
  h1::ChunkedDecoder dec_;
  bool finished_ = false;  // the last byte has been read
  bool done_ = false;      // ... and the connection released
  base::Error closedErr_;
};

// Classifies a failure of an attempt before the final response head.
attemptErr headFailure(conn& c, const plan& p, const base::Error& io, bool wroteHead, bool gotByte) {
  attemptErr a;
  if (c.canceled) {
    a.err = p.req->Ctx->Err();
    if (a.err.Empty()) a.err = ErrCanceled();
    return a;
  }
  if (c.hdrExpired) {
    a.err = ErrResponseHeaderTimeout();
    return a;
  }
  if (!c.writerErr.Empty()) {
    a.err = c.writerErr;
    return a;
  }
  bool bodyResendable = !p.hasBody || p.small || !c.bodyTouched;
  a.retryable = c.reused && !gotByte && bodyResendable && (p.idem || !wroteHead);
  if (base::Is(io, ErrEOF())) a.err = ErrUpstreamClosed();
  else a.err = base::Wrapf(io, "reading response head");
  return a;
}

}  // namespace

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
void* const kGone = reinterpret_cast<void*>(uintptr_t(1));  // NOLINT(performance-no-int-to-ptr): a sentinel, never dereferenced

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
    // One placeholder for every worker: callers see `st` and never touch it.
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
// response. Only the kernel knows whether any came, so the check costs a system call.
std::shared_ptr<conn> Transport::impl::takeIdle(hostPool& p) {
  auto now = Clock::now();
  while (!p.idle.empty()) {
    auto c = std::move(p.idle.back());
    p.idle.pop_back();
    p.sh->idle--;
    c->tr = shared_from_this();
    if (!expired(*c, now) && c->stillUsable()) return c;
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
    c->tr.reset();
    return;
  }
  c->rbeg = c->rend = 0;
  // Idle connections keep only the read buffer, at its usual size.
  c->wchunk.reset();
  c->sbody = std::string();
  if (c->rcap > std::max<size_t>(opts.readBufferSize, 1024)) {
    c->rcap = std::max<size_t>(opts.readBufferSize, 1024);
    c->rbuf.reset(new char[c->rcap]);
  }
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
    c->tr = shared_from_this();
    c->discard();
    c->tr.reset();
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
      c->tr = shared_from_this();
      c->discard();
      c->tr.reset();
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
      c->tr = shared_from_this();
      c->discard();
      c->tr.reset();
    }
  }
  sh.sweep.cancel();
}

void Transport::impl::closeOneIdle(hostPool& p) {
  if (p.idle.empty()) return;
  auto c = std::move(p.idle.front());
  p.idle.pop_front();
  p.sh->idle--;
  c->tr = shared_from_this();
  c->discard();
  c->tr.reset();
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
    handed->tr = shared_from_this();
    handed->discard();
    handed->tr.reset();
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
    else r = settled(co_await (ConnectTLS(std::move(*r), *cfg, p.tlsName, opts.tlsHandshakeTimeout) || ctx.Wait()), ctx);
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

// ---- one exchange ----

namespace {

// Sends the request on `c` and reads the final response head into `resp`.
asio::awaitable<std::optional<attemptErr>> exchange(std::shared_ptr<conn> c, plan& p, ClientResponse& resp) {
  ClientRequest& req = *p.req;
  Transport::impl& tr = *c->tr;
  c->ctx = req.Ctx;
  c->exchanges++;
  c->canceled = c->hdrExpired = false;
  c->writerErr = {};
  c->writerStop = c->bodyTouched = c->bodyDone = c->writeFailed = false;
  c->contState = conn::cont::none;
  if (!c->watch()) co_return attemptErr{req.Ctx->Err(), false};
  // The attempt's own watch ends with it; a response body watches during its reads.
  struct unwatchAtEnd {
    conn& c;
    bool on = true;
    void done() {
      if (on) c.unwatch();
      on = false;
    }
    ~unwatchAtEnd() { done(); }
  } uw{*c};

  c->wbuf.clear();
  std::string_view host = req.HostHeader.empty() ? std::string_view(req.Host) : std::string_view(req.HostHeader);
  if (auto st = h1::AppendRequestHead(c->wbuf, req.Method, req.Target, host, req.Headers, p.framing); !st)
    co_return attemptErr{st.error(), false};
  // "User-Agent" with an empty value means: send none.
  for (const auto& f : req.Headers.Fields()) {
    if (!f.value.empty() || !eqFold(f.name, "user-agent")) continue;
    std::string& w = c->wbuf;
    for (size_t at = w.find(f.name); at != std::string::npos; at = w.find(f.name, at + 1)) {
      if (at >= 2 && w[at - 2] == '\r' && w[at - 1] == '\n' && w.compare(at + f.name.size(), 4, ": \r\n") == 0) {
        w.erase(at, f.name.size() + 4);
        break;
      }
    }
  }

  bool streaming = p.hasBody && !p.small;
  c->awaitingHead = true;
  c->body = req.BodyStream;
  c->bodyLen = req.ContentLength;
  c->trailers = req.Trailers;
  c->dropTrailers = req.DropTrailers;
  base::Status wst;
  if (p.small && !p.expect) {
    std::string_view parts[2] = {c->wbuf, p.smallBody};
    wst = co_await c->s->Write(std::span<const std::string_view>(parts));
    if (wst) c->bodyDone = true;
  } else {
    wst = co_await c->s->Write(std::string_view(c->wbuf));
    if (wst && !p.hasBody) c->bodyDone = true;
  }
  if (!wst) {
    c->awaitingHead = false;
    co_return headFailure(*c, p, wst.error(), true, false);
  }
  if (p.hasBody && (streaming || p.expect)) {
    if (p.expect) c->contState = conn::cont::waiting;
    if (p.small) {
      // A small body that waits for "100 Continue" is written from the connection's copy
      // (the writer may outlive this attempt).
      c->body = nullptr;
      c->sbody.assign(p.smallBody);
    }
    c->contWait = tr.opts.expectContinueTimeout;
    c->writerRunning = true;
    asio::co_spawn(c->ex, writeBody(c),
                   asio::bind_cancellation_slot(c->writerCancel.slot(), [](const std::exception_ptr&) {}));
  } else {
    c->armHeaderTimer();
  }

  // Read heads until the final one; 1xx other than 101 are skipped.
  size_t limit = std::max(tr.opts.maxResponseHeaderBytes, size_t(1024));
  bool gotByte = c->buffered() > 0;
  for (;;) {
    h1::HeadScan scan;
    size_t headLen = 0;
    for (;;) {
      auto n = h1::FindResponseHeadEnd(std::string_view(c->rbuf.get() + c->rbeg, c->buffered()), scan, limit);
      if (!n) {
        c->stopHeaderTimer();
        co_await c->joinWriter(true);
        co_return attemptErr{base::Wrapf(n.error(), "reading response head"), false};
      }
      if (*n > 0) {
        headLen = *n;
        break;
      }
      auto st = co_await c->fill(limit);
      if (!st) {
        c->stopHeaderTimer();
        co_await c->joinWriter(true);
        co_return headFailure(*c, p, st.error(), true, gotByte);
      }
      gotByte = true;
    }
    std::string_view raw(c->rbuf.get() + c->rbeg, headLen);
    if (auto st = h1::ParseResponseHead(raw, p.isHead, c->head); !st) {
      c->stopHeaderTimer();
      co_await c->joinWriter(true);
      co_return attemptErr{base::Wrapf(st.error(), "reading response head"), false};
    }
    int status = c->head.status;
    if (status >= 100 && status < 200 && status != 101) {
      c->rbeg += headLen;
      if (status == 100 && c->contState == conn::cont::waiting) {
        c->contState = conn::cont::go;
        c->contTimer.cancel();
      }
      continue;
    }
    c->stopHeaderTimer();
    if (c->contState == conn::cont::waiting) {
      // A final answer instead of "100 Continue": the body is not sent, and the connection
      // cannot carry another request (the upstream may still expect the body).
      c->contState = conn::cont::skip;
      c->contTimer.cancel();
      c->writeFailed = true;
    }
    // Copy the head out of the read buffer.
    resp.Status = status;
    resp.Reason.assign(c->head.reason);
    resp.ProtoMinor = c->head.minor;
    resp.Headers.Clear();
    resp.Trailers.Clear();
    // One allocation, not a growth series, with room for the few fields the gateway adds.
    resp.Headers.MutableFields().reserve(c->head.fields.size() + 4);
    for (const auto& f : c->head.fields) resp.Headers.Add(f.name, f.value);
    c->rbeg += headLen;
    break;
  }

  const h1::ResponseHead& h = c->head;
  if (h.status == 101) {
    co_await c->joinWriter(true);
    resp.ContentLength = -1;
    resp.UpgradedBuffered.assign(c->rbuf.get() + c->rbeg, c->buffered());
    c->rbeg = c->rend = 0;
    resp.Upgraded = std::move(c->s);
    resp.BodyStream = std::make_unique<emptyBody>();
    uw.done();
    // The upgraded connection leaves the pool and the cap at hand-over.
    c->releaseSlot();
    c->tr.reset();
    co_return std::nullopt;
  }
  if (!c->writerErr.Empty()) co_return attemptErr{c->writerErr, false};

  int64_t len = h.framing == h1::BodyFraming::length ? h.contentLength : -1;
  // An answer without a body (HEAD, 204, 304) keeps the length its Content-Length announces,
  // as the answer to HEAD tells what GET would send.
  resp.ContentLength = h.framing == h1::BodyFraming::none ? std::max<int64_t>(h.contentLength, 0) : len;
  uw.done();
  if (c->writerRunning) resp.Writer = std::make_shared<writerHandle>(c, c->exchanges);
  auto body = std::make_unique<respBody>(c, resp, p, h.framing, len);
  if (h.framing == h1::BodyFraming::none || (h.framing == h1::BodyFraming::length && len == 0)) {
    // No body: the connection goes back at once.
    char none[1];
    (void)co_await body->Read(std::span<char>(none, 1));
  }
  resp.BodyStream = std::move(body);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<base::Result<std::unique_ptr<ClientResponse>>> Transport::impl::roundTrip(ClientRequest& req) {
  if (req.Ctx == nullptr) co_return base::Fail(base::Error::New("round trip without a context"));
  Context& ctx = *req.Ctx;
  if (ctx.Done()) co_return base::Fail(ctx.Err());
  bool tls;
  if (req.Scheme == "http") tls = false;
  else if (req.Scheme == "https") tls = true;
  else co_return base::Fail(base::Errorf("unsupported protocol scheme {}", base::Quote(req.Scheme)));

  shard& sh = shardFor(ctx.Executor());
  base::Status pst;
  hostPool& hp = poolFor(sh, req, tls, pst);
  if (!pst) co_return base::Fail(pst.error());

  plan p;
  p.req = &req;
  p.hasBody = req.BodyStream != nullptr && req.ContentLength != 0;
  p.isHead = req.Method == "HEAD";
  p.idem = idempotent(req.Method) || req.Replayable;
  p.wantUpgrade = req.Headers.Has("Upgrade");
  p.reqClose = HasToken(req.Headers.Get("Connection"), "close");
  if (!p.hasBody) {
    bool wantsLength = req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH";
    p.framing = wantsLength ? h1::RequestFraming::Length(0) : h1::RequestFraming::NoBody();
  } else {
    p.expect = HasToken(req.Headers.Get("Expect"), "100-continue");
    p.framing = req.ContentLength > 0 ? h1::RequestFraming::Length(req.ContentLength) : h1::RequestFraming::Chunked();
    if (req.ContentLength > 0 && size_t(req.ContentLength) <= std::max<size_t>(opts.writeBufferSize, 1)) {
      // A small body is read whole first: head and body then leave in one write, and a
      // stale pooled connection can be replaced without losing it.
      p.small = true;
      p.smallBody.resize(size_t(req.ContentLength));
      size_t got = 0;
      while (got < p.smallBody.size()) {
        auto n = co_await req.BodyStream->Read(std::span<char>(p.smallBody.data() + got, p.smallBody.size() - got));
        if (!n) co_return base::Fail(base::Wrapf(n.error(), "reading request body"));
        if (*n == 0)
          co_return base::Fail(base::Errorf("request body ended {} bytes before its Content-Length",
                                            p.smallBody.size() - got));
        got += *n;
      }
    }
  }

  auto resp = std::make_unique<ClientResponse>();
  for (int attempt = 0;; attempt++) {
    std::shared_ptr<conn> c = takeIdle(hp);
    if (!c) {
      auto d = co_await dial(hp, ctx);
      if (!d) co_return base::Fail(d.error());
      c = std::move(*d);
    }
    auto r = co_await exchange(c, p, *resp);
    if (!r) co_return std::move(resp);
    c->discard();
    c->tr.reset();
    if (r->retryable && attempt == 0 && !ctx.Done()) {
      resp = std::make_unique<ClientResponse>();
      continue;
    }
    co_return base::Fail(r->err);
  }
}

// ---- Transport ----

asio::awaitable<base::Result<size_t>> StringBody::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), d_.size() - off_);
  std::memcpy(buf.data(), d_.data() + off_, n);
  off_ += n;
  co_return n;
}

asio::awaitable<void> ClientResponse::StopWriter() {
  if (!Writer) co_return;
  auto w = std::move(Writer);
  co_await w->Stop();
}

base::Result<std::shared_ptr<Transport>> Transport::New(TransportOptions opts) {
  auto p = std::make_shared<impl>();
  p->idleCap = opts.maxIdleConnsPerTarget > 0 ? size_t(opts.maxIdleConnsPerTarget) : 256;
  p->opts = std::move(opts);
  return std::shared_ptr<Transport>(new Transport(std::move(p)));
}

Transport::~Transport() { Close(); }

asio::awaitable<base::Result<std::unique_ptr<ClientResponse>>> Transport::RoundTrip(ClientRequest& req) {
  auto keep = p_;
  co_return co_await keep->roundTrip(req);
}

void Transport::CloseIdleConnections() {
  std::vector<shard*> list;
  {
    std::lock_guard lk(p_->mu);
    for (auto& s : p_->shards) list.push_back(s.get());
  }
  for (shard* s : list) asio::post(s->ex, [t = p_, s] { t->closeIdle(*s); });
}

void Transport::StopPooling() {
  p_->noPooling.store(true);
  CloseIdleConnections();
}

void Transport::Close() {
  p_->closed.store(true);
  CloseIdleConnections();
  std::vector<std::shared_ptr<targetShared>> ts;
  {
    std::lock_guard lk(p_->mu);
    for (auto& [k, t] : p_->targets) ts.push_back(t);
  }
  for (auto& t : ts) {
    std::lock_guard lk(t->mu);
    for (auto& w : t->waiters) asio::post(w->ex, [w] { w->timer.cancel(); });
  }
}

const TransportOptions& Transport::Options() const { return p_->opts; }

// ---- the plain client ----

namespace {

// Ends a call's own context when the caller's context ends.
struct parentLink final : Context::Watcher {
  Context* parent = nullptr;
  Context* child = nullptr;
  void ContextDone() override { child->Cancel(parent->Err()); }
};

// "http://host[:port]/path?query": the scheme, the host as given and the request target.
base::Status parseURL(std::string_view url, std::string& scheme, std::string& host, std::string& target) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return base::Failf("invalid URL {}: no scheme", base::Quote(url));
  std::string_view sch = url.substr(0, sep);
  if (eqFold(sch, "http")) scheme = "http";
  else if (eqFold(sch, "https")) scheme = "https";
  else return base::Failf("unsupported protocol scheme {}", base::Quote(sch));
  std::string_view rest = url.substr(sep + 3);
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t end = rest.find_first_of("/?");
  std::string_view auth = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auth.empty()) return base::Failf("invalid URL {}: no host", base::Quote(url));
  if (auth.find('@') != std::string_view::npos)
    return base::Failf("invalid URL {}: user information is not supported", base::Quote(url));
  std::string h, n;
  uint16_t port;
  if (!splitHostPort(auth, scheme == "https", h, n, port)) return base::Failf("invalid URL {}: bad host", base::Quote(url));
  host.assign(auth);
  if (tail.empty() || tail[0] == '?') target.assign("/").append(tail);
  else target.assign(tail);
  for (unsigned char ch : target)
    if (ch <= 0x20 || ch >= 0x7f) return base::Failf("invalid URL {}: bad character in path", base::Quote(url));
  return {};
}

// The answer of a Fetch, read whole up to `maxBody` bytes.
asio::awaitable<base::Result<FetchResponse>> readFetched(ClientResponse& resp, size_t maxBody) {
  FetchResponse out;
  out.status = resp.Status;
  size_t chunk = 16 << 10;
  for (;;) {
    if (out.body.size() > maxBody) {
      resp.BodyStream->Close();
      co_return base::Fail(base::Errorf("response body larger than {} bytes", maxBody));
    }
    size_t old = out.body.size();
    size_t want = std::min(chunk, maxBody + 1 - old);
    out.body.resize(old + want);
    auto n = co_await resp.BodyStream->Read(std::span<char>(out.body.data() + old, want));
    if (!n) {
      resp.BodyStream->Close();
      co_return base::Fail(n.error());
    }
    out.body.resize(old + *n);
    if (*n == 0) break;
  }
  resp.BodyStream->Close();
  out.headers = std::move(resp.Headers);
  co_return out;
}

}  // namespace

asio::awaitable<base::Result<FetchResponse>> Fetch(Transport& t, std::string_view method, std::string_view url,
                                                   const Header& headers, std::string_view body,
                                                   std::chrono::nanoseconds timeout, size_t maxBody, Context* ctx,
                                                   bool replayable) {
  ClientRequest req;
  req.Replayable = replayable;
  if (auto st = parseURL(url, req.Scheme, req.Host, req.Target); !st) co_return base::Fail(st.error());
  req.Method.assign(method);
  req.Headers = headers;
  asio::any_io_executor ex = ctx != nullptr ? ctx->Executor() : co_await asio::this_coro::executor;
  Context own(ex);
  parentLink link;
  link.parent = ctx;
  link.child = &own;
  struct unlink {
    parentLink& l;
    ~unlink() {
      if (l.parent) l.parent->RemoveWatcher(&l);
    }
  } ul{link};
  if (ctx != nullptr && !ctx->AddWatcher(&link)) co_return base::Fail(ctx->Err());
  if (timeout.count() > 0) own.SetDeadline(Clock::now() + timeout);
  StringBody sb(body);
  if (!body.empty()) {
    req.BodyStream = &sb;
    req.ContentLength = int64_t(body.size());
  }
  req.Ctx = &own;

  auto r = co_await t.RoundTrip(req);
  if (!r) co_return base::Fail(r.error());
  std::unique_ptr<ClientResponse> resp = std::move(*r);
  if (resp->Upgraded) resp->Upgraded->Close();
  auto out = co_await readFetched(*resp, maxBody);
  // The writer may still read `sb` and `req`, which die with this frame.
  co_await resp->StopWriter();
  co_return out;
}

}  // namespace vorn::http
