// The request and response model that handlers code against: Request (with its body
// stream and context), ResponseWriter, and Handler whose ServeHTTP is a coroutine. The
// HTTP/1.1 and HTTP/2 codecs implement the abstract parts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/netip.h"
#include "http/context.h"
#include "http/header.h"
#include "http/stream.h"

namespace vorn::http {

namespace asio = boost::asio;

// Sentinels of body reading and response writing.
const base::Error& ErrBodyTooLarge();        // "http: request body too large"
const base::Error& ErrBodyReadAfterClose();  // "http: invalid Read on closed Body"
const base::Error& ErrHijacked();            // "http: connection has been hijacked"
const base::Error& ErrAbortHandler();        // "http: abort Handler" (writes after ResponseWriter::Abort)
// A read or write ran past the connection's deadline (ResponseController, time-outs).
const base::Error& ErrTimeout();  // "i/o timeout"

// A request body: read in order, once. Owned by the codec; valid while the handler runs.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to buf.size() bytes; 0 bytes with no error only at the end of the body.
  // Honours the connection's read deadline and the request's cancellation.
  virtual asio::awaitable<base::Result<size_t>> Read(std::span<char> buf) = 0;
  // Discards the rest (the codec may then keep the connection).
  virtual void Close() = 0;
  // Bytes announced by Content-Length, or -1 when unknown.
  virtual int64_t Length() const = 0;
};

struct Request {
  std::string Method;
  std::string Target;     // the request target exactly as sent ("/a%20b?x=1")
  std::string RawPath;    // the path as sent, still percent-encoded, without the query
  std::string Path;       // RawPath percent-decoded (invalid escapes kept as sent)
  std::string RawQuery;   // after '?', without it; "" when none
  bool HasQuery = false;  // true when the target held a '?' (even with an empty query)
  std::string Host;       // Host header (HTTP/1.1) or :authority (HTTP/2)
  std::string Scheme;     // "http" or "https" (":scheme" on HTTP/2, else by the connection)
  std::string Proto;      // "HTTP/1.1", "HTTP/1.0", "HTTP/2.0"
  int ProtoMajor = 1, ProtoMinor = 1;
  Header Headers;              // canonical names; Host is not among them
  Header Trailers;             // filled once the body has been read to its end
  int64_t ContentLength = -1;  // -1 unknown (chunked / HTTP/2 without content-length)
  Body* BodyStream = nullptr;  // never null while the handler runs (an empty body for none)
  std::string RemoteAddr;      // "ip:port" of the peer
  base::IPAddr RemoteIP;
  const TLSState* TLS = nullptr;  // null on plain connections
  Context* Ctx = nullptr;         // never null while the handler runs
  // Set by the codec when the client asked to upgrade (Connection: upgrade + Upgrade).
  std::string Upgrade;
  // Field names (canonical) a forwarder removes from the trailers as well as from the
  // header, besides those that TrailerFieldForbidden names; set by the route. Not owned.
  const std::vector<std::string>* TrailerStrip = nullptr;
};

// Sets the connection's read and write deadlines while a request runs (a zero time point
// clears a deadline). On HTTP/2 the deadlines apply to this stream.
class ResponseController {
 public:
  virtual ~ResponseController() = default;
  virtual void SetReadDeadline(Clock::time_point at) = 0;
  virtual void SetWriteDeadline(Clock::time_point at) = 0;
};

// A connection taken over for a protocol upgrade: the stream and any bytes the codec had
// already read past the request. The new owner closes it. The server still counts the
// connection until the handler returns: shutdown ends it through `stop` after the drain.
struct Hijacked {
  std::unique_ptr<Stream> stream;
  std::string buffered;
  // Ends when the server shuts down or closes: the owner then closes the connection. Owned
  // by the codec, valid until the handler returns; null when the codec has none.
  Context* stop = nullptr;
  // How long the connection may stay silent in both directions (the server's idle
  // time-out); zero: no limit.
  std::chrono::nanoseconds idleTimeout{0};
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Response header fields; changes after the header was sent have no effect (except for
  // fields named in "Trailer" and those set through Trailers()).
  virtual Header& Headers() = 0;
  // Trailer fields sent after the body (chunked HTTP/1.1 or HTTP/2 trailers).
  virtual Header& Trailers() = 0;
  // Records the status. 1xx statuses (except 101) are interim answers: they are queued with
  // the current header fields and sent at the next Write or Flush; the final status can
  // still be set afterwards. Only the first final status counts.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (sending the header first, status 200 when none was set). Completes
  // when the bytes are handed to the connection (back-pressure); honours the write deadline.
  virtual asio::awaitable<base::Status> Write(std::string_view data) = 0;
  // Sends what is buffered (header included) now.
  virtual asio::awaitable<base::Status> Flush() = 0;
  virtual ResponseController& Controller() = 0;
  // Takes over the connection (HTTP/1.1 only; HTTP/2 answers ErrHijacked-free error
  // "http: hijack not supported"). After a 101 was written the caller owns the bytes.
  virtual asio::awaitable<base::Result<Hijacked>> Hijack() = 0;
  // True once the header was sent.
  virtual bool HeaderWritten() const = 0;
  virtual int Status() const = 0;            // the final status set so far (0 before)
  virtual int64_t BytesWritten() const = 0;  // body bytes written
  // Cuts the response so that the client cannot take it as complete: when the handler
  // returns, HTTP/1.1 closes the connection without ending the body and HTTP/2 resets the
  // stream. Writes fail from now on (ErrAbortHandler); the handler should return soon.
  // Not a failure of the handler: nothing is logged.
  virtual void Abort() = 0;
  virtual bool Aborted() const = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Serves one request. The codec completes the response when this returns (ending the body
  // or chunked stream, sending a 200 when nothing was written), unless the writer was
  // aborted. An exception escaping here is an unexpected failure: the front door's business;
  // the codec only logs it and cuts the response.
  virtual asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

}  // namespace vorn::http
