// The front door.
#include "gateway/gateway.h"

#include <execinfo.h>

#include <array>
#include <exception>
#include <vector>

#include "base/strings.h"
#include "obs/ids.h"
#include "security/filters.h"

namespace vorn::gateway {

namespace {

// The stack of the current thread as text, one frame per line.
std::string stackText() {
  // Captures at most 64 frames, so a deeper stack is cut to its innermost 64.
  std::array<void*, 64> frames;
  int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  std::string out;
  // backtrace_symbols returns one malloc'd block holding all n strings, which is released with
  // free; if it returns null, the text stays empty.
  if (char** syms = backtrace_symbols(frames.data(), n)) {
    for (int i = 0; i < n; ++i) {
      out += syms[i];
      out += '\n';
    }
    free(static_cast<void*>(syms));
  }
  return out;
}

// Rethrows the captured exception to sort it: base::Error yields its Message, standard exceptions
// yield what(), and anything else a fixed text. The pointer must not be null, because rethrowing a
// null exception_ptr is undefined; ServeHTTP calls this only after a catch.
std::string failureText(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const base::Error& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Lower-case hex of `bytes` into `out` (2 characters per byte).
template <size_t N>
void hexTo(char* out, const std::array<uint8_t, N>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < N; ++i) {
    // Writes the high nibble and then the low nibble. For example, byte 0xa7 becomes 'a' then '7'.
    // No terminator is written, so callers wrap the buffer with an explicit length.
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
}

void bump(const obs::CounterRef& c) {
  // An unset counter is skipped. Relaxed ordering is enough for a plain tally.
  if (c) c->fetch_add(1, std::memory_order_relaxed);
}

// Releases the gate's slot on every way out of the request.
struct slotGuard {
  ratelimit::Concurrency* gate = nullptr;
  // Releases only when gate was set, which happens after a successful Acquire, so rejections
  // before that point give nothing back.
  ~slotGuard() {
    if (gate != nullptr) gate->Release();
  }
};

}  // namespace

bool allowedMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE" || m == "OPTIONS";
}

void registerCounters(obs::Metrics& m, counters& c) {
  // Every rejection reason is a series of the same counter name, told apart by its "reason" label.
  auto reason = [&](std::string_view r) { return m.Counter("vorn_rejected_total", {"reason", r}); };
  c.badRequest = reason("bad_request");
  c.concurrency = reason("concurrency");
  c.rateLimit = reason("rate_limit");
  c.ipFilter = reason("ip_filter");
  c.auth = reason("auth");
  c.authLockout = reason("auth_lockout");
  c.authUnavailable = reason("auth_unavailable");
  c.bodyLimit = reason("body_limit");
  c.notFound = reason("not_found");
  c.method = reason("method");
  c.panics = m.Counter("vorn_panics_total");
  // The gauge reads c by reference, so c must outlive the registration; the Gateway destructor
  // removes it.
  m.Gauge([&c] { return static_cast<double>(c.inflight.load(std::memory_order_relaxed)); }, "vorn_inflight_requests");
}

Gateway::Gateway(obs::Logger log, std::shared_ptr<obs::Metrics> metrics)
    : log_(std::move(log)), metrics_(std::move(metrics)), buffers_(proxy::NewBuffers(131072)) {
  registerCounters(*metrics_, c_);
}

Gateway::~Gateway() {
  // Removes the gauge first, because its callback reads c_, which is destroyed with this object.
  metrics_->RemoveGauge("vorn_inflight_requests");
  if (generationGauges_) metrics_->RemoveGauge("vorn_concurrency_in_use");
}

std::shared_ptr<const config::Gateway> Gateway::Config() const {
  auto gen = Current();
  return gen ? gen->cfg : nullptr;
}

std::shared_ptr<const security::ClientCerts> Gateway::ClientCerts() const {
  auto gen = Current();
  return gen ? gen->clientCerts : nullptr;
}

asio::awaitable<void> Gateway::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // The generation is taken once, so a concurrent Swap does not change it mid-request, and the
  // shared_ptr keeps it alive. It is dereferenced unchecked, so a generation must already be
  // installed.
  std::shared_ptr<const compiled> gen = Current();
  reqState st;
  st.start = Clock::now();
  st.bodyIdle = gen->bodyIdle;
  st.rc = &w.Controller();
  respWriter rw(w, st);
  // Incremented before the try so that the decrement after it balances on both the normal and the
  // failing path.
  c_.inflight.fetch_add(1, std::memory_order_relaxed);

