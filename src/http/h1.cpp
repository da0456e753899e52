// HTTP/1.1 server connections.
//
// One coroutine per connection reads a request head, runs the handler, completes the
// response and goes on with the next request; pipelined requests are parsed only after the
// previous response is complete, so answers keep their order. Everything runs on the
// stream's executor. The read buffer starts at 4 KiB and grows up to the largest header
// block; bodies stream through it (or straight into the reader's buffer).
//
// Deadlines work like socket deadlines: one timer per connection, armed for the earliest
// deadline of an operation in progress; when it fires it cancels the stream and the
// operation reports "i/o timeout". While the handler runs with the body fully read, one
// background read watches for the client going away (EOF or reset cancels the request's
// context); bytes it reads belong to the next request and stay buffered.

#include "http/h1.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "http/h1_parser.h"
#include "http/read_buffer.h"

namespace vorn::http {

namespace {

constexpr size_t kInitialBuf = 4096;
constexpr size_t kBufMargin = 4096;         // room beyond the largest head for pipelined bytes
constexpr size_t kBodyBeforeCommit = 8192;  // body bytes held back to compute Content-Length
constexpr size_t kOutBuffer = 16384;        // small writes are gathered up to this size
constexpr size_t kDirectRead = 4096;        // body reads at least this large skip our buffer
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 256 << 10;

constexpr Clock::time_point kNone{};

const base::Error& errBodyNotAllowed() {
  static const base::Error e =
      base::Error::Sentinel("http: request method or response status code does not allow body");
  return e;
}
const base::Error& errContentLength() {
  static const base::Error e = base::Error::Sentinel("http: wrote more than the declared Content-Length");
  return e;
}

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

int64_t parseLength(std::string_view v) {
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

void appendHex(std::string& out, size_t n) {
  char buf[20];
  char* e = buf + sizeof buf;
  char* p = e;
  do {
    *--p = "0123456789abcdef"[n & 15];
    n >>= 4;
  } while (n);
  out.append(p, static_cast<size_t>(e - p));
}

class conn;

// The request body of the current request.
class h1Body final : public Body {
 public:
  explicit h1Body(conn& c) : c_(c) {}
  asio::awaitable<base::Result<size_t>> Read(std::span<char> buf) override;
  void Close() override { closed_ = true; }
  int64_t Length() const override { return length_; }

  void Reset(int64_t length, bool chunked) {
    length_ = chunked ? -1 : length;
    remaining_ = chunked ? 0 : length;
    chunked_ = chunked;
    dec_ = h1::ChunkedDecoder{};
    closed_ = false;
    done_ = !chunked && length == 0;
    err_ = base::Error();
  }
  bool Done() const { return done_; }
  // Consumes the rest of the body from buffered bytes only; true when it ended.
  bool ConsumeBuffered();
  // True when the rest of the body is buffered (nothing is consumed).
  bool RestBuffered() const;

 private:
  friend class conn;
  asio::awaitable<base::Status> sendContinue();
  // Applies a decoder step to `n` buffered bytes; returns data copied into buf.
  conn& c_;
  int64_t length_ = 0;
  int64_t remaining_ = 0;
  bool chunked_ = false;
  bool closed_ = false;
  bool done_ = true;
  base::Error err_;  // a framing or read error: sticky
  h1::ChunkedDecoder dec_;
};

class h1Writer final : public ResponseWriter, public ResponseController {
 public:
  explicit h1Writer(conn& c) : c_(c) {}
  Header& Headers() override { return hdr_; }
  Header& Trailers() override { return trailers_; }
  void WriteHeader(int status) override;
  asio::awaitable<base::Status> Write(std::string_view data) override;
  asio::awaitable<base::Status> Flush() override;
  ResponseController& Controller() override { return *this; }
  asio::awaitable<base::Result<Hijacked>> Hijack() override;
  bool HeaderWritten() const override { return headerSent_; }
  int Status() const override { return status_; }
  int64_t BytesWritten() const override { return written_; }
  void Abort() override { aborted_ = true; }
  bool Aborted() const override { return aborted_; }

  void SetReadDeadline(Clock::time_point at) override;
  void SetWriteDeadline(Clock::time_point at) override;

  void Reset() {
    hdr_.Clear();
    trailers_.Clear();
    status_ = 0;
    headerSent_ = false;
    written_ = 0;
    declared_ = -1;
    chunked_ = false;
    headOnly_ = false;
    allowBody_ = true;
    aborted_ = false;
  }

 private:
  friend class conn;
  void commit(bool final);
  void appendTrailers();
  asio::awaitable<base::Status> emit(std::string_view data);

  conn& c_;
  Header hdr_;
  Header trailers_;
  int status_ = 0;
  bool headerSent_ = false;
  int64_t written_ = 0;
  int64_t declared_ = -1;  // Content-Length the head announced
  bool chunked_ = false;
  bool headOnly_ = false;  // HEAD: the head says what GET would, no body bytes follow
  bool allowBody_ = true;
  bool aborted_ = false;  // Abort(): the connection closes without ending the response
};

class conn final : public TrackedConn, public Stream::ReadCallback, public std::enable_shared_from_this<conn> {
 public:
  conn(Server& srv, std::unique_ptr<Stream> s, std::string_view preread)
      : srv_(srv), opts_(srv.Options()), stream_(std::move(s)), ex_(stream_->Executor()), timer_(ex_), bgWait_(ex_),
        writeWait_(ex_), body_(*this), w_(*this) {
    in_.Reset(std::max(kInitialBuf, preread.size()));
    in_.Append(preread);
    req_.RemoteAddr = stream_->RemoteAddr();
    req_.RemoteIP = stream_->RemoteIP();
    req_.TLS = stream_->TLS();
    req_.Scheme = req_.TLS ? "https" : "http";
  }

  asio::awaitable<void> Run();

  void BeginShutdown() override {
    asio::post(ex_, [w = weak_from_this()] {
      if (auto c = w.lock()) {
        c->shutdown_ = true;
        // Idle: no request under way and nothing buffered; the pending read ends now.
        if (c->idle_ && c->in_.Empty() && c->stream_) c->stream_->Cancel();
        // A taken-over connection (a tunnel) ends now: the drain is over.
        if (c->tunnelStop_) c->tunnelStop_->Cancel();
      }
    });
  }
  void ForceClose() override {
    asio::post(ex_, [w = weak_from_this()] {
      if (auto c = w.lock()) {
        c->forceClosed_ = true;
        if (c->stream_) c->stream_->Close();
        if (c->ctx_) c->ctx_->Cancel();
        if (c->tunnelStop_) c->tunnelStop_->Cancel();
      }
    });
  }

 private:
  friend class h1Body;
  friend class h1Writer;

  bool closing() const {
    return closeAfter_ || shutdown_ || forceClosed_ || srv_.ShuttingDown() || srv_.CloseConnections();
  }
  size_t buffered() const { return in_.Size(); }

  // ---- deadlines ----
  void armTimer() {
    Clock::time_point next = Clock::time_point::max();
    if (readPending_ && readDeadline_ != kNone) next = std::min(next, readDeadline_);
    if (writePending_ && writeDeadline_ != kNone) next = std::min(next, writeDeadline_);
    if (next == Clock::time_point::max()) return;
    if (timerArmed_ && armedAt_ <= next) return;  // fires earlier and re-checks
    timerArmed_ = true;
    armedAt_ = next;
    timer_.expires_at(next);
    timer_.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto c = w.lock()) c->onTimer();
    });
  }
  void onTimer() {
    timerArmed_ = false;
    auto now = Clock::now();
    bool cut = false;
    if (readPending_ && readDeadline_ != kNone && readDeadline_ <= now) readExpired_ = cut = true;
    if (writePending_ && writeDeadline_ != kNone && writeDeadline_ <= now) writeExpired_ = cut = true;
    if (cut && stream_) stream_->Cancel();
    if (!cut) armTimer();
  }

