// HTTP/2 server connections over nghttp2.
//
// One connection runs three coroutines on the stream's executor: the reader feeds every
// received byte to nghttp2_session_mem_recv, the writer drains nghttp2_session_mem_send
// into one write per pass, and the timer watches ping, idle, write-stall and per-stream
// write deadlines. Each request runs its handler in a coroutine of its own on the same
// executor, so nothing here needs a lock.
//
// Memory is bounded per stream in both directions: a request body is buffered only up to
// the stream's flow-control window, which is reopened as the handler reads; a response
// body is buffered up to kOutLimit bytes, after which Write waits for the peer to take
// data.
#include "http/h2.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "base/alloc.h"
#include "base/strings.h"
#include "http/h1_parser.h"
#include "http/h2_util.h"

namespace vorn::http {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr size_t kReadSmall = 2 << 10;        // read buffer of a connection until a read fills it,
constexpr size_t kReadLarge = 16 << 10;       // then this one (idle connections stay small)
constexpr int32_t kStreamWindow = 256 << 10;  // request-body bytes buffered per stream at most
constexpr int32_t kConnWindow = 1 << 20;      // ... and per connection
constexpr size_t kOutLimit = 64 << 10;        // response bytes buffered per stream at most
constexpr size_t kWriteBatch = 64 << 10;      // bytes gathered into one socket write
constexpr auto kFlushOnClose = std::chrono::seconds(5);
// nghttp2 takes a stream past its own SETTINGS_MAX_CONCURRENT_STREAMS for a connection
// error. It is told this many more than the peer is, and the streams past the advertised
// limit are refused here, one by one; only a client this far past it loses the connection.
constexpr uint64_t kRefuseSlack = 1000;

const base::Error& errStreamClosed() {
  static const base::Error e = base::Error::Sentinel("http2: stream closed");
  return e;
}
const base::Error& errConnLost() {
  static const base::Error e = base::Error::Sentinel("http2: client connection lost");
  return e;
}
const base::Error& errNoHijack() {
  static const base::Error e = base::Error::Sentinel("http: hijack not supported on HTTP/2");
  return e;
}

class H2Conn;

// One request/response exchange.
class H2Stream final : public ResponseWriter, public ResponseController, public Body {
 public:
  H2Stream(H2Conn* c, int32_t id, const asio::any_io_executor& ex)
      : conn(c), id(id), ctx(ex), readWake(ex, Clock::time_point::max()), writeWake(ex, Clock::time_point::max()) {}

  // ResponseWriter
  Header& Headers() override { return respHeaders; }
  Header& Trailers() override { return respTrailers; }
  void WriteHeader(int status) override;
  asio::awaitable<base::Status> Write(std::string_view data) override;
  asio::awaitable<base::Status> Flush() override;
  ResponseController& Controller() override { return *this; }
  asio::awaitable<base::Result<Hijacked>> Hijack() override { co_return base::Fail(errNoHijack()); }
  bool HeaderWritten() const override { return headerSent; }
  int Status() const override { return status; }
  int64_t BytesWritten() const override { return written; }
  void Abort() override { aborted = true; }
  bool Aborted() const override { return aborted; }

  // ResponseController
  void SetReadDeadline(Clock::time_point at) override {
    readDeadline = at == Clock::time_point{} ? std::nullopt : std::optional(at);
    readWake.cancel();
  }
  void SetWriteDeadline(Clock::time_point at) override;

  // Body
  asio::awaitable<base::Result<size_t>> Read(std::span<char> buf) override;
  void Close() override;
  int64_t Length() const override { return req.ContentLength; }

  // Waits on `t` until it is cancelled (true), the deadline passes or the context ends (false).
  asio::awaitable<bool> wait(asio::steady_timer& t, std::optional<Clock::time_point> at);
  base::Error waitError(std::optional<Clock::time_point> at) const;
  // Submits the response head; `first` is the body's first bytes, for a guessed Content-Type.
  base::Status commit(bool final, std::string_view first = {});
  void submitInterim();
  bool pendingOutput() const { return !resetSent && (!finished || outOff < out.size() || deferred); }
  void releaseBody();
  bool writable() const;

  H2Conn* conn;
  const int32_t id;
  Request req;
  Context ctx;
  size_t headerBytes = 0;
  bool headerTooLarge = false;
  bool refused = false;  // answered by the codec, the handler never runs
  std::string method, path, scheme, authority, host;
  bool trailersPart = false;

  // request body
  std::string in;
  size_t inOff = 0;
  size_t unconsumed = 0;  // bytes received and not yet returned to the flow-control windows
  bool inEOF = false;
  bool bodyClosed = false;
  std::optional<Clock::time_point> readDeadline;
  asio::steady_timer readWake;