  std::exception_ptr failure;
  std::string stack;
  try {
    co_await serve(*gen, rw, r, st);
  } catch (...) {
    failure = std::current_exception();
    // Captured inside the handler, so this is the stack at the catch site, not at the throw.
    stack = stackText();
  }

  // Completion, on every way out.
  c_.inflight.fetch_sub(1, std::memory_order_relaxed);
  if (failure) {
    bump(c_.panics);
    std::string text = failureText(failure);
    log_.Error("panic recovered", {{"panic", text}, {"request_id", st.requestID}, {"stack", stack}});
    // A 500 is written only if nothing was sent yet; once headers are out, the partial response
    // stands.
    if (rw.status == 0 && !rw.HeaderWritten()) co_await writeError(rw, &st, 500, "internal error");
  }
  // Runs on every outcome, so failed requests are also counted and logged.
  finish(*gen, rw, r);
}

asio::awaitable<void> Gateway::serve(const compiled& gen, respWriter& w, http::Request& r, reqState& st) {
  // The write deadline is measured from the request start; a zero bodyIdle leaves deadlines unset.
  if (st.bodyIdle.count() > 0) st.rc->SetWriteDeadline(st.start + st.bodyIdle);

  auto resolved = gen.clientIP.Resolve(r);
  st.peer = resolved.peer;
  st.client = resolved.client;
  st.trusted = resolved.trusted;

  // The header is always stripped, so only a value from a trusted peer reaches the handlers.
  if (!gen.certHeader.empty()) {
    if (st.trusted) st.clientCert = std::string(r.Headers.Get(gen.certHeader));
    r.Headers.Del(gen.certHeader);
  }

  st.requestID = obs::IncomingRequestID(r.Headers.Get("X-Request-Id"));
  st.span = obs::IncomingSpan(r.Headers.Get("Traceparent"), r.Headers.Get("Tracestate"));

  auto& h = w.Headers();
  // Sized for the 32 hex characters, with no terminator.
  char traceID[32];
  hexTo(traceID, st.span.TraceID);
  h.SetCanonical("X-Request-Id", st.requestID);
  h.SetCanonical("X-Trace-Id", std::string_view(traceID, sizeof traceID));
  // Read once, so the Connection header and the health answer agree.
  bool draining = Draining();
  if (draining) h.SetCanonical("Connection", "close");

  // Checked before the method, path and concurrency checks, so health answers even when the gate
  // is full; while draining it answers 503.
  if (r.Path == "/_health") {
    if (draining) {
      co_await writeError(w, &st, 503, "draining");
    } else {
      w.WriteHeader(200);
      (void)co_await w.Write("ok");
    }
    co_return;
  }
  if (!allowedMethod(r.Method)) {
    bump(c_.method);
    co_await writeError(w, &st, 501, "method not supported");
    co_return;
  }
  if (!security::SafePath(r)) {
    bump(c_.badRequest);
    co_await writeError(w, &st, 400, "invalid request path");
    co_return;
  }

  // Declared before Acquire, so every later co_return or exception releases the slot.
  slotGuard slot;
  if (gen.conc) {
    if (!co_await gen.conc->Acquire(r.Ctx)) {
      bump(c_.concurrency);
      h.Set("Retry-After", "1");
      co_await writeError(w, &st, 503, "server busy");
      co_return;
    }
    slot.gate = gen.conc.get();
  }

  // The request's own deadline; it ends with the request's context.
  if (gen.maxDuration.count() >= 1 && r.Ctx != nullptr) r.Ctx->SetDeadline(Clock::now() + gen.maxDuration);

  std::optional<inBody> body;
  // The wrapper lives in this coroutine frame, so r.BodyStream points into it only until serve
  // returns.
  if (r.ContentLength != 0 && r.BodyStream != nullptr) {
    if (st.bodyIdle.count() > 0) st.rc->SetReadDeadline(st.start + st.bodyIdle);
    body.emplace(*r.BodyStream, st);
    r.BodyStream = &*body;
  }

  // Upstream details land in st.up, which finish reads for the access log.
  proxy::WithInfo(r, &st.up);
  if (gen.handler) co_await gen.handler->ServeHTTP(w, r);
}