  // When a head must be complete: the read-header time-out, else the whole-request read
  // time-out, else never.
  Clock::time_point headerDeadline(Clock::time_point from) const {
    auto t = opts_.readHeaderTimeout.count() > 0 ? opts_.readHeaderTimeout : opts_.readTimeout;
    return t.count() > 0 ? from + t : kNone;
  }

  // ---- reading ----

  // One read into `dst` under the read deadline.
  // Reads and writes go straight to the stream from the coroutine that needs them (every
  // nested coroutine costs a frame); these two pairs do the deadline bookkeeping around.
  base::Error beginRead() {
    if (!stream_) return ErrHijacked();
    if (readDeadline_ != kNone && readDeadline_ <= Clock::now()) return ErrTimeout();
    readPending_ = true;
    readExpired_ = false;
    armTimer();
    return {};
  }
  base::Result<size_t> endRead(base::Result<size_t> n) {
    readPending_ = false;
    if (!n && readExpired_) return base::Fail(ErrTimeout());
    return n;
  }
  // One read into `dst` under the read deadline.
  asio::awaitable<base::Result<size_t>> readSome(std::span<char> dst) {
    if (auto e = beginRead(); !e.Empty()) co_return base::Fail(std::move(e));
    co_return endRead(co_await stream_->ReadSome(dst));
  }
  // Reads more bytes into the buffer.
  asio::awaitable<base::Status> fill(size_t limit) {
    if (!in_.MakeRoom(limit)) co_return base::Fail(base::Error::New("buffer full"));
    if (auto e = beginRead(); !e.Empty()) co_return base::Fail(std::move(e));
    auto n = endRead(co_await stream_->ReadSome(in_.Room()));
    if (!n) co_return base::Fail(n.error());
    in_.Commit(*n);
    co_return base::Status{};
  }