  // response
  Header respHeaders, respTrailers;
  std::vector<std::pair<int, Header>> interim;
  std::vector<std::string> declaredTrailers;
  int status = 0;
  bool headerSent = false;
  bool noBody = false;
  bool finished = false;  // the handler returned: the body ends once `out` is drained
  bool aborted = false;   // Abort(): the stream is reset when the handler returns
  bool deferred = false;  // the data provider is paused waiting for bytes
  bool connClose = false;
  std::string out;
  size_t outOff = 0;
  int64_t written = 0;
  std::optional<Clock::time_point> writeDeadline;
  asio::steady_timer writeWake;

  bool closed = false;  // nghttp2 forgot the stream (ended, reset, or connection gone)
  bool resetSent = false;
  base::Error closeErr;
  bool handlerRunning = false;
};

class H2Conn final : public TrackedConn, public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(Server& srv, std::unique_ptr<Stream> s)
      : srv_(srv), opts_(srv.Options()), s_(std::move(s)), ex_(s_->Executor()),
        writeWake_(ex_, Clock::time_point::max()), tick_(ex_, Clock::time_point::max()),
        done_(ex_, Clock::time_point::max()) {}
  ~H2Conn() override {
    if (sess_) nghttp2_session_del(sess_);
  }

  void BeginShutdown() override {
    asio::post(ex_, [self = shared_from_this()] { self->goAway(); });
  }
  void ForceClose() override {
    asio::post(ex_, [self = shared_from_this()] { self->teardown(errConnLost()); });
  }

  asio::awaitable<void> run(std::string preread);

  // Used by streams.
  nghttp2_session* session() { return sess_; }
  // One header block per connection, reused (nghttp2 copies the fields at submit).
  H2Headers& headerBlock() { return headers_; }
  bool closedConn() const { return closed_; }
  void wakeWriter() { writeWake_.cancel(); }
  void kickTimer(Clock::time_point at) {
    if (at < tickAt_) tick_.cancel();
  }
  void goAway();
  void resetStream(H2Stream& st, uint32_t code) {
    if (st.closed || st.resetSent || closed_) return;
    st.resetSent = true;
    nghttp2_submit_rst_stream(sess_, NGHTTP2_FLAG_NONE, st.id, code);
    wakeWriter();
  }
  // Returns bytes the handler took (or discarded) to the stream and connection windows.
  // A closed stream's bytes went back when it closed.
  void consume(H2Stream& st, size_t n) {
    n = std::min(n, st.unconsumed);
    if (n == 0 || closed_ || st.closed) return;
    st.unconsumed -= n;
    nghttp2_session_consume(sess_, st.id, n);
    wakeWriter();
  }
  void logError(std::string_view msg, const base::Error& e) {
    if (opts_.errorLog) opts_.errorLog(msg, e);
  }

 private:
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* ud);
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* ud);
  static int onInvalidHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t, const uint8_t*, size_t,
                             uint8_t, void*) {
    // A field nghttp2 would silently drop (CR, LF or NUL in a value, white space around
    // it, a bad name): the request is malformed, reset the stream with PROTOCOL_ERROR.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* ud);
  static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len, void* ud);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* ud);

  base::Status setup();
  void requestReady(H2Stream& st, bool endStream);
  void refuse(H2Stream& st, int status);
  asio::awaitable<void> writer(std::shared_ptr<H2Conn> self);
  asio::awaitable<void> timer(std::shared_ptr<H2Conn> self);
  asio::awaitable<void> handle(std::shared_ptr<H2Conn> /*keeps the connection*/, std::shared_ptr<H2Stream> st);
  bool sessionDone() const { return !nghttp2_session_want_read(sess_) && !nghttp2_session_want_write(sess_); }
  void teardown(const base::Error& why);

  Server& srv_;
  const ServerOptions& opts_;
  std::unique_ptr<Stream> s_;
  asio::any_io_executor ex_;
  nghttp2_session* sess_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::vector<std::shared_ptr<H2Stream>> ready_;  // requests to start after mem_recv returns
  std::vector<std::shared_ptr<H2Stream>> starting_;
  H2Headers headers_;
  H2ClosedStreamWatch closedWatch_;
  std::vector<int32_t> closedResets_;
  size_t handlers_ = 0;
  bool closed_ = false;
  bool goingAway_ = false;
  bool readerDone_ = false;
  asio::steady_timer writeWake_;
  asio::steady_timer tick_;
  Clock::time_point tickAt_ = Clock::time_point::max();
  asio::steady_timer done_;  // cancelled when the connection is torn down or handlers end

  Clock::time_point lastRead_ = Clock::now();
  Clock::time_point idleSince_ = Clock::now();
  bool pingOut_ = false;
  Clock::time_point pingSentAt_{};
  bool writing_ = false;
  bool settingsSent_ = false;
  Clock::time_point writeStart_{};
};

// ---- stream: request body ----

