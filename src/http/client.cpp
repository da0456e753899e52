// The upstream HTTP/1.1 client transport: one exchange, the round trip with its one resend
// on a new connection, and the Transport's methods. Connections come from client_pool.cpp;
// a connection, its body writer and the response body are in client_conn.cpp.
//
// A connection carries one exchange at a time. The request head (with a small body) goes
// out in one write; a larger body or one of unknown length is written by a coroutine of
// its own on the same executor while the response head is read, so an upstream that
// answers early is heard. The connection is its own context watcher: when the request's
// context ends while it works, the stream is closed and the operation fails with the
// context's error.

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "http/client_internal.h"
#include "http/dial.h"
#include "http/h1_parser.h"

namespace vorn::http {

const base::Error& ErrResponseHeaderTimeout() {
  static const base::Error e = base::Error::Wrap(ErrTimeout(), "timeout awaiting response headers");
  return e;
}

const base::Error& ErrUpstreamClosed() {
  static const base::Error e = base::Error::Wrap(ErrEOF(), "upstream closed the connection before answering");
  return e;
}

const base::Error& ErrTransportClosed() {
  static const base::Error e = base::Error::Sentinel("transport closed");
  return e;
}

bool IsTimeout(const base::Error& err) {
  return base::Is(err, ErrTimeout()) || base::Is(err, ErrDeadlineExceeded()) || base::Is(err, ErrDialTimeout());
}

using namespace client_detail;

namespace {

// Methods whose request may be sent again on a new connection when a reused one turns out to
// be closed (the upstream may have acted on it, but acting twice is harmless).
bool canResendOnNewConnection(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" || m == "DELETE";
}

class emptyBody final : public Body {
 public:
  asio::awaitable<base::Result<size_t>> Read(std::span<char>) override { co_return size_t(0); }
  void Close() override {}
  int64_t Length() const override { return 0; }
};

// The outcome of one attempt that failed.
struct attemptErr {
  base::Error err;
  bool retryable = false;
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

// ---- one exchange ----

// The attempt's own watch on the request's context ends with it; a response body watches
// during its reads.
struct attemptWatch {
  conn& c;
  bool on = true;
  void done() {
    if (on) c.unwatch();
    on = false;
  }
  ~attemptWatch() { done(); }
};

// Writes the request head, with a small body in the same write, and starts the body writer
// when the body streams or waits for "100 Continue"; otherwise the response-header time-out
// starts now.
asio::awaitable<std::optional<attemptErr>> writeHead(std::shared_ptr<conn> c, plan& p) {
  ClientRequest& req = *p.req;
  const TransportOptions& opts = c->tr->opts;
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
    c->contWait = opts.expectContinueTimeout;
    c->writerRunning = true;
    asio::co_spawn(c->ex, writeBody(c),
                   asio::bind_cancellation_slot(c->writerCancel.slot(), [](const std::exception_ptr&) {}));
  } else {
    c->armHeaderTimer();
  }
  co_return std::nullopt;
}

// Reads response heads until the final one (1xx other than 101 are skipped) and copies it
// into `resp`; the head's bytes leave the read buffer.
asio::awaitable<std::optional<attemptErr>> readFinalHead(conn& c, plan& p, ClientResponse& resp) {
  size_t limit = std::max(c.tr->opts.maxResponseHeaderBytes, size_t(1024));
  bool gotByte = c.buffered() > 0;
  for (;;) {
    h1::HeadScan scan;
    size_t headLen = 0;
    for (;;) {
      auto n = h1::FindResponseHeadEnd(c.in.Data(), scan, limit);
      if (!n) {
        c.stopHeaderTimer();
        co_await c.joinWriter(true);
        co_return attemptErr{base::Wrapf(n.error(), "reading response head"), false};
      }
      if (*n > 0) {
        headLen = *n;
        break;
      }
      auto st = co_await c.fill(limit);
      if (!st) {
        c.stopHeaderTimer();
        co_await c.joinWriter(true);
        co_return headFailure(c, p, st.error(), true, gotByte);
      }
      gotByte = true;
    }
    std::string_view raw = c.in.Data().substr(0, headLen);
    if (auto st = h1::ParseResponseHead(raw, p.isHead, c.head); !st) {
      c.stopHeaderTimer();
      co_await c.joinWriter(true);
      co_return attemptErr{base::Wrapf(st.error(), "reading response head"), false};
    }
    int status = c.head.status;
    if (status >= 100 && status < 200 && status != 101) {
      c.in.Consume(headLen);
      if (status == 100 && c.contState == conn::cont::waiting) {
        c.contState = conn::cont::go;
        c.contTimer.cancel();
      }
      continue;
    }
    c.stopHeaderTimer();
    if (c.contState == conn::cont::waiting) {
      // A final answer instead of "100 Continue": the body is not sent, and the connection
      // cannot carry another request (the upstream may still expect the body).
      c.contState = conn::cont::skip;
      c.contTimer.cancel();
      c.writeFailed = true;
    }
    // Copy the head out of the read buffer.
    resp.Status = status;
    resp.Reason.assign(c.head.reason);
    resp.ProtoMinor = c.head.minor;
    resp.Headers.Clear();
    resp.Trailers.Clear();
    // One allocation, not a growth series, with room for the few fields the gateway adds.
    resp.Headers.MutableFields().reserve(c.head.fields.size() + 4);
    for (const auto& f : c.head.fields) resp.Headers.Add(f.name, f.value);
    c.in.Consume(headLen);
    co_return std::nullopt;
  }
}

// Gives `resp` what follows the final head: the upgraded connection for a 101, otherwise the
// response body, which owns the connection from here on.
asio::awaitable<std::optional<attemptErr>> takeResponse(std::shared_ptr<conn> c, plan& p, ClientResponse& resp,
                                                        attemptWatch& watch) {
  const h1::ResponseHead& h = c->head;
  if (h.status == 101) {
    co_await c->joinWriter(true);
    resp.ContentLength = -1;
    resp.UpgradedBuffered.assign(c->in.Data());
    c->in.Clear();
    resp.Upgraded = std::move(c->s);
    resp.BodyStream = std::make_unique<emptyBody>();
    watch.done();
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
  watch.done();
  if (c->writerRunning) resp.Writer = newWriterHandle(c, c->exchanges);
  auto body = newResponseBody(c, resp, p, h.framing, len);
  if (h.framing == h1::BodyFraming::none || (h.framing == h1::BodyFraming::length && len == 0)) {
    // No body: the connection goes back at once.
    char none[1];
    (void)co_await body->Read(std::span<char>(none, 1));
  }
  resp.BodyStream = std::move(body);
  co_return std::nullopt;
}

// One attempt on `c`: sends the request, reads the final response head into `resp` and
// hands the rest of the response to it.
asio::awaitable<std::optional<attemptErr>> exchange(std::shared_ptr<conn> c, plan& p, ClientResponse& resp) {
  ClientRequest& req = *p.req;
  c->ctx = req.Ctx;
  c->exchanges++;
  c->canceled = c->hdrExpired = false;
  c->hdrDeadline = Clock::time_point::max();
  c->writerErr = {};
  c->writerStop = c->bodyTouched = c->bodyDone = c->writeFailed = false;
  c->contState = conn::cont::none;
  if (!c->watch()) co_return attemptErr{req.Ctx->Err(), false};
  attemptWatch watch{*c};
  if (auto e = co_await writeHead(c, p)) co_return e;
  if (auto e = co_await readFinalHead(*c, p, resp)) co_return e;
  co_return co_await takeResponse(c, p, resp, watch);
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
  p.idem = canResendOnNewConnection(req.Method) || req.Replayable;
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
          co_return base::Fail(
              base::Errorf("request body ended {} bytes before its Content-Length", p.smallBody.size() - got));
        got += *n;
      }
    }
  }

  // What headFailure lets an attempt on a reused connection resend when the upstream closed
  // it: an idempotent (or replayable) request whose body is none or held whole.
  const bool resendable = p.idem && (!p.hasBody || p.small);
  auto resp = std::make_unique<ClientResponse>();
  for (int attempt = 0;; attempt++) {
    // A second attempt asks the kernel about every pooled connection: it is not resent again.
    std::shared_ptr<conn> c = takeIdle(hp, attempt == 0 && resendable);
    if (!c) {
      auto d = co_await dial(hp, ctx);
      if (!d) co_return base::Fail(d.error());
      c = std::move(*d);
    }
    auto r = co_await exchange(c, p, *resp);
    if (!r) co_return std::move(resp);
    c->discard();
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

}  // namespace vorn::http