  // ---- writing ----
  base::Error beginWrite() {
    if (!writeErr_.Empty()) return writeErr_;
    if (!stream_) return ErrHijacked();
    if (writeDeadline_ != kNone && writeDeadline_ <= Clock::now()) {
      writeFailed(ErrTimeout());
      return writeErr_;
    }
    writePending_ = true;
    writeExpired_ = false;
    armTimer();
    return {};
  }
  base::Status endWrite(base::Status st) {
    writePending_ = false;
    if (!st) {
      writeFailed(writeExpired_ ? ErrTimeout() : st.error());
      return base::Fail(writeErr_);
    }
    return st;
  }
  // One write at a time on the connection: the handler's answer and the "100 Continue" that
  // a body read sends may want the stream at the same moment. `out_` changes only from the
  // handler's side, so whatever a waiting write gathered from it stays valid.
  asio::awaitable<void> lockWrite() {
    while (writing_) {
      boost::system::error_code ec;
      writeWait_.expires_at(Clock::time_point::max());
      co_await writeWait_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    writing_ = true;
  }
  void unlockWrite() {
    writing_ = false;
    writeWait_.cancel();
  }
  asio::awaitable<base::Status> writeAll(std::span<const std::string_view> parts) {
    if (writing_) co_await lockWrite();
    else writing_ = true;
    base::Status st;
    if (auto e = beginWrite(); !e.Empty()) st = base::Fail(std::move(e));
    else st = endWrite(co_await stream_->Write(parts));
    unlockWrite();
    co_return st;
  }
  void writeFailed(base::Error e) {
    writeErr_ = std::move(e);
    closeAfter_ = true;
    if (ctx_) ctx_->Cancel();  // the client is gone or stuck: the handler can stop
  }
  asio::awaitable<base::Status> flushOut() {
    if (out_.empty()) co_return base::Status{};
    std::string_view one[1] = {out_};
    auto st = co_await writeAll(std::span<const std::string_view>(one));
    out_.clear();
    co_return st;
  }

  // ---- the background read while the handler runs ----
  void scheduleBackgroundRead() {
    // Started from the event loop: a handler that answers without suspending never needs it.
    asio::post(ex_, [w = weak_from_this(), gen = reqGen_] {
      auto c = w.lock();
      if (!c || c->reqGen_ != gen || !c->handlerRunning_ || c->bgRunning_ || !c->body_.Done() || !c->stream_ ||
          c->peerGone_ || c->hijacking_)
        return;
      if (c->in_.Size() == c->in_.Capacity()) return;  // full of pipelined bytes already
      c->bgRunning_ = true;
      c->in_.MakeRoom(c->in_.Capacity());
      // A read straight on the socket with a callback: no coroutine to start per request.
      conn* self = c.get();
      self->stream_->StartRead(self->in_.Room(), self, std::move(c));
    });
  }
  // The background read's end.
  void OnRead(base::Result<size_t> n) override {
    if (n) {
      in_.Commit(*n);  // the next request's bytes
    } else if (!bgStopping_) {
      peerGone_ = true;
      closeAfter_ = true;
      if (ctx_) ctx_->Cancel();
    }
    bgRunning_ = false;
    bgWait_.cancel();
  }
  asio::awaitable<void> stopBackgroundRead() {
    if (!bgRunning_) co_return;
    bgStopping_ = true;
    if (stream_) stream_->Cancel();
    co_await awaitBackgroundRead();
    bgStopping_ = false;
  }
  asio::awaitable<void> awaitBackgroundRead() {
    while (bgRunning_) {
      boost::system::error_code ec;
      bgWait_.expires_at(Clock::time_point::max());
      co_await bgWait_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  // A client that asked to close, has nothing more buffered or in flight and reads over
  // plain TCP gets a plain close: no half-close and draining, which would cost a shutdown,
  // two reads and a timer per connection. Otherwise lingerClose protects the answer.
  bool closeQuietly() {
    if (!stream_ || stream_->TLS() != nullptr || !writeErr_.Empty()) return false;
    bool asked = head_.connClose || (head_.minor == 0 && !head_.connKeepAlive);
    if (!asked || !body_.Done() || buffered() > 0 || bgRunning_) return false;
    // Nothing pending, or only the client's own end of stream: closing sends no reset.
    char b;
    ssize_t n = ::recv(stream_->Socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n != 0 && !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return false;
    stream_->Close();
    return true;
  }

  // ---- the request cycle ----
  enum class headResult { ok, closed, refused };
  asio::awaitable<headResult> readHead(size_t& headLen);
  asio::awaitable<void> refuse(int status, std::string_view reason);
  asio::awaitable<void> lingerClose();
  asio::awaitable<bool> serveOne(size_t headLen);
  enum class probe { ok, refused, closed };
  asio::awaitable<probe> probeChunked();
  void finishResponse();  // completes the response in out_; flushOut sends it
  void logError(std::string_view msg, const base::Error& e) {
    if (opts_.errorLog) opts_.errorLog(msg, e);
  }

  Server& srv_;
  const ServerOptions& opts_;
  std::unique_ptr<Stream> stream_;
  asio::any_io_executor ex_;

  ReadBuffer in_;
  std::string out_;   // response bytes not yet written
  std::string hold_;  // body bytes held back before the head is committed

  asio::steady_timer timer_;
  bool timerArmed_ = false;
  Clock::time_point armedAt_{};
  Clock::time_point readDeadline_{}, writeDeadline_{};
  bool readPending_ = false, writePending_ = false, readExpired_ = false, writeExpired_ = false;

  asio::steady_timer bgWait_;
  bool bgRunning_ = false, bgStopping_ = false;
  asio::steady_timer writeWait_;  // wakes a write waiting for the one in flight
  bool writing_ = false;
  uint64_t reqGen_ = 0;

  h1::HeadScan scan_;
  h1::RequestHead head_;
  Request req_;
  std::optional<Context> ctx_;
  h1Body body_;
  h1Writer w_;
  bool firstRequest_ = true;
  bool idle_ = false;
  bool handlerRunning_ = false;
  bool expectContinue_ = false, continueSent_ = false;
  bool keepAliveAsked_ = false;  // HTTP/1.0 "Connection: keep-alive"
  bool closeAfter_ = false;
  bool shutdown_ = false, forceClosed_ = false, peerGone_ = false;
  bool hijacking_ = false, hijacked_ = false;
  // Ended by shutdown while the connection is taken over (the tunnel then closes).
  std::optional<Context> tunnelStop_;
  base::Error writeErr_;
};

// ---- conn ----

asio::awaitable<conn::headResult> conn::readHead(size_t& headLen) {
  // The background read of the last request may still wait: with nothing buffered it is the
  // read for this head (no new read, no extra system call); with pipelined bytes at hand it
  // stops, as the buffer must not move under it.
  if (bgRunning_ && buffered() > 0) co_await stopBackgroundRead();
  scan_ = h1::HeadScan{};
  const size_t limit = opts_.maxHeaderBytes;
  auto now = Clock::now();
  bool started = buffered() > 0;
  if (firstRequest_ || started) {
    // From the accept (or the bytes at hand) on, the whole head must arrive in time.
    readDeadline_ = headerDeadline(now);
  } else {
    auto idle = opts_.idleTimeout.count() > 0 ? opts_.idleTimeout : opts_.readTimeout;
    readDeadline_ = idle.count() > 0 ? now + idle : kNone;
  }
  for (;;) {
    if (buffered() > 0) {
      auto n = h1::FindHeadEnd(in_.Data(), scan_);
      if (!n) {
        co_await refuse(400, "bare LF in request head");
        co_return headResult::refused;
      }
      if (*n > 0) {
        if (*n > limit) break;
        headLen = *n;
        co_return headResult::ok;
      }
      if (buffered() >= limit) break;
      if (!started) {
        started = true;
        idle_ = false;
        if (!firstRequest_) readDeadline_ = headerDeadline(Clock::now());
      }
    }
    if (shutdown_ && buffered() == 0) co_return headResult::closed;
    idle_ = buffered() == 0;
    if (bgRunning_) {
      // Under the same deadline as a read of our own: the timer cancels the stream, which
      // ends the background read as a failure.
      if (auto e = beginRead(); !e.Empty()) co_return headResult::closed;
      co_await awaitBackgroundRead();
      readPending_ = false;
      idle_ = false;
      if (peerGone_) co_return headResult::closed;
      continue;
    }
    // fill(), inline: one coroutine frame less on every request.
    if (!in_.MakeRoom(limit + kBufMargin)) break;
    if (auto e = beginRead(); !e.Empty()) co_return headResult::closed;
    auto n = endRead(co_await stream_->ReadSome(in_.Room()));
    idle_ = false;
    // Time-outs, resets and EOF end the connection without an answer.
    if (!n) co_return headResult::closed;
    in_.Commit(*n);
  }
  co_await refuse(431, "");
  co_return headResult::refused;
}

asio::awaitable<void> conn::refuse(int status, std::string_view reason) {
  std::string text = fmt::format("{} {}", status, h1::StatusText(status));
  if (!reason.empty()) text += fmt::format(": {}", reason);
  out_ = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, h1::StatusText(status), text.size(), text);
  logError("http: refused request", base::Errorf("{} from {}", text, req_.RemoteAddr));
  writeDeadline_ = Clock::now() + std::chrono::seconds(5);
  (void)co_await flushOut();  // a failed write is recorded on the connection; lingerClose copes
  co_await lingerClose();
}

// Closes after an answer without resetting the connection: unread request bytes would make
// the kernel send a reset that can destroy the answer before the client reads it.
asio::awaitable<void> conn::lingerClose() {
  if (!stream_) co_return;
  if (!forceClosed_ && writeErr_.Empty()) {
    co_await stream_->CloseWrite();
    readDeadline_ = Clock::now() + kLingerTime;
    size_t drained = 0;
    char sink[4096];
    while (drained < kLingerBytes && !forceClosed_) {
      auto n = co_await readSome(std::span<char>(sink, sizeof sink));
      if (!n) break;
      drained += *n;
    }
  }
  stream_->Close();
}

asio::awaitable<void> conn::Run() {
  auto self = shared_from_this();
  if (!srv_.Track(this)) {
    stream_->Close();
    co_return;
  }
  for (;;) {
    size_t headLen = 0;
    headResult hr = co_await readHead(headLen);
    if (hr != headResult::ok) break;
    if (!co_await serveOne(headLen)) break;
    if (hijacked_) break;  // the tunnel is over: the handler returned
    firstRequest_ = false;
    if (bgRunning_ && in_.Capacity() > kInitialBuf) co_await stopBackgroundRead();  // rare: let the buffer shrink
    if (!bgRunning_) in_.Shrink(kInitialBuf);
    if (out_.capacity() > 4 * kOutBuffer) std::string().swap(out_);
    if (hold_.capacity() > 4 * kBodyBeforeCommit) std::string().swap(hold_);
  }
  if (stream_) {
    co_await stopBackgroundRead();
    stream_->Close();
  }
  timer_.cancel();
  srv_.Untrack(this);
}

// Serves the request whose head is buffered; false ends the connection.
asio::awaitable<bool> conn::serveOne(size_t headLen) {
  std::string_view head = in_.Data().substr(0, headLen);
  h1::HeadError herr;
  if (!h1::ParseRequestHead(head, head_, herr) || !h1::BuildRequest(head_, req_, herr)) {
    co_await refuse(herr.status, herr.reason);
    co_return false;
  }
  in_.Consume(headLen);
  reqGen_++;

  // Per-request state.
  auto start = Clock::now();
  readDeadline_ = opts_.readTimeout.count() > 0 ? start + opts_.readTimeout : kNone;
  writeDeadline_ = opts_.writeTimeout.count() > 0 ? start + opts_.writeTimeout : kNone;
  body_.Reset(head_.contentLength < 0 ? 0 : head_.contentLength, head_.chunked);
  w_.Reset();
  out_.clear();
  hold_.clear();
  expectContinue_ = head_.expectContinue;
  continueSent_ = false;
  keepAliveAsked_ = head_.minor == 0 && head_.connKeepAlive;
  closeAfter_ = head_.connClose || (head_.minor == 0 && !head_.connKeepAlive);
  ctx_.reset();
  ctx_.emplace(ex_);
  req_.BodyStream = &body_;
  req_.Ctx = &*ctx_;

  // A chunked body is checked before the handler runs: its first chunk-size line must
  // arrive (unless the client waits for 100 Continue), and framing already broken in the
  // bytes at hand is refused without the handler seeing anything.
  if (head_.chunked) {
    auto pre = co_await probeChunked();
    if (pre == probe::refused) co_return false;
    if (pre == probe::closed) {
      stream_->Close();
      co_return false;
    }
  }

  handlerRunning_ = true;
  if (body_.Done()) scheduleBackgroundRead();
  std::exception_ptr failure;
  try {
    co_await srv_.GetHandler().ServeHTTP(w_, req_);
  } catch (...) {
    failure = std::current_exception();
  }
  handlerRunning_ = false;
  if (hijacked_) co_return true;
  // A background read still waiting goes on while the answer is written: on a connection
  // that stays open it is the read for the next request.

  if (failure || w_.aborted_) {
    co_await stopBackgroundRead();
    // Whatever was written stays cut off: the client must not take it as complete.
    if (!failure) co_return false;  // aborted on purpose
    try {
      std::rethrow_exception(failure);
    } catch (const base::Error& e) {
      logError("http: panic serving " + req_.RemoteAddr, e);
    } catch (const std::exception& e) {
      logError("http: panic serving " + req_.RemoteAddr, base::Error::New(e.what()));
    } catch (...) {
      logError("http: panic serving " + req_.RemoteAddr, base::Error::New("unknown exception"));
    }
    co_return false;
  }

  // The handler is done with the body: what it left unread is skipped if it is at hand,
  // otherwise the connection cannot carry another request.
  if (!body_.Done() && !body_.ConsumeBuffered()) closeAfter_ = true;
  finishResponse();
  (void)co_await flushOut();  // a failure lands in writeErr_, checked below
  ctx_->Cancel();             // the request is over
  if (!writeErr_.Empty() || forceClosed_ || !stream_) {
    co_await stopBackgroundRead();
    co_return false;
  }
  if (closing() || peerGone_) {
    co_await stopBackgroundRead();
    if (!peerGone_ && closeQuietly()) co_return false;
    co_await lingerClose();
    co_return false;
  }
  co_return true;
}

asio::awaitable<conn::probe> conn::probeChunked() {
  auto saved = readDeadline_;
  if (auto d = headerDeadline(Clock::now()); d != kNone) readDeadline_ = d;
  probe result = probe::ok;
  for (;;) {
    h1::ChunkedDecoder dec;
    std::string_view rest = in_.Data();
    bool sawSize = false, needMore = false;
    for (;;) {
      auto step = dec.Next(rest, rest.size(), opts_.maxHeaderBytes);
      if (!step) {
        co_await refuse(400, step.error().Message());
        co_return probe::refused;
      }
      if (step->needMore || dec.Done() || (step->consumed == 0 && step->data.empty())) {
        needMore = step->needMore;
        break;
      }
      sawSize = true;
      rest.remove_prefix(step->consumed);
    }
    if (sawSize || !needMore || expectContinue_) break;
    if (!co_await fill(h1::ChunkedDecoder::kMaxLine + kBufMargin)) {
      result = probe::closed;
      break;
    }
  }
  readDeadline_ = saved;
  co_return result;
}

void conn::finishResponse() {
  h1Writer& w = w_;
  if (!w.headerSent_) {
    w.commit(true);
    if (!w.headOnly_ && w.allowBody_) {
      if (w.chunked_) {
        if (!hold_.empty()) {
          appendHex(out_, hold_.size());
          out_ += "\r\n";
          out_ += hold_;
          out_ += "\r\n";
        }
      } else {
        out_ += hold_;
      }
    }
    hold_.clear();
  }
  if (w.chunked_ && !w.headOnly_) w.appendTrailers();
  if (w.declared_ >= 0 && w.allowBody_ && !w.headOnly_ && w.written_ < w.declared_) closeAfter_ = true;  // short body
  if (w.status_ == 101) closeAfter_ = true;  // switched protocols without taking the connection over
}

// ---- body ----

asio::awaitable<base::Status> h1Body::sendContinue() {
  c_.continueSent_ = true;
  co_await c_.lockWrite();
  // The final head may have been committed while this waited: then it is too late.
  base::Status st;
  if (!c_.w_.HeaderWritten()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (auto e = c_.beginWrite(); !e.Empty()) st = base::Fail(std::move(e));
    else st = c_.endWrite(co_await c_.stream_->Write(std::span<const std::string_view>(&kContinue, 1)));
  }
  c_.unlockWrite();
  co_return st;
}

bool h1Body::RestBuffered() const {
  if (done_) return true;
  if (!err_.Empty()) return false;
  if (!chunked_) return static_cast<int64_t>(c_.buffered()) >= remaining_;
  h1::ChunkedDecoder dec = dec_;
  std::string_view rest = c_.in_.Data();
  for (;;) {
    auto step = dec.Next(rest, SIZE_MAX, c_.opts_.maxHeaderBytes);
    if (!step || step->needMore) return false;
    rest.remove_prefix(step->consumed);
    if (dec.Done()) return true;
  }
}

bool h1Body::ConsumeBuffered() {
  if (done_) return true;
  if (!err_.Empty()) return false;
  if (!chunked_) {
    if (static_cast<int64_t>(c_.buffered()) < remaining_) return false;
    c_.in_.Consume(static_cast<size_t>(remaining_));
    remaining_ = 0;
    done_ = true;
    return true;
  }
  for (;;) {
    auto step = dec_.Next(c_.in_.Data(), SIZE_MAX, c_.opts_.maxHeaderBytes);
    if (!step || step->needMore) return false;
    c_.in_.Consume(step->consumed);
    if (dec_.Done()) {
      done_ = true;
      return true;
    }
  }
}

asio::awaitable<base::Result<size_t>> h1Body::Read(std::span<char> buf) {
  if (closed_) co_return base::Fail(ErrBodyReadAfterClose());
  if (done_) co_return size_t{0};
  if (!err_.Empty()) co_return base::Fail(err_);
  if (c_.ctx_ && c_.ctx_->Done()) co_return base::Fail(c_.ctx_->Err());
  if (buf.empty()) co_return size_t{0};
  // The client waits for 100 Continue before sending the body, unless the final answer has
  // gone out already (then an interim answer would come too late).
  if (c_.expectContinue_ && !c_.continueSent_ && !c_.w_.HeaderWritten()) {
    auto st = co_await sendContinue();
    if (!st) co_return base::Fail(st.error());
  }
  auto failWith = [&](base::Error e) {
    err_ = std::move(e);
    c_.closeAfter_ = true;
    // A client that went away mid-body ends the request (a stalled one only fails the read).
    if (!base::Is(err_, ErrTimeout()) && c_.ctx_) c_.ctx_->Cancel();
    return base::Fail(err_);
  };
  auto finished = [&] {
    done_ = true;
    if (c_.handlerRunning_) c_.scheduleBackgroundRead();
  };

  if (!chunked_) {
    if (c_.buffered() == 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(buf.size())));
      if (want >= kDirectRead) {
        auto n = co_await c_.readSome(buf.first(want));
        if (!n) co_return failWith(base::Is(n.error(), ErrEOF()) ? ErrUnexpectedEOF() : n.error());
        remaining_ -= static_cast<int64_t>(*n);
        if (remaining_ == 0) finished();
        co_return *n;
      }
      auto st = co_await c_.fill(c_.in_.Capacity());
      if (!st) co_return failWith(base::Is(st.error(), ErrEOF()) ? ErrUnexpectedEOF() : st.error());
    }
    size_t n = static_cast<size_t>(
        std::min<int64_t>({remaining_, static_cast<int64_t>(buf.size()), static_cast<int64_t>(c_.buffered())}));
    std::memcpy(buf.data(), c_.in_.Data().data(), n);
    c_.in_.Consume(n);
    remaining_ -= static_cast<int64_t>(n);
    if (remaining_ == 0) finished();
    co_return n;
  }

  for (;;) {
    auto step = dec_.Next(c_.in_.Data(), buf.size(), c_.opts_.maxHeaderBytes);
    if (!step) co_return failWith(step.error());
    if (step->needMore) {
      // The element in progress must fit: a chunk-size line or the trailer block.
      size_t limit = std::max(h1::ChunkedDecoder::kMaxLine, c_.opts_.maxHeaderBytes) + kBufMargin;
      auto st = co_await c_.fill(limit);
      if (!st) co_return failWith(base::Is(st.error(), ErrEOF()) ? ErrUnexpectedEOF() : st.error());
      continue;
    }
    if (dec_.Done()) {
      std::vector<h1::FieldView> fields;
      h1::HeadError herr;
      if (!h1::ParseFieldBlock(dec_.TrailerBlock(), fields, herr))
        co_return failWith(base::Errorf("malformed trailer: {}", herr.reason));
      for (const auto& f : fields) c_.req_.Trailers.Add(f.name, f.value);
      c_.in_.Consume(step->consumed);
      finished();
      co_return size_t{0};
    }
    if (!step->data.empty()) {
      std::memcpy(buf.data(), step->data.data(), step->data.size());
      c_.in_.Consume(step->consumed);
      co_return step->data.size();
    }
    c_.in_.Consume(step->consumed);
  }
}

// ---- writer ----

void h1Writer::WriteHeader(int status) {
  if (headerSent_ || status < 100 || status > 999) return;
  if (status >= 100 && status < 200 && status != 101) {
    if (status_ != 0) return;
    // An interim answer with the fields set so far, sent with the next write.
    if (status == 100) {
      if (c_.continueSent_) return;
      c_.continueSent_ = true;
    }
    h1::AppendResponseHead(c_.out_, status, hdr_, h1::ResponseFraming{});
    return;
  }
  if (status_ == 0) status_ = status;
}

void h1Writer::commit(bool final) {
  if (status_ == 0) status_ = 200;
  headerSent_ = true;
  conn& c = c_;
  const bool http11 = c.head_.minor >= 1;
  allowBody_ = bodyAllowed(status_);
  headOnly_ = c.req_.Method == "HEAD";

  h1::ResponseFraming f;
  std::string_view cl = hdr_.Get("Content-Length");
  declared_ = cl.empty() ? -1 : parseLength(cl);
  bool teChunked = HasToken(hdr_.Get("Transfer-Encoding"), "chunked");
  if (!trailers_.Empty() && !hdr_.Has("Trailer")) {
    std::string names;
    for (const auto& t : trailers_.Fields()) {
      if (!names.empty()) names += ", ";
      names += t.name;
    }
    hdr_.Set("Trailer", names);
  }
  bool wantTrailers = http11 && hdr_.Has("Trailer");

  if (status_ == 101) {
    // No framing: the bytes after the head belong to the new protocol.
  } else if (!allowBody_) {
    if (status_ == 304 && declared_ >= 0) f.contentLength = declared_;
  } else if (teChunked && http11) {  // NOLINT(bugprone-branch-clone): an ordered rule list, not a copy
    chunked_ = true;
    declared_ = -1;
  } else if (final && !wantTrailers && declared_ < 0) {
    if (!(headOnly_ && written_ == 0)) f.contentLength = written_;
  } else if (declared_ >= 0 && !wantTrailers) {
    f.contentLength = declared_;
  } else if (http11) {
    chunked_ = true;
    declared_ = -1;
  } else {
    c.closeAfter_ = true;  // HTTP/1.0 without a length: the end of the connection ends the body
  }
  f.chunked = chunked_;

  // Unread request body: the connection can carry another request only when the rest is
  // buffered already (the client may not even send it after no 100 Continue). The rest is
  // skipped when the handler has returned, not here: the handler, or an upstream writer it
  // started, may still be reading it.
  if (!c.body_.Done()) {
    if (c.expectContinue_ && !c.continueSent_)
      c.closeAfter_ = true;  // NOLINT(bugprone-branch-clone): two separate reasons, kept apart
    else if (!c.body_.RestBuffered()) c.closeAfter_ = true;
  }
  if (HasToken(hdr_.Get("Connection"), "close")) c.closeAfter_ = true;
  if (status_ != 101) {
    if (c.closing()) f.close = true;
    else if (c.keepAliveAsked_) f.keepAlive = true;
  }
  if (allowBody_ && !hdr_.Has("Content-Type") && !c.hold_.empty() && !teChunked)
    f.contentType = h1::DetectContentType(c.hold_);
  h1::AppendResponseHead(c.out_, status_, hdr_, f);
}

void h1Writer::appendTrailers() {
  std::string& out = c_.out_;
  out += "0\r\n";
  for (const auto& t : trailers_.Fields()) {
    out += t.name;
    out += ": ";
    out += t.value;
    out += "\r\n";
  }
  // Fields named in "Trailer" and set in Headers() after the head went out.
  for (auto name : SplitTokens(hdr_.Get("Trailer"))) {
    if (trailers_.Has(name)) continue;
    for (auto v : hdr_.Values(name)) {
      out += base::CanonicalHeaderKey(name);
      out += ": ";
      out += v;
      out += "\r\n";
    }
  }
  out += "\r\n";
}

asio::awaitable<base::Status> h1Writer::emit(std::string_view data) {
  conn& c = c_;
  if (headOnly_ || data.empty()) co_return base::Status{};
  char hex[24];
  size_t hexLen = 0;
  if (chunked_) {
    std::string h;
    appendHex(h, data.size());
    h += "\r\n";
    std::memcpy(hex, h.data(), h.size());  // NOLINT(bugprone-not-null-terminated-result): a length-counted buffer
    hexLen = h.size();
  }
  size_t extra = chunked_ ? hexLen + 2 : 0;
  if (c.out_.size() + data.size() + extra <= kOutBuffer) {
    c.out_.append(hex, hexLen);
    c.out_ += data;
    if (chunked_) c.out_ += "\r\n";
    co_return base::Status{};
  }
  std::string_view parts[4];
  size_t n = 0;
  if (!c.out_.empty()) parts[n++] = c.out_;
  if (chunked_) parts[n++] = std::string_view(hex, hexLen);
  parts[n++] = data;
  if (chunked_) parts[n++] = "\r\n";
  auto st = co_await c.writeAll(std::span<const std::string_view>(parts, n));
  c.out_.clear();
  co_return st;
}

asio::awaitable<base::Status> h1Writer::Write(std::string_view data) {
  conn& c = c_;
  if (c.hijacked_) co_return base::Fail(ErrHijacked());
  if (aborted_) co_return base::Fail(ErrAbortHandler());
  if (!c.writeErr_.Empty()) co_return base::Fail(c.writeErr_);
  if (status_ == 0) status_ = 200;  // the first write settles the status
  if (!bodyAllowed(status_)) co_return base::Fail(errBodyNotAllowed());
  if (headerSent_ && declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_)
    co_return base::Fail(errContentLength());
  written_ += static_cast<int64_t>(data.size());
  if (!headerSent_) {
    if (c.hold_.size() + data.size() <= kBodyBeforeCommit) {
      c.hold_ += data;
      co_return base::Status{};
    }
    commit(false);
    if (declared_ >= 0 && written_ > declared_) co_return base::Fail(errContentLength());
    if (!c.hold_.empty()) {
      std::string held = std::move(c.hold_);
      c.hold_.clear();
      auto r = co_await emit(held);
      if (!r) co_return r;
    }
  }
  co_return co_await emit(data);
}

asio::awaitable<base::Status> h1Writer::Flush() {
  conn& c = c_;
  if (c.hijacked_) co_return base::Fail(ErrHijacked());
  if (aborted_) co_return base::Fail(ErrAbortHandler());
  if (!headerSent_ && (status_ != 0 || !c.hold_.empty() || c.out_.empty())) {
    commit(false);
    if (!c.hold_.empty()) {
      std::string held = std::move(c.hold_);
      c.hold_.clear();
      auto r = co_await emit(held);
      if (!r) co_return r;
    }
  }
  co_return co_await c.flushOut();
}

asio::awaitable<base::Result<Hijacked>> h1Writer::Hijack() {
  conn& c = c_;
  if (c.hijacked_ || c.hijacking_ || !c.stream_) co_return base::Fail(ErrHijacked());
  c.hijacking_ = true;  // no background read may start from here on
  co_await c.stopBackgroundRead();
  if (!headerSent_ && status_ != 0) {
    commit(false);
    if (!c.hold_.empty()) {
      std::string held = std::move(c.hold_);
      c.hold_.clear();
      // A head that did not go out must not pass for a taken-over connection.
      if (auto st = co_await emit(held); !st) {
        c.hijacking_ = false;
        co_return base::Fail(st.error());
      }
    }
  }
  auto st = co_await c.flushOut();
  if (!st) {
    c.hijacking_ = false;
    co_return base::Fail(st.error());
  }
  c.hijacked_ = true;
  c.timer_.cancel();
  c.readPending_ = c.writePending_ = false;
  Hijacked h;
  h.stream = std::move(c.stream_);
  h.buffered.assign(c.in_.Data());
  c.in_.Clear();
  // The server still counts the connection while the new owner uses it: shutdown ends it
  // after the drain through this signal.
  c.tunnelStop_.emplace(c.ex_);
  if (c.shutdown_ || c.forceClosed_) c.tunnelStop_->Cancel();
  h.stop = &*c.tunnelStop_;
  h.idleTimeout = c.opts_.idleTimeout;
  co_return h;
}

void h1Writer::SetReadDeadline(Clock::time_point at) {
  c_.readDeadline_ = at;
  if (c_.readPending_) c_.armTimer();
}

void h1Writer::SetWriteDeadline(Clock::time_point at) {
  c_.writeDeadline_ = at;
  if (c_.writePending_) c_.armTimer();
}

}  // namespace

asio::awaitable<void> ServeH1(Server& srv, std::unique_ptr<Stream> s, std::string preread) {
  auto c = std::make_shared<conn>(srv, std::move(s), preread);
  co_await c->Run();
}

}  // namespace vorn::http