asio::awaitable<bool> H2Stream::wait(asio::steady_timer& t, std::optional<Clock::time_point> at) {
  auto until = at;
  if (auto d = ctx.Deadline(); d && (!until || *d < *until)) until = d;
  if (ctx.Done() || (until && *until <= Clock::now())) co_return false;
  t.expires_at(until.value_or(Clock::time_point::max()));
  auto r = co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
  if (r.index() == 1) co_return false;
  auto [ec] = std::get<0>(r);
  co_return ec == asio::error::operation_aborted;  // cancelled: woken, else the deadline passed
}

base::Error H2Stream::waitError(std::optional<Clock::time_point> at) const {
  if (ctx.Done()) return ctx.Err();
  if (auto d = ctx.Deadline(); d && *d <= Clock::now() && (!at || *d <= *at)) return ErrDeadlineExceeded();
  return ErrTimeout();
}

asio::awaitable<base::Result<size_t>> H2Stream::Read(std::span<char> buf) {
  for (;;) {
    if (bodyClosed) co_return base::Fail(ErrBodyReadAfterClose());
    if (size_t avail = in.size() - inOff) {
      size_t n = std::min(avail, buf.size());
      std::memcpy(buf.data(), in.data() + inOff, n);
      inOff += n;
      if (inOff == in.size()) {
        in.clear();
        inOff = 0;
      } else if (inOff > kStreamWindow / 2) {
        in.erase(0, inOff);
        inOff = 0;
      }
      conn->consume(*this, n);
      co_return n;
    }
    if (inEOF) co_return size_t{0};
    if (buf.empty()) co_return size_t{0};
    if (closed) co_return base::Fail(closeErr.Empty() ? errStreamClosed() : closeErr);
    // A reader whose coroutine was cancelled through its slot (a proxy stopping its
    // upstream body writer) ends here: the wake-up it got is not data. (Read with
    // throw_if_cancelled off, as the cancelled caller does.)
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return base::Fail(ErrCanceled());
    if (!co_await wait(readWake, readDeadline)) {
      // Data may have arrived together with the deadline.
      if (in.size() > inOff || inEOF) continue;
      co_return base::Fail(waitError(readDeadline));
    }
  }
}

void H2Stream::releaseBody() {
  size_t n = unconsumed;
  in.clear();
  in.shrink_to_fit();
  inOff = 0;
  conn->consume(*this, n);
}

void H2Stream::Close() {
  if (bodyClosed) return;
  bodyClosed = true;
  releaseBody();
}

// ---- stream: response ----

void H2Stream::SetWriteDeadline(Clock::time_point at) {
  writeDeadline = at == Clock::time_point{} ? std::nullopt : std::optional(at);
  writeWake.cancel();
  if (writeDeadline) conn->kickTimer(*writeDeadline);
}

void H2Stream::WriteHeader(int code) {
  if (headerSent || status != 0 || code < 100 || code > 999) return;
  if (code < 200) {
    // Interim answers carry the fields set so far. HTTP/2 has no 101.
    if (code != 101) interim.emplace_back(code, respHeaders);
    return;
  }
  status = code;
}

bool H2Stream::writable() const { return !closed && !conn->closedConn(); }

void H2Stream::submitInterim() {
  if (interim.empty()) return;
  if (writable()) {
    for (auto& [code, h] : interim) {
      H2Headers& hs = conn->headerBlock();
      hs.Build(code, h, nullptr);
      nghttp2_submit_headers(conn->session(), NGHTTP2_FLAG_NONE, id, nullptr, hs.nva.data(), hs.nva.size(), nullptr);
    }
    conn->wakeWriter();
  }
  interim.clear();
}

ssize_t readBody(nghttp2_session* sess, int32_t, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source* src,
                 void*) {
  auto* st = static_cast<H2Stream*>(src->ptr);
  size_t avail = st->out.size() - st->outOff;
  if (avail == 0 && !st->finished) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t n = std::min(avail, length);
  std::memcpy(buf, st->out.data() + st->outOff, n);
  st->outOff += n;
  if (st->outOff == st->out.size()) {
    st->out.clear();
    st->outOff = 0;
  }
  if (n > 0) st->writeWake.cancel();
  if (st->finished && st->outOff == st->out.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    // Trailers: the fields set through Trailers() and those declared in "Trailer".
    Header t = st->respTrailers;
    for (const auto& name : st->declaredTrailers)
      for (auto v : st->respHeaders.Values(name)) t.Add(name, v);
    if (!t.Empty()) {
      H2Headers& hs = st->conn->headerBlock();
      hs.Build(0, t, nullptr);
      if (!hs.nva.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        nghttp2_submit_trailer(sess, st->id, hs.nva.data(), hs.nva.size());
      }
    }
  }
  return static_cast<ssize_t>(n);
}

