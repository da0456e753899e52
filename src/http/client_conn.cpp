// One upstream connection of the client transport: its read buffer, the response-header
// time-out, the watch on the request's context, the coroutine that writes a streamed request
// body while the response head is read, and the response body as the caller reads it.

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "http/client_internal.h"
#include "http/h1_parser.h"

namespace vorn::http::client_detail {

// Usable only with an open socket whose read side is not known to be closed. A read side known to
// be quiet is enough when the request could be resent anyway; otherwise a one-byte non-blocking
// peek decides.
bool conn::stillUsable(bool resendable) {
  if (!s || !s->Socket().is_open()) return false;
  switch (KnownReadSide(s->Socket())) {
    case ReadSide::closed: return false;
    case ReadSide::quiet:
      if (resendable) return true;
      break;
    case ReadSide::unknown: break;
  }
  char b;
  // Only "would block" passes. Zero means the upstream closed, a byte means it sent something
  // unasked, and any other error also makes the connection unusable.
  ssize_t n = ::recv(s->Socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void conn::armHeaderTimer() {
  // Does nothing unless a response head is awaited and the time-out is positive.
  if (!tr || !awaitingHead) return;
  auto t = tr->opts.responseHeaderTimeout;
  if (t.count() <= 0) return;
  hdrDeadline = Clock::now() + t;
  // A wait that ends before the deadline looks again then: no timer operation per exchange
  // on a connection that carries one after the other.
  if (hdrArmed && hdrTimer.expiry() <= hdrDeadline) return;
  startHeaderTimer(hdrDeadline);
}

// The handler holds only a weak pointer, so a pending wait does not keep the connection alive.
void conn::startHeaderTimer(Clock::time_point at) {
  hdrArmed = true;
  hdrTimer.expires_at(at);  // a wait still pending ends as aborted, and leaves hdrArmed alone
  hdrTimer.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
    // An error code means the wait was aborted by expires_at or cancel; the wait that replaced it
    // owns hdrArmed.
    if (ec) return;
    auto c = w.lock();
    if (!c) return;
    c->hdrArmed = false;
    // stopHeaderTimer sets the deadline to max, which turns a later firing into a no-op.
    if (!c->awaitingHead || c->hdrDeadline == Clock::time_point::max()) return;
    // The deadline moved later while waiting, so wait again until it.
    if (Clock::now() < c->hdrDeadline) {
      c->startHeaderTimer(c->hdrDeadline);
      return;
    }
    // Closing the stream ends the wait for the head; hdrExpired records that the time-out caused
    // it.
    c->hdrExpired = true;
    if (c->s) c->s->Close();
  });
}

// Leaves the timer running and hdrArmed set, so the next exchange's armHeaderTimer can reuse that
// wait when it expires no later than the new deadline.
void conn::stopHeaderTimer() {
  awaitingHead = false;
  hdrDeadline = Clock::time_point::max();
}

// One read into the free room of the input buffer; limit caps how far the buffer may grow to make
// that room.
asio::awaitable<base::Status> conn::fill(size_t limit) {
  if (!s) co_return base::Fail(base::Error::New("connection closed"));
  if (!in.MakeRoom(limit)) co_return base::Fail(base::Error::New("read buffer full"));
  auto n = co_await s->ReadSome(in.Room());
  if (!n) co_return base::Fail(n.error());
  in.Commit(*n);
  co_return base::Status{};
}

// Without stop, waits up to grace for the writer to end by itself; writeBody's finish guard
// cancels doneTimer, which ends that wait early. A writer still running afterwards is stopped.
asio::awaitable<void> conn::joinWriter(bool stop, Clock::duration grace) {
  if (!writerRunning) co_return;
  if (!stop && grace.count() > 0) {
    doneTimer.expires_after(grace);
    co_await doneTimer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!writerRunning) co_return;
    stop = true;
  }
  if (stop) {
    // writerStop is checked after every await in writeBody; the cancellations end a pending
    // expect-continue wait or I/O.
    writerStop = true;
    contTimer.cancel();
    writerCancel.emit(asio::cancellation_type::terminal);
  }
  // Loops because the doneTimer wait can end while the writer still runs; only finish clears
  // writerRunning.
  while (writerRunning) {
    doneTimer.expires_at(Clock::time_point::max());
    co_await doneTimer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// The non-waiting form of a stop. It also closes the stream, so the writer's socket writes end,
// and the writer finishes later on its own.
void conn::abandonWriter() {
  if (!writerRunning) return;
  writerStop = true;
  contTimer.cancel();
  writerCancel.emit(asio::cancellation_type::terminal);
  if (s) s->Close();
}

// Writes the request body: after the expect-continue wait, chunk by chunk with bounded
// memory, then the last chunk and the trailers for a body of unknown length.
asio::awaitable<void> writeBody(std::shared_ptr<conn> c) {
  // Runs on every return path: marks the writer ended and wakes joinWriter.
  struct finish {
    conn& c;
    ~finish() {
      c.writerRunning = false;
      c.doneTimer.cancel();
    }
  } fin{*c};
  // Cancellation from writerCancel must not throw at later awaits; writerStop is checked instead.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Waits up to contWait for an interim answer; a cancelled contTimer ends the wait early. A skip
  // state or a stop set meanwhile means no body is sent.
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
    // bodyDone is one of release's conditions for reuse; re-arming restarts the header deadline
    // from the end of the upload.
    c->bodyDone = true;
    c->armHeaderTimer();
    co_return;
  }
  // Allocated once per connection and reused by later exchanges.
  if (!c->wchunk) c->wchunk.reset(new char[kWriteChunk]);
  // A negative length means unknown, so the body is chunked; left counts down a declared length.
  bool chunked = c->bodyLen < 0;
  int64_t left = c->bodyLen;
  char sizeLine[24];
  for (;;) {
    if (c->writerStop) co_return;
    size_t want = kWriteChunk;
    if (!chunked) {
      if (left == 0) break;
      // With 100 bytes left, want is 100 even when kWriteChunk is larger.
      want = size_t(std::min<int64_t>(left, int64_t(kWriteChunk)));
    }
    // Set before the read, so even a failed or partial read counts as having touched the body.
    c->bodyTouched = true;
    auto n = co_await c->body->Read(std::span<char>(c->wchunk.get(), want));
    // The exchange may have been stopped while the read was suspended; after that the body must
    // not be used again.
    if (c->writerStop) co_return;
    if (!n) {
      c->writerErr = base::Wrapf(n.error(), "reading request body");
      // Closing the stream fails the exchange instead of leaving the upstream waiting for bytes
      // that will never come.
      if (c->s) c->s->Close();
      co_return;
    }
    // For a chunked body a zero read ends it; it is never sent as an empty chunk, which would end
    // the body early.
    if (*n == 0) {
      if (!chunked) {
        // For example, a Content-Length of 10 and a body that ends after 4 bytes gives "ended 6
        // bytes before".
        c->writerErr = base::Error::New(fmt::format("request body ended {} bytes before its Content-Length", left));
        if (c->s) c->s->Close();
        co_return;
      }
      break;
    }
    if (!c->s) co_return;
    base::Status st;
    if (chunked) {
      // Hex size line: a 4096-byte chunk gives "1000\r\n". The minus 2 keeps room for CRLF, and 24
      // bytes hold any size_t in hex. Size line, data and CRLF go out in one gathered write.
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
  // The last chunk, then the trailer fields, then an empty line.
  if (chunked) {
    std::string tail = "0\r\n";
    if (c->trailers) {
      for (const auto& f : c->trailers->Fields()) {
        // Invalid names and values containing CR, LF or NUL are skipped, because they would break
        // the framing.
        if (!h1::detail::validFieldName(f.name) || f.value.find_first_of("\r\n") != std::string::npos ||
            f.value.find('\0') != std::string::npos || TrailerFieldForbidden(f.name))
          continue;
        // Exact string comparison, so DropTrailers must hold names as they appear in Trailers.
        if (c->dropTrailers &&
            std::find(c->dropTrailers->begin(), c->dropTrailers->end(), f.name) != c->dropTrailers->end())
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
  // A stop during the final write leaves bodyDone false, and that keeps the connection out of the
  // pool.
  if (c->writerStop) co_return;
  c->bodyDone = true;
  c->armHeaderTimer();
}

// The handle a response keeps on its exchange's body writer. The connection may have gone

namespace {

// A stale response cannot stop a later request's writer: Stop does nothing once the connection is
// gone or its exchanges counter has moved past the stored exchange.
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
  // Keep-alive requires both the head and the plan to allow it. Length is the declared length, 0
  // with no body, and -1 for chunked or until-close bodies.
  respBody(std::shared_ptr<conn> c, ClientResponse& r, const plan& p, h1::BodyFraming f, int64_t len)
      : c_(std::move(c)), resp_(r), framing_(f), remaining_(len), keepAlive_(c_->head.keepAlive && !p.reqClose),
        length_(f == h1::BodyFraming::length ? len
                : f == h1::BodyFraming::none ? 0
                                             : -1),
        ctx_(p.req->Ctx) {}
  ~respBody() override { Close(); }

  // The read that reaches the end releases the connection before it returns its last bytes, or
  // zero.
  asio::awaitable<base::Result<size_t>> Read(std::span<char> buf) override {
    if (done_) co_return size_t(0);
    if (!c_) co_return base::Fail(closedErr_.Empty() ? ErrBodyReadAfterClose() : closedErr_);
    if (buf.empty()) co_return size_t(0);
    conn& c = *c_;
    // watch failing means the context has already ended.
    if (!c.watch()) co_return fail(ctx_->Err());
    auto r = co_await readSome(c, buf);
    c.unwatch();
    if (!r) {
      // While the context is canceled, its error is reported instead of the I/O error the
      // cancellation caused.
      base::Error e = c.canceled ? ctx_->Err() : r.error();
      co_return fail(std::move(e));
    }
    if (finished_) {
      done_ = true;
      co_await release();
    }
    co_return *r;
  }

  // Moving c_ out makes a second Close a no-op. Closing early discards the connection, because
  // unread response bytes would corrupt a later exchange.
  void Close() override {
    if (!c_) return;
    auto c = std::move(c_);
    c->unwatch();
    c->abandonWriter();
    c->discard();
  }

  int64_t Length() const override { return length_; }

 private:
  base::Result<size_t> fail(base::Error e) {
    // Kept so that later Reads report the same error.
    closedErr_ = e;
    if (c_) {
      auto c = std::move(c_);
      c->unwatch();
      c->abandonWriter();
      c->discard();
    }
    return base::Fail(std::move(e));
  }

  // Returns the connection to its pool when the exchange allows reuse.
  asio::awaitable<void> release() {
    auto c = std::move(c_);
    // Gives the writer kWriterGrace to finish before stopping it.
    co_await c->joinWriter(false, kWriterGrace);
    // Leftover buffered bytes after the response would be misread as the next answer, so they rule
    // out reuse. So do a missing transport, a failed or unfinished upload, and cancellation.
    bool reuse = keepAlive_ && !c->canceled && c->bodyDone && !c->writeFailed && c->buffered() == 0 && c->s;
    auto tr = c->tr;
    if (reuse && tr) tr->put(std::move(c));
    else c->discard();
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
        // Buffered bytes are served first. With an empty buffer, a large request is read straight
        // into the caller's buffer, and a small one fills the buffer to batch reads.
        if (c.buffered() > 0) {
          n = std::min(want, c.buffered());
          std::memcpy(buf.data(), c.in.Data().data(), n);
          c.in.Consume(n);
        } else if (want >= kDirectRead) {
          auto r = co_await c.s->ReadSome(buf.first(want));
          if (!r) co_return base::Fail(eofIsUnexpected(r.error()));
          n = *r;
        } else {
          auto st = co_await c.fill(c.in.Capacity());
          if (!st) co_return base::Fail(eofIsUnexpected(st.error()));
          n = std::min(want, c.buffered());
          std::memcpy(buf.data(), c.in.Data().data(), n);
          c.in.Consume(n);
        }
        remaining_ -= int64_t(n);
        if (remaining_ == 0) finished_ = true;
        co_return n;
      }
      case h1::BodyFraming::chunked: {
        size_t limit = c.tr->opts.maxResponseHeaderBytes + h1::ChunkedDecoder::kMaxLine + 1024;
        for (;;) {
          // Data returned by the decoder points into the input buffer and never exceeds
          // buf.size(). It is copied out before Consume.
          auto st = dec_.Next(c.in.Data(), buf.size(), c.tr->opts.maxResponseHeaderBytes);
          if (!st) co_return base::Fail(base::Wrapf(st.error(), "reading chunked response body"));
          if (!st->data.empty()) {
            std::memcpy(buf.data(), st->data.data(), st->data.size());
            c.in.Consume(st->consumed);
            co_return st->data.size();
          }
          // The trailer block is parsed once, at the end of the body, into resp_; the response
          // must therefore outlive the body.
          if (dec_.Done()) {
            std::vector<h1::FieldView> fields;
            h1::HeadError herr;
            if (!h1::ParseFieldBlock(dec_.TrailerBlock(), fields, herr))
              co_return base::Fail(base::Error::New(fmt::format("malformed response trailers: {}", herr.reason)));
            for (const auto& f : fields) resp_.Trailers.Add(f.name, f.value);
            c.in.Consume(st->consumed);
            finished_ = true;
            co_return size_t(0);
          }
          c.in.Consume(st->consumed);
          // Reads more when the decoder needs bytes or made no progress. The limit leaves room for
          // a trailer block, a chunk line and some slack.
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
          std::memcpy(buf.data(), c.in.Data().data(), n);
          c.in.Consume(n);
          co_return n;
        }
        auto r = co_await c.s->ReadSome(buf);
        if (!r) {
          if (base::Is(r.error(), ErrEOF())) {
            // The body ends at EOF, and the connection is no longer reusable.
            keepAlive_ = false;
            finished_ = true;
            co_return size_t(0);
          }
          co_return base::Fail(r.error());
        }
        co_return *r;
      }
      case h1::BodyFraming::none: finished_ = true; co_return size_t(0);
    }
    co_return size_t(0);
  }

  // For framed bodies an EOF before the announced end becomes ErrUnexpectedEOF.
  static base::Error eofIsUnexpected(const base::Error& e) { return base::Is(e, ErrEOF()) ? ErrUnexpectedEOF() : e; }

  std::shared_ptr<conn> c_;
  ClientResponse& resp_;
  h1::BodyFraming framing_;
  // Bytes still to come of a length-framed body.
  int64_t remaining_;
  bool keepAlive_;
  int64_t length_;
  Context* ctx_;
  h1::ChunkedDecoder dec_;
  bool finished_ = false;  // the last byte has been read
  bool done_ = false;      // ... and the connection released
  base::Error closedErr_;
};

}  // namespace

std::shared_ptr<BodyWriter> newWriterHandle(const std::shared_ptr<conn>& c, uint64_t exchange) {
  return std::make_shared<writerHandle>(c, exchange);
}

// The body holds the connection until it releases or discards it.
std::unique_ptr<Body> newResponseBody(std::shared_ptr<conn> c, ClientResponse& r, const plan& p, h1::BodyFraming f,
                                      int64_t len) {
  return std::make_unique<respBody>(std::move(c), r, p, f, len);
}

}  // namespace vorn::http::client_detail
