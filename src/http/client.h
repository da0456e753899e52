// The upstream HTTP/1.1 client transport: connection pools per target and per worker,
// connect, TLS handshake, response-header and expect-continue time-outs, idle expiry,
// and a cap on connections per target. The reverse-proxy engine, the upstream pools and
// the identity providers send their requests through it.
//
// Threads: one Transport is shared by every worker. RoundTrip runs on the executor of the
// request's context (a worker's io_context); idle connections are kept per executor, so a
// connection is only ever used on the executor that opened it. The connection count per
// target, which the optional cap limits, is process-wide.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "http/context.h"
#include "http/header.h"
#include "http/request.h"
#include "http/stream.h"

namespace vorn::http {

class TLSClientConfig;  // tls.h

// Errors of a round trip, besides those of Dial (ErrDial) and ConnectTLS, and
// ErrUnexpectedEOF() (stream.h) for a response body that ends before its announced end.
// Every error that reports a time-out satisfies IsTimeout.
// No response header arrived within the response-header time-out (wraps ErrTimeout()):
// "timeout awaiting response headers".
const base::Error& ErrResponseHeaderTimeout();
// The upstream closed the connection before a complete response head (not a time-out):
// "upstream closed the connection before answering" (wraps ErrEOF() when it was an EOF).
const base::Error& ErrUpstreamClosed();
// The transport was closed while the request waited for a connection: "transport closed".
const base::Error& ErrTransportClosed();

// True when the error reports a time-out of any kind: ErrTimeout() (i/o timeout, which the
// response-header time-out and a dial time-out wrap) or ErrDeadlineExceeded().
bool IsTimeout(const base::Error& err);

struct TransportOptions {
  std::chrono::nanoseconds connectTimeout{std::chrono::seconds(2)};
  std::chrono::nanoseconds tlsHandshakeTimeout{std::chrono::seconds(5)};
  // From the request being written to the response head (per attempt); zero: none.
  std::chrono::nanoseconds responseHeaderTimeout{0};
  // How long a request with "Expect: 100-continue" waits for the interim answer before it
  // sends its body anyway.
  std::chrono::nanoseconds expectContinueTimeout{std::chrono::seconds(1)};
  // Idle pooled connections are closed after this long.
  std::chrono::nanoseconds idleConnTimeout{std::chrono::seconds(90)};
  // Idle connections kept per target (per worker); 0 or less: 256.
  int maxIdleConnsPerTarget = 256;
  // Open connections per target across all workers (idle and busy); 0: unlimited. A request
  // beyond it waits for a free connection, bounded only by its context.
  int maxConnsPerTarget = 0;
  size_t maxResponseHeaderBytes = 65536;
  size_t readBufferSize = 8192;
  size_t writeBufferSize = 8192;
  // TLS for "https" targets: roots, server name, client certificate. Null: a configuration
  // with the system's roots and no client certificate, made on first use.
  std::shared_ptr<TLSClientConfig> tls;
};

// One request as the transport sends it.
struct ClientRequest {
  std::string Method = "GET";
  std::string Scheme = "http";  // "http" or "https"
  // The target: "host:port", or "host" for the scheme's default port; IPv6 in brackets.
  std::string Host;
  // The request-target as sent: the escaped path, then "?" and the query when there is one.
  std::string Target = "/";
  // The Host field; empty: Host above.
  std::string HostHeader;
  // Fields sent in order as they are, except: Host, Content-Length and Transfer-Encoding are
  // decided by the transport, and a "User-Agent" with an empty value is left out (the way a
  // caller says "no User-Agent"; the transport never adds one). Removing hop-by-hop fields
  // is the caller's work.
  Header Headers;
  // The body, read once from its start; null: none. Not owned: the transport reads it but
  // never closes it. An upstream may answer before the whole body has been sent: the body
  // (and Trailers) may then still be read after RoundTrip returns, until the response body
  // has ended or been closed, so keep both alive that long.
  Body* BodyStream = nullptr;
  // With a body: its length, or -1 when unknown (the body is then sent chunked).
  int64_t ContentLength = 0;
  // Trailer fields sent after a chunked body, read once the body has ended. Not owned. Fields
  // that TrailerFieldForbidden names, and those in DropTrailers, are never sent.
  const Header* Trailers = nullptr;
  const std::vector<std::string>* DropTrailers = nullptr;  // canonical names; not owned
  // Cancellation and deadline of this round trip: when it ends, the attempt is abandoned
  // and its connection closed. Required; RoundTrip runs on its executor.
  Context* Ctx = nullptr;
  // The caller knows that sending this request twice does no harm (as for an idempotent
  // method): when a reused connection fails before any answer byte — the server closed it
  // just as the request went out — it is sent once more on another connection.
  bool Replayable = false;
};

// The writer of a request body that may still be sending it after RoundTrip returned (an
// upstream may answer before the whole body was sent).
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Stops the writer if it still runs and waits until it has ended; from then on nothing
  // reads the request body or its trailers. Run on the request's executor.
  virtual asio::awaitable<void> Stop() = 0;
};