base::Status H2Stream::commit(bool final, std::string_view first) {
  if (headerSent) return {};
  submitInterim();
  if (status == 0) status = 200;
  headerSent = true;
  if (!writable()) return base::Fail(closeErr.Empty() ? errStreamClosed() : closeErr);
  noBody = req.Method == "HEAD" || status == 204 || status == 304;
  for (auto v : respHeaders.Values("Trailer"))
    for (auto name : SplitTokens(v)) declaredTrailers.push_back(base::CanonicalHeaderKey(name));
  connClose = HasToken(respHeaders.Get("Connection"), "close");
  bool trailers = !respTrailers.Empty() || !declaredTrailers.empty();
  // A handler that ended before its body left: the length is known.
  std::optional<size_t> length;
  if (final && !noBody && !trailers && !respHeaders.Has("Content-Length")) length = out.size() - outOff;
  H2Headers& hs = conn->headerBlock();
  hs.Build(
      status, respHeaders, length ? &*length : nullptr,
      noBody || first.empty() || respHeaders.Has("Content-Type") ? std::string_view() : h1::DetectContentType(first));
  int rv;
  if ((noBody || (final && out.size() == outOff)) && !trailers) {
    rv = nghttp2_submit_response(conn->session(), id, hs.nva.data(), hs.nva.size(), nullptr);
  } else {
    nghttp2_data_provider prd;
    prd.source.ptr = this;
    prd.read_callback = readBody;
    rv = nghttp2_submit_response(conn->session(), id, hs.nva.data(), hs.nva.size(), &prd);
  }
  conn->wakeWriter();
  if (rv != 0) return base::Failf("http2: {}", nghttp2_strerror(rv));
  return {};
}

asio::awaitable<base::Status> H2Stream::Write(std::string_view data) {
  if (aborted) co_return base::Fail(ErrAbortHandler());
  if (!headerSent) {
    if (auto r = commit(false, data); !r) co_return r;
  } else {
    submitInterim();
  }
  if (noBody) co_return base::Status{};
  while (!data.empty()) {
    if (!writable()) co_return base::Fail(closeErr.Empty() ? errStreamClosed() : closeErr);
    size_t held = out.size() - outOff;
    if (held >= kOutLimit) {
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return base::Fail(ErrCanceled());
      if (deferred) {
        deferred = false;
        nghttp2_session_resume_data(conn->session(), id);
      }
      conn->wakeWriter();
      if (!co_await wait(writeWake, writeDeadline) && writable() && out.size() - outOff >= kOutLimit) {
        base::Error e = waitError(writeDeadline);
        conn->resetStream(*this, NGHTTP2_CANCEL);
        co_return base::Fail(e);
      }
      continue;
    }
    size_t n = std::min(kOutLimit - held, data.size());
    if (outOff > 0 && outOff + held + n > out.capacity()) {
      out.erase(0, outOff);
      outOff = 0;
    }
    out.append(data.data(), n);  // NOLINT(bugprone-suspicious-stringview-data-usage): counted, n <= size
    data.remove_prefix(n);
    written += static_cast<int64_t>(n);
    if (deferred) {
      deferred = false;
      nghttp2_session_resume_data(conn->session(), id);
    }
    conn->wakeWriter();
  }
  co_return base::Status{};
}

asio::awaitable<base::Status> H2Stream::Flush() {
  if (aborted) co_return base::Fail(ErrAbortHandler());
  // Interim answers alone go out without fixing the final status.
  if (!headerSent && (status != 0 || interim.empty())) co_return commit(false);
  submitInterim();
  if (!writable()) co_return base::Fail(closeErr.Empty() ? errStreamClosed() : closeErr);
  conn->wakeWriter();
  co_return base::Status{};
}

// ---- connection ----

// nghttp2 allocates a few blocks per stream (its stream, header and frame state): they go
// through the process's small-block cache like the rest of a request's memory.
void* h2Malloc(size_t n, void*) { return base::CachedMalloc(n); }
void h2Free(void* p, void*) { base::CachedFree(p); }
void* h2Calloc(size_t count, size_t size, void*) {
  size_t n;
  if (__builtin_mul_overflow(count, size, &n)) return nullptr;
  void* p = base::CachedMalloc(n);
  if (p != nullptr) std::memset(p, 0, n);
  return p;
}
void* h2Realloc(void* p, size_t n, void*) { return p == nullptr ? base::CachedMalloc(n) : std::realloc(p, n); }
nghttp2_mem kH2Mem{nullptr, h2Malloc, h2Free, h2Calloc, h2Realloc};

