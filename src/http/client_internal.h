// The upstream client's private parts, shared by the files that implement it and used by
// nothing else: client_pool.cpp (the shard registry, idle pools, the connection cap and
// dialling), client_conn.cpp (one connection, its request-body writer and the response
// body), client.cpp (the exchange, the round trip and its one resend, the Transport's
// methods) and fetch.cpp (Fetch). See client_pool.cpp and client.cpp for the design.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/strings.h"
#include "http/client.h"
#include "http/h1_client.h"
#include "http/read_buffer.h"

namespace vorn::http {

namespace client_detail {

constexpr size_t kDirectRead = 4096;      // a body read this large skips the read buffer
constexpr size_t kWriteChunk = 32 << 10;  // request bodies stream through this much
constexpr size_t kSlots = 64;             // executors found without a lock
// How long a finished response waits for its request body to finish writing before the
// writer is stopped (and the connection is not reused).
constexpr std::chrono::milliseconds kWriterGrace{50};

inline bool eqFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::EqualFoldASCII(a, b);
}

// Splits "host:port", "host", "[v6]:port" or "[v6]" into the host as dialled (brackets
// kept for IPv6), the host as named in TLS (no brackets) and the port.
bool splitHostPort(std::string_view hp, bool tls, std::string& host, std::string& name, uint16_t& port);

struct conn;
struct hostPool;
struct shard;

// A request waiting for a free connection of a capped target. Lives in its coroutine's
// frame through a shared pointer that posted wake-ups hold too.
struct connWaiter final : Context::Watcher {
  explicit connWaiter(const asio::any_io_executor& e) : ex(e), timer(e, Clock::time_point::max()) {}
  asio::any_io_executor ex;
  asio::steady_timer timer;      // never expires: a grant, the context's end or Close cancels it
  bool granted = false;          // under targetShared::mu: a released slot was passed on to us
  std::shared_ptr<conn> handed;  // ... with an idle connection of the waiter's own worker
  void ContextDone() override { timer.cancel(); }
};

// The process-wide part of a target.
struct targetShared {
  std::atomic<int> conns{0};    // open connections (idle and busy) while the cap is on
  std::atomic<int> waiting{0};  // size of `waiters`, read without the lock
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

}  // namespace client_detail

struct Transport::impl : std::enable_shared_from_this<Transport::impl> {
  using conn = client_detail::conn;
  using connWaiter = client_detail::connWaiter;
  using hostPool = client_detail::hostPool;
  using shard = client_detail::shard;
  using targetShared = client_detail::targetShared;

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
  std::array<slot, client_detail::kSlots> slots;
  std::mutex mu;  // guards shards and targets (short map operations only)
  std::vector<std::unique_ptr<shard>> shards;
  std::unordered_map<std::string, std::shared_ptr<targetShared>> targets;

  shard& shardFor(const asio::any_io_executor& ex);
  void dropShard(void* key);
  shard& newShard(const asio::any_io_executor& ex);
  hostPool& poolFor(shard& sh, const ClientRequest& req, bool tls, base::Status& st);
  base::Result<std::shared_ptr<TLSClientConfig>> tlsConfig();

  std::shared_ptr<conn> takeIdle(hostPool& p, bool resendable);
  // An idle time-out of zero or less keeps idle connections until the upstream closes them.
  bool expired(const conn& c, Clock::time_point now) const;
  void put(std::shared_ptr<conn> c);
  void armSweep(shard& sh);
  void sweepNow(shard& sh);
  void closeIdle(shard& sh);
  void closeOneIdle(hostPool& p);
  // Discards a connection that does not hold the shared state (idle, or handed to a waiter).
  void drop(conn& c);

  asio::awaitable<base::Result<std::shared_ptr<conn>>> acquire(hostPool& p, Context& ctx);
  bool handOver(hostPool& p, std::shared_ptr<conn>& c);
  void giveUp(targetShared& ts, connWaiter& w);
  void release(targetShared& ts);
  asio::awaitable<base::Result<std::shared_ptr<conn>>> dial(hostPool& p, Context& ctx);