// A response as received. Owned by the caller of RoundTrip.
struct ClientResponse {
  int Status = 0;
  std::string Reason;
  int ProtoMinor = 1;  // HTTP/1.x
  // Every field as received, in order, framing fields included.
  Header Headers;
  // Trailer fields of a chunked body, filled when the body has been read to its end.
  Header Trailers;
  // Content-Length of the body, -1 when unknown (chunked or until close). An answer that
  // has no body (HEAD, 204, 304) keeps the length its Content-Length field announces (0 when
  // there is none): the answer to HEAD tells what GET would send.
  int64_t ContentLength = -1;
  // The body; never null (an empty body when there is none). Reading it to the end and
  // closing it returns the connection to its pool when the response allows reuse; closing
  // it before the end closes the connection. Reads honour the request's context. Must be
  // closed (or destroyed) on the executor of the request.
  std::unique_ptr<Body> BodyStream;
  // After a 101: the connection, taken out of the pool (and no longer counted against
  // maxConnsPerTarget), and the bytes already read past the response head. The caller owns
  // both.
  std::unique_ptr<Stream> Upgraded;
  std::string UpgradedBuffered;
  // The request-body writer while it may still run; null when the body was sent whole (or
  // there was none) before RoundTrip returned.
  std::shared_ptr<BodyWriter> Writer;
  // Set by a response hook that closed the upstream body and put bytes of its own in
  // BodyStream (with a Content-Length of their count): the upstream's framing and trailers
  // no longer apply.
  bool BodyReplaced = false;

  // Stops the request-body writer and waits for it. Whoever receives a response from
  // RoundTrip calls this before the request body, its trailers or the request itself can be
  // destroyed, on every path (the writer may be suspended inside the body's Read). Closing
  // BodyStream alone only asks the writer to stop.
  asio::awaitable<void> StopWriter();
};

// What the reverse-proxy engine calls to send a request; the upstream pool replaces the
// plain Transport with its own attempt loop.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual asio::awaitable<base::Result<std::unique_ptr<ClientResponse>>> RoundTrip(ClientRequest& req) = 0;
};

class Transport final : public RoundTripper {
 public:
  // Fails only when the TLS settings cannot be built.
  static base::Result<std::shared_ptr<Transport>> New(TransportOptions opts);
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends one request and reads the response head. A pooled connection that turns out to
  // have been closed by the upstream is replaced by a fresh one without failing the
  // request when resending is safe (the body was not read yet, and the request is
  // idempotent or was not written at all). No redirects are followed, nothing is
  // decompressed. 1xx answers other than 101 are skipped (100 releases the body of an
  // "Expect: 100-continue" request).
  asio::awaitable<base::Result<std::unique_ptr<ClientResponse>>> RoundTrip(ClientRequest& req) override;

  // Closes the idle connections of every worker (posted to their executors); connections
  // in use close when their response ends. Any thread.
  void CloseIdleConnections();
  // CloseIdleConnections, and from now on a connection closes when its response ends;
  // requests still get connections (new ones). Any thread.
  void StopPooling();
  // CloseIdleConnections, and from now on nothing is pooled and waiters fail with
  // ErrTransportClosed. Any thread.
  void Close();

  const TransportOptions& Options() const;

  struct impl;

 private:
  explicit Transport(std::shared_ptr<impl> p) : p_(std::move(p)) {}
  std::shared_ptr<impl> p_;
};

// A request body read from bytes the caller keeps alive (and unchanged) while it is used.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string_view d) : d_(d) {}
  asio::awaitable<base::Result<size_t>> Read(std::span<char> buf) override;
  void Close() override {}
  int64_t Length() const override { return int64_t(d_.size()); }

 private:
  std::string_view d_;
  size_t off_ = 0;
};

// --- a plain client for small exchanges (identity providers) ---

struct FetchResponse {
  int status = 0;
  Header headers;
  std::string body;
};

// Sends method to url ("http://host[:port]/path?query" or "https://…") through `t` with
// `body` (empty: none; Content-Length is always sent for POST and PUT), waits at most
// `timeout` for the whole exchange (zero: only `ctx`) and reads at most `maxBody` bytes of
// the answer (more: an error "response body larger than N bytes"). `ctx` may be null: the
// call then runs on the calling coroutine's executor with its own context. `replayable`:
// as ClientRequest::Replayable.
asio::awaitable<base::Result<FetchResponse>> Fetch(Transport& t, std::string_view method, std::string_view url,
                                                   const Header& headers, std::string_view body,
                                                   std::chrono::nanoseconds timeout, size_t maxBody,
                                                   Context* ctx = nullptr, bool replayable = false);

}  // namespace vorn::http