base::Status H2Conn::setup() {
  nghttp2_session_callbacks* cb;
  if (nghttp2_session_callbacks_new(&cb) != 0) return base::Fail(base::Error::New("http2: out of memory"));
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
  nghttp2_session_callbacks_set_on_invalid_header_callback(cb, onInvalidHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);

  nghttp2_option* opt;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cb);
    return base::Fail(base::Error::New("http2: out of memory"));
  }
  // Request-body windows are reopened only as handlers read (bounded buffering).
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_settings(opt, 32);
  nghttp2_option_set_max_continuations(opt, 8);
  nghttp2_option_set_stream_reset_rate_limit(opt, 1000, 33);
  nghttp2_option_set_max_outbound_ack(opt, 1000);
  nghttp2_option_set_no_closed_streams(opt, 1);
  // Response header blocks keep nghttp2's dynamic table: the fields that repeat (the date
  // within a second, content types, the gateway's own fields) go out as one index instead of
  // a Huffman-coded literal. The ids new in every response stay out of it (H2Headers), so
  // they do not push those entries out.
  int rv = nghttp2_session_server_new3(&sess_, cb, this, opt, &kH2Mem);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return base::Failf("http2: {}", nghttp2_strerror(rv));

  // The first entry goes out rewritten to opts_.h2MaxConcurrentStreams (see writer).
  const nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS,
       static_cast<uint32_t>(std::min<uint64_t>(opts_.h2MaxConcurrentStreams + kRefuseSlack, UINT32_MAX))},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, opts_.h2MaxReadFrameSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(opts_.maxHeaderBytes)},
  };
  rv = nghttp2_submit_settings(sess_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  if (rv == 0) rv = nghttp2_session_set_local_window_size(sess_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  if (rv != 0) return base::Failf("http2: {}", nghttp2_strerror(rv));
  return {};
}

int H2Conn::onBeginHeaders(nghttp2_session* sess, const nghttp2_frame* f, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  if (f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (c->streams_.size() >= c->opts_.h2MaxConcurrentStreams) {
      // Past the advertised limit: this stream alone is refused, and no handler ever
      // sees it (it gets no H2Stream, so its fields and DATA are dropped).
      nghttp2_submit_rst_stream(sess, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    auto st = std::make_shared<H2Stream>(c, f->hd.stream_id, c->ex_);
    st->req.Headers.MutableFields().reserve(12);
    nghttp2_session_set_stream_user_data(sess, f->hd.stream_id, st.get());
    c->streams_.emplace(f->hd.stream_id, std::move(st));
  } else if (auto* st = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(sess, f->hd.stream_id))) {
    st->trailersPart = true;
    st->headerBytes = 0;
  }
  return 0;
}

int H2Conn::onHeader(nghttp2_session* sess, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                     const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  auto* c = static_cast<H2Conn*>(ud);
  auto* st = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(sess, f->hd.stream_id));
  if (!st) return 0;
  // nghttp2 bounds neither the count nor the size of header fields: count them here as
  // SETTINGS_MAX_HEADER_LIST_SIZE defines the size (name + value + 32 per field).
  st->headerBytes += namelen + valuelen + 32;
  if (st->headerBytes > c->opts_.maxHeaderBytes) {
    if (st->trailersPart) {
      nghttp2_submit_rst_stream(sess, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_ENHANCE_YOUR_CALM);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (!st->headerTooLarge) {
      st->headerTooLarge = true;
      st->req.Headers.Clear();
    }
    return 0;
  }
  if (st->headerTooLarge) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (H2ConnectionSpecific(n, v)) {  // nghttp2 refuses these too; kept as a guard
    nghttp2_submit_rst_stream(sess, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_PROTOCOL_ERROR);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (st->trailersPart) {
    if (!n.empty() && n[0] != ':') st->req.Trailers.AddCanonical(base::CanonicalHeaderKey(n), std::string(v));
    return 0;
  }
  if (!n.empty() && n[0] == ':') {
    if (n == ":path" && v.find('#') != std::string_view::npos) {
      // A fragment is never part of a request target; forwarded, it would reach the
      // upstream in the path. (nghttp2 checks the rest of the form: "/..." or OPTIONS "*".)
      nghttp2_submit_rst_stream(sess, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_PROTOCOL_ERROR);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (n == ":method") st->method.assign(v);
    else if (n == ":path") st->path.assign(v);
    else if (n == ":scheme") st->scheme.assign(v);
    else if (n == ":authority") st->authority.assign(v);
    return 0;
  }
  if (n == "host") {
    st->host.assign(v);
    return 0;
  }
  if (n == "cookie") {
    // Cookies may arrive split into several fields: one field again, as HTTP/1.1 has it.
    for (auto& fld : st->req.Headers.MutableFields())
      if (fld.name == "Cookie") {
        fld.value.append("; ");
        fld.value.append(v);
        return 0;
      }
  }
  st->req.Headers.AddCanonical(base::CanonicalHeaderKey(n), std::string(v));
  return 0;
}

int H2Conn::onFrameRecv(nghttp2_session* sess, const nghttp2_frame* f, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  switch (f->hd.type) {
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
      auto* st = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(sess, f->hd.stream_id));
      if (!st) break;
      bool end = f->hd.flags & NGHTTP2_FLAG_END_STREAM;
      if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
        c->requestReady(*st, end);
      } else if (end) {
        st->inEOF = true;
        st->readWake.cancel();
      }
      break;
    }
    case NGHTTP2_PING:
      if (f->hd.flags & NGHTTP2_FLAG_ACK) c->pingOut_ = false;
      break;
    default: break;
  }
  return 0;
}

int H2Conn::onDataChunk(nghttp2_session* sess, uint8_t, int32_t id, const uint8_t* data, size_t len, void*) {
  auto* st = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(sess, id));
  if (!st) {
    nghttp2_session_consume(sess, id, len);
    return 0;
  }
  st->unconsumed += len;
  if (st->bodyClosed) {
    st->conn->consume(*st, len);
    return 0;
  }
  // At most the stream's window: the peer may not send more than we reopened.
  st->in.append(reinterpret_cast<const char*>(data), len);
  st->readWake.cancel();
  return 0;
}