  asio::awaitable<base::Result<std::unique_ptr<ClientResponse>>> roundTrip(ClientRequest& req);
};

namespace client_detail {

// What a round trip settles once, before its attempts.
struct plan {
  ClientRequest* req = nullptr;
  h1::RequestFraming framing;
  bool hasBody = false;
  bool expect = false;  // "Expect: 100-continue" with a body
  bool small = false;   // the whole body is in `smallBody`
  std::string smallBody;
  bool wantUpgrade = false;
  bool reqClose = false;
  bool isHead = false;
  bool idem = false;
};

// One upstream connection.
struct conn final : Context::Watcher, std::enable_shared_from_this<conn> {
  conn(std::shared_ptr<Transport::impl> t, hostPool& p, std::unique_ptr<Stream> st)
      : tr(std::move(t)), pool(&p), ts(p.ts), s(std::move(st)), ex(s->Executor()), hdrTimer(ex), contTimer(ex),
        doneTimer(ex) {
    in.Reset(std::max<size_t>(tr->opts.readBufferSize, 1024));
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

  ReadBuffer in;
  std::string wbuf;
  h1::ResponseHead head;

  // The response-header time-out: a deadline per exchange, and a timer that is not re-armed
  // per exchange but looks at the deadline when it fires (armed again for a later one, idle
  // when there is none).
  asio::steady_timer hdrTimer;
  asio::steady_timer contTimer;                              // the expect-continue wait of the body writer
  asio::steady_timer doneTimer;                              // wakes who waits for the body writer
  Clock::time_point hdrDeadline = Clock::time_point::max();  // max: none
  bool hdrArmed = false;                                     // a wait is pending, until hdrTimer.expiry()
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

  size_t buffered() const { return in.Size(); }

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
    // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): short-circuit intended
    if (watchRefs > 0 && --watchRefs == 0) ctx->RemoveWatcher(this);
  }

  void releaseSlot() {
    if (!slotHeld) return;
    slotHeld = false;
    if (tr) tr->release(*ts);
  }
  // Closes the connection for good: the stream, its place under the cap and its hold on the
  // shared state. A connection that does not hold the shared state goes through
  // Transport::impl::drop instead.
  void discard() {
    if (s) s->Close();
    releaseSlot();
    tr.reset();
  }

  // A pooled connection is usable when the upstream has neither closed it nor sent
  // anything since (both make it unusable). For a request that can be sent again on a new
  // connection (`resendable`), the event loop's knowledge settles it when it has seen the
  // socket drained with nothing since; otherwise, and for every other request, the kernel is
  // asked (one non-blocking peek).
  bool stillUsable(bool resendable);
  // Starts the response-header time-out (the request is written) / ends it (the head came,
  // or the exchange ended).
  void armHeaderTimer();
  void stopHeaderTimer();
  void startHeaderTimer(Clock::time_point at);
  asio::awaitable<base::Status> fill(size_t limit);
  // Waits until the body writer has finished: at once stopped (stop), or given `grace` to
  // finish on its own first (its last write may complete after the response has been read).
  asio::awaitable<void> joinWriter(bool stop, Clock::duration grace = {});
  // Stops the body writer without waiting (synchronous paths); the stream is closed too,
  // so whatever it still awaits on the upstream fails at once.
  void abandonWriter();
};

// Writes the request body on the connection's executor while the response head is read.
asio::awaitable<void> writeBody(std::shared_ptr<conn> c);
// The handle a response keeps on its exchange's body writer.
std::shared_ptr<BodyWriter> newWriterHandle(const std::shared_ptr<conn>& c, uint64_t exchange);
// The response body of the exchange on `c`, read as `f` frames it.
std::unique_ptr<Body> newResponseBody(std::shared_ptr<conn> c, ClientResponse& r, const plan& p, h1::BodyFraming f,
                                      int64_t len);

}  // namespace client_detail

}  // namespace vorn::http