void Gateway::finish(const compiled& gen, respWriter& w, http::Request& r) {
  reqState& st = w.State();
  // A status of 0 means the handler never wrote a header, so the request is recorded as 200.
  if (w.status == 0) w.status = 200;
  auto now = Clock::now();
  // Re-arms the write deadline from now, for whatever is still being flushed.
  if (st.bodyIdle.count() > 0) st.rc->SetWriteDeadline(now + st.bodyIdle);
  int64_t durNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now - st.start).count();
  // Requests without a matched route share the "_unmatched" series.
  std::string_view route = st.route.empty() ? std::string_view("_unmatched") : std::string_view(st.route);

  int64_t in = st.bytesIn.load(std::memory_order_relaxed);
  // The precompiled map avoids the registry lock; the registry lookup is only a fallback.
  if (auto it = gen.stats.find(route); it != gen.stats.end()) {
    it->second->Observe(w.status, durNs, in, w.bytes);
  } else if (gen.metrics) {
    gen.metrics->Route(route)->Observe(w.status, durNs, in, w.bytes);
  }
  if (!gen.accessLog) return;
  obs::Level level = w.status >= 500 ? obs::LevelWarn : obs::LevelInfo;
  // Returns before any formatting when the level is off.
  if (!log_.Enabled(level)) return;

  char traceID[32], spanID[16], parentID[16];
  hexTo(traceID, st.span.TraceID);
  hexTo(spanID, st.span.SpanID);
  hexTo(parentID, st.span.ParentID);
  std::string client = st.client ? st.client->String() : std::string("invalid IP");
  std::string upErr;

  // The duration is truncated to whole microseconds: for example, 1,234,567 ns becomes 1234 µs and
  // is logged as 1.234.
  std::array<obs::Attr, 15> attrs{
      obs::Attr{"method", r.Method},
      obs::Attr{"path", r.Path},
      obs::Attr{"status", w.status},
      // NOLINTNEXTLINE(bugprone-integer-division): whole microseconds on purpose
      obs::Attr{"duration_ms", static_cast<double>(durNs / 1000) / 1000.0},
      obs::Attr{"bytes_in", in},
      obs::Attr{"bytes_out", w.bytes},
      obs::Attr{"client_ip", client},
      obs::Attr{"route", route},
      obs::Attr{"request_id", st.requestID},
      obs::Attr{"trace_id", std::string_view(traceID, 32)},
      obs::Attr{"span_id", std::string_view(spanID, 16)},
      obs::Attr{"", 0},
      obs::Attr{"", 0},
      obs::Attr{"", 0},
      obs::Attr{"", 0},
  };
  // The first 11 slots are always logged; up to four optional ones overwrite the empty
  // placeholders, and n cuts off the unused rest.
  size_t n = 11;
  if (!st.span.IsRoot()) attrs[n++] = obs::Attr{"parent_id", std::string_view(parentID, 16)};
  if (!st.up.Target.empty()) attrs[n++] = obs::Attr{"upstream", st.up.Target};
  if (st.up.Retries > 0) attrs[n++] = obs::Attr{"retries", st.up.Retries};
  // A cancellation is not reported as an upstream error.
  if (!st.up.Err.Empty() && !base::Is(st.up.Err, http::ErrCanceled())) {
    // upErr is declared outside this block, so the message outlives the attribute until LogAttrs.
    upErr = st.up.Err.Message();
    attrs[n++] = obs::Attr{"upstream_error", upErr};
  }
  log_.LogAttrs(level, "request", std::span<const obs::Attr>(attrs.data(), n));
}

}  // namespace vorn::gateway