int H2Conn::onStreamClose(nghttp2_session* sess, int32_t id, uint32_t code, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  std::shared_ptr<H2Stream> st = std::move(it->second);
  c->streams_.erase(it);
  nghttp2_session_set_stream_user_data(sess, id, nullptr);
  // What the handler had not read yet goes back to the connection window at once.
  if (st->unconsumed > 0) nghttp2_session_consume_connection(sess, st->unconsumed);
  st->unconsumed = 0;
  st->closed = true;
  if (code != NGHTTP2_NO_ERROR || !st->inEOF || st->pendingOutput()) {
    st->closeErr = code == NGHTTP2_NO_ERROR
                       ? errStreamClosed()
                       : base::Errorf("http2: stream reset by peer: {}", nghttp2_http2_strerror(code));
    if (!st->inEOF) {
      st->in.clear();
      st->inOff = 0;
    }
    // A reset stream's handler sees its context end.
    if (st->handlerRunning) st->ctx.Cancel();
  }
  st->readWake.cancel();
  st->writeWake.cancel();
  if (c->streams_.empty() && c->handlers_ == 0) {
    c->idleSince_ = Clock::now();
    c->kickTimer(c->idleSince_ + c->opts_.idleTimeout);
  }
  return 0;
}

void H2Conn::refuse(H2Stream& st, int status) {
  st.Close();
  st.status = status;
  st.finished = true;
  // An answer nghttp2 refuses to take would leave the client waiting: reset instead.
  if (!st.commit(true)) resetStream(st, NGHTTP2_INTERNAL_ERROR);
}

