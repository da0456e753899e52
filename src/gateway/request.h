// Per-request state of the front door and the wrappers every handler behind it sees: the
// response wrapper `respWriter` (first final status, bytes written, write-deadline
// extensions), the body wrapper `inBody` (bytes read, read-deadline extensions), `stateOf`
// and the single JSON error answer `writeError`.
//
// Threads: all of it belongs to one request and runs on that request's executor; only
// `bytesIn` is atomic because the upstream engine's body copy may count from a coroutine of
// its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/duration.h"
#include "base/netip.h"
#include "gateway/transform.h"
#include "http/request.h"
#include "obs/ids.h"
#include "proxy/info.h"
#include "security/filters.h"

namespace vorn::gateway {

namespace asio = boost::asio;
using http::Clock;

struct reqState {
  Clock::time_point start;
  security::Addr peer;  // nullopt: the invalid address
  security::Addr client;
  bool trusted = false;
  std::string clientCert;
  std::string requestID;
  obs::Span span;
  std::string route;  // the route (or OIDC endpoint) that took the request; "" until one does
  proxy::Info up;
  // The router's match while the route runs (it points into the path as received), and the
  // wildcard values kept from it for the route's templates; filled only for routes whose
  // templates insert wildcard values.
  const http::Match* match = nullptr;
  std::vector<wildcardValue> wildcards;
  bool templateDropLogged = false;  // a dropped templated header is logged once per request
  base::Duration bodyIdle{0};
  http::ResponseController* rc = nullptr;
  std::atomic<int64_t> bytesIn{0};
};

// Extensions of a connection deadline happen at most once a second per direction.
inline constexpr int64_t kDeadlineExtendEveryNs = 1'000'000'000;

class respWriter final : public http::ResponseWriter {
 public:
  respWriter(http::ResponseWriter& inner, reqState& st) : inner_(inner), st_(st) {}

  http::Header& Headers() override { return inner_.Headers(); }
  http::Header& Trailers() override { return inner_.Trailers(); }
  // Records the first final status (101 counts as final: the exchange ends with it).
  void WriteHeader(int code) override;
  asio::awaitable<base::Status> Write(std::string_view data) override;
  asio::awaitable<base::Status> Flush() override { return inner_.Flush(); }
  http::ResponseController& Controller() override { return inner_.Controller(); }
  asio::awaitable<base::Result<http::Hijacked>> Hijack() override { return inner_.Hijack(); }
  bool HeaderWritten() const override { return inner_.HeaderWritten(); }
  int Status() const override { return status; }
  int64_t BytesWritten() const override { return bytes; }
  void Abort() override { inner_.Abort(); }
  bool Aborted() const override { return inner_.Aborted(); }

  http::ResponseWriter& Unwrap() { return inner_; }
  reqState& State() { return st_; }

  int status = 0;     // first final status written; 0 until then
  int64_t bytes = 0;  // body bytes written
  int64_t lastExtNs = 0;

 private:
  http::ResponseWriter& inner_;
  reqState& st_;
};

class inBody final : public http::Body {
 public:
  inBody(http::Body& inner, reqState& st) : inner_(inner), st_(st) {}
  asio::awaitable<base::Result<size_t>> Read(std::span<char> buf) override;
  void Close() override { inner_.Close(); }
  int64_t Length() const override { return inner_.Length(); }

 private:
  http::Body& inner_;
  reqState& st_;
  int64_t lastExtNs_ = 0;
  bool done_ = false;
};

// The request state behind a writer, or null when the writer is not the front door's.
reqState* stateOf(http::ResponseWriter& w);

// The JSON error answer: {"error":"<message>","request_id":"<id>"} and a newline, with
// Content-Type application/json, nosniff and no-store. 499 writes nothing (only records the
// status on the front door's writer). `st` may be null (no "request_id" member).
asio::awaitable<void> writeError(http::ResponseWriter& w, const reqState* st, int status, std::string_view message);

// The error body alone (exposed for the access-path benchmarks and tests).
std::string errorBody(const reqState* st, std::string_view message);

// The fields the gateway sets on a forwarded request, in the order they are appended when
// missing. `proto` and `host` only fill X-Forwarded-Proto / -Host when the request has none
// (or its first is empty); the other four replace what the client sent. An empty
// `tracestate` removes the client's.
struct forwardFields {
  std::string_view proto, host, realIP, requestID, traceparent, tracestate;
};

// Writes `v` into `h` in one walk over the fields: from a client that is not trusted,
// X-Forwarded-For, -Host and -Proto, Forwarded and X-Real-Ip are dropped first; a field the
// gateway sets takes its value at its first occurrence and loses its later copies; what is
// still missing is appended.
void setForwardFields(http::Header& h, const forwardFields& v, bool trusted);

// Nanoseconds on the steady clock, for the deadline-extension bookkeeping.
inline int64_t monoNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace vorn::gateway