void H2Conn::requestReady(H2Stream& st, bool endStream) {
  if (endStream) st.inEOF = true;
  if (st.headerTooLarge) {
    refuse(st, 431);
    return;
  }
  if (handlers_ + ready_.size() >= opts_.h2MaxConcurrentStreams) {
    // Handlers of reset streams still running: do not start more than the stream limit.
    nghttp2_submit_rst_stream(sess_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  Request& r = st.req;
  r.Method = std::move(st.method);
  if (r.Method == "CONNECT") {
    r.Target = st.authority;
    r.RawPath.clear();
    r.Path.clear();
  } else {
    SplitTarget(r, st.path);
  }
  r.Host = st.authority.empty() ? std::move(st.host) : std::move(st.authority);
  r.Scheme = !st.scheme.empty() ? std::move(st.scheme) : (s_->TLS() ? "https" : "http");
  r.Proto = "HTTP/2.0";
  r.ProtoMajor = 2;
  r.ProtoMinor = 0;
  r.ContentLength = -1;
  if (auto cl = r.Headers.Get("Content-Length"); !cl.empty()) {
    // nghttp2 has checked the value and checks it against the DATA received.
    int64_t v = 0;
    for (char ch : cl) v = v * 10 + (ch - '0');
    r.ContentLength = v;
  } else if (endStream) {
    r.ContentLength = 0;
  }
  r.BodyStream = &st;
  r.RemoteAddr = s_->RemoteAddr();
  r.RemoteIP = s_->RemoteIP();
  r.TLS = s_->TLS();
  r.Ctx = &st.ctx;
  // Whole-request time-outs of the server (the handler may move them) apply per stream.
  auto now = Clock::now();
  if (opts_.readTimeout.count() > 0) st.readDeadline = now + opts_.readTimeout;
  if (opts_.writeTimeout.count() > 0) {
    st.writeDeadline = now + opts_.writeTimeout;
    kickTimer(*st.writeDeadline);
  }
  ready_.push_back(streams_.at(st.id));
  if (srv_.CloseConnections()) goAway();
}

void H2Conn::goAway() {
  if (closed_ || goingAway_) return;
  goingAway_ = true;
  nghttp2_submit_goaway(sess_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(sess_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  wakeWriter();
}

void H2Conn::teardown(const base::Error& why) {
  if (closed_) return;
  closed_ = true;
  for (auto& [id, st] : streams_) {
    st->closed = true;
    if (st->closeErr.Empty()) st->closeErr = why;
    st->ctx.Cancel();
    st->readWake.cancel();
    st->writeWake.cancel();
  }
  s_->Close();
  writeWake_.cancel();
  tick_.cancel();
  done_.cancel();
}

asio::awaitable<void> H2Conn::handle(std::shared_ptr<H2Conn> /*keeps the connection*/, std::shared_ptr<H2Stream> st) {
  st->handlerRunning = true;
  std::string failure;
  bool aborted = false;
  try {
    co_await srv_.GetHandler().ServeHTTP(*st, st->req);
  } catch (const base::Error& e) {
    aborted = true;
    failure = e.Message();
  } catch (const std::exception& e) {
    aborted = true;
    failure = e.what();
  } catch (...) {
    aborted = true;
    failure = "unknown exception";
  }
  st->handlerRunning = false;
  if (aborted || st->aborted) {
    // Only this stream is cut: the connection's other requests go on.
    if (!failure.empty()) logError("http2: panic serving " + s_->RemoteAddr(), base::Error::New(failure));
    resetStream(*st, NGHTTP2_INTERNAL_ERROR);
  } else if (!st->closed && !closed_) {
    st->finished = true;
    if (!st->headerSent) {
      if (!st->commit(true)) resetStream(*st, NGHTTP2_INTERNAL_ERROR);  // as in refuse()
    } else {
      st->submitInterim();
      if (st->deferred) {
        st->deferred = false;
        nghttp2_session_resume_data(sess_, st->id);
      }
      wakeWriter();
    }
  }
  st->Close();
  st->ctx.Cancel();
  if (st->connClose || srv_.CloseConnections()) goAway();
  handlers_--;
  if (handlers_ == 0) {
    done_.cancel();
    if (streams_.empty()) {
      idleSince_ = Clock::now();
      kickTimer(idleSince_ + opts_.idleTimeout);
    }
  }
}

asio::awaitable<void> H2Conn::writer(std::shared_ptr<H2Conn> /*keeps the connection*/) {
  std::string batch;
  while (!closed_) {
    batch.clear();
    while (batch.size() < kWriteBatch) {
      const uint8_t* d = nullptr;
      ssize_t n = nghttp2_session_mem_send(sess_, &d);
      if (n < 0) {
        logError("http2: sending", base::Errorf("{}", nghttp2_strerror(static_cast<int>(n))));
        teardown(errConnLost());
        co_return;
      }
      if (n == 0) break;
      // The bytes are valid only until the next call: copy them now.
      batch.append(reinterpret_cast<const char*>(d), static_cast<size_t>(n));
    }
    if (!settingsSent_ && !batch.empty()) {
      // The server's SETTINGS come first: the peer is told the real stream limit.
      settingsSent_ = true;
      if (!H2RewriteSetting(batch, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opts_.h2MaxConcurrentStreams))
        logError("http2: sending", base::Error::New("first frame is not the SETTINGS submitted"));
    }
    if (!batch.empty()) {
      writing_ = true;
      writeStart_ = Clock::now();
      kickTimer(writeStart_ + opts_.h2WriteStallTimeout);
      std::string_view bufs[1] = {batch};
      auto r = co_await s_->Write(std::span<const std::string_view>(bufs));
      writing_ = false;
      if (!r) {
        teardown(r.error());
        co_return;
      }
      continue;
    }
    if (closed_) break;
    if (sessionDone() || readerDone_) {
      // Under the stall watch too: a peer that reads nothing cannot hold the close.
      writing_ = true;
      writeStart_ = Clock::now();
      kickTimer(writeStart_ + opts_.h2WriteStallTimeout);
      co_await s_->CloseWrite();
      writing_ = false;
      teardown(errConnLost());
      co_return;
    }
    if (batch.capacity() > 16384) std::string().swap(batch);
    writeWake_.expires_at(Clock::time_point::max());
    co_await writeWake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> H2Conn::timer(std::shared_ptr<H2Conn> /*keeps the connection*/) {
  while (!closed_) {
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    if (opts_.h2PingAfter.count() > 0) {
      if (pingOut_) {
        if (now >= pingSentAt_ + opts_.h2PingTimeout) {
          logError("http2: no ping answer, closing", ErrTimeout());
          teardown(ErrTimeout());
          break;
        }
        next = std::min(next, pingSentAt_ + opts_.h2PingTimeout);
      } else if (now >= lastRead_ + opts_.h2PingAfter) {
        nghttp2_submit_ping(sess_, NGHTTP2_FLAG_NONE, nullptr);
        pingOut_ = true;
        pingSentAt_ = now;
        wakeWriter();
        next = std::min(next, now + opts_.h2PingTimeout);
      } else {
        next = std::min(next, lastRead_ + opts_.h2PingAfter);
      }
    }
    if (writing_ && opts_.h2WriteStallTimeout.count() > 0) {
      if (now >= writeStart_ + opts_.h2WriteStallTimeout) {
        logError("http2: write stalled, closing", ErrTimeout());
        teardown(ErrTimeout());
        break;
      }
      next = std::min(next, writeStart_ + opts_.h2WriteStallTimeout);
    }
    if (streams_.empty() && handlers_ == 0 && !goingAway_ && opts_.idleTimeout.count() > 0) {
      if (now >= idleSince_ + opts_.idleTimeout) goAway();
      else next = std::min(next, idleSince_ + opts_.idleTimeout);
    }
    // A stream whose response is not out by its write deadline is reset (its handler's
    // context ends); the buffered bytes go with it.
    std::vector<H2Stream*> late;
    for (auto& [id, st] : streams_) {
      if (!st->writeDeadline || !st->pendingOutput()) continue;
      if (now >= *st->writeDeadline)  // NOLINT(bugprone-unchecked-optional-access): checked above
        late.push_back(st.get());
      else next = std::min(next, *st->writeDeadline);  // NOLINT(bugprone-unchecked-optional-access): checked above
    }
    for (auto* st : late) resetStream(*st, NGHTTP2_CANCEL);
    tickAt_ = next;
    tick_.expires_at(next);
    co_await tick_.async_wait(asio::as_tuple(asio::use_awaitable));
    tickAt_ = Clock::time_point::max();
  }
}

asio::awaitable<void> H2Conn::run(std::string preread) {
  if (!srv_.Track(this)) {
    s_->Close();
    co_return;
  }
  if (auto r = setup(); !r) {
    logError("http2: session", r.error());
    s_->Close();
    srv_.Untrack(this);
    co_return;
  }
  auto self = shared_from_this();
  asio::co_spawn(ex_, writer(self), asio::detached);
  asio::co_spawn(ex_, timer(self), asio::detached);
  // Not zeroed: an idle connection keeps only the pages its reads touched.
  size_t cap = kReadSmall;
  auto buf = std::make_unique_for_overwrite<char[]>(cap);
  std::string_view pending = preread;
  while (!closed_) {
    std::string_view got;
    if (!pending.empty()) {
      got = pending;
      pending = {};
    } else {
      auto r = co_await s_->ReadSome(std::span<char>(buf.get(), cap));
      if (!r || closed_) {
        teardown(r ? errConnLost() : r.error());
        break;
      }
      got = std::string_view(buf.get(), *r);
    }
    lastRead_ = Clock::now();
    // Frames on streams the client closed itself: nghttp2 sees only what comes before a
    // connection error, and the stream errors are answered once it is through.
    size_t cut = closedWatch_.Scan(got, closedResets_);
    if (cut != std::string_view::npos) got = got.substr(0, cut);
    ssize_t rv = nghttp2_session_mem_recv(sess_, reinterpret_cast<const uint8_t*>(got.data()), got.size());
    for (int32_t id : closedResets_) nghttp2_submit_rst_stream(sess_, NGHTTP2_FLAG_NONE, id, NGHTTP2_STREAM_CLOSED);
    closedResets_.clear();
    // Handlers start only now: nghttp2 is not re-entered from inside its callbacks.
    starting_.swap(ready_);  // both keep their capacity
    for (auto& st : starting_) {
      if (st->closed || closed_) continue;
      handlers_++;
      asio::co_spawn(ex_, handle(self, std::move(st)), asio::detached);
    }
    starting_.clear();
    if (rv < 0) {
      // Without this no GOAWAY would go out before the close.
      nghttp2_session_terminate_session(sess_,
                                        rv == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
      logError("http2: closing connection from " + s_->RemoteAddr(),
               base::Errorf("{}", nghttp2_strerror(static_cast<int>(rv))));
      break;
    }
    if (cut != std::string_view::npos) {
      nghttp2_session_terminate_session(sess_, NGHTTP2_STREAM_CLOSED);
      logError("http2: closing connection from " + s_->RemoteAddr(),
               base::Error::New("DATA or HEADERS on a stream the client ended"));
      break;
    }
    wakeWriter();
    if (!nghttp2_session_want_read(sess_)) break;
    if (got.size() == cap && cap < kReadLarge && got.data() == buf.get()) {
      cap = kReadLarge;
      buf = std::make_unique_for_overwrite<char[]>(cap);
    }
  }
  readerDone_ = true;
  if (!closed_) {
    // Let the writer send what is queued (GOAWAY included), bounded in time.
    wakeWriter();
    auto until = Clock::now() + kFlushOnClose;
    while (!closed_ && Clock::now() < until) {
      done_.expires_at(until);
      co_await done_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    teardown(errConnLost());
  }
  // Every handler has seen its context end; the connection is over once they return.
  while (handlers_ > 0) {
    done_.expires_at(Clock::time_point::max());
    co_await done_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  srv_.Untrack(this);
}

}  // namespace

asio::awaitable<void> ServeH2(Server& srv, std::unique_ptr<Stream> s, std::string preread) {
  auto c = std::make_shared<H2Conn>(srv, std::move(s));
  co_await c->run(std::move(preread));
}

}  // namespace vorn::http
