// The reverse-proxy engine: turns a served request into an upstream request, sends it
// through a replaceable RoundTripper and relays the answer, streaming bodies both ways with
// bounded memory. Upstream pools plug in the director, the transport, the copy buffers, the
// response hook and the error handler.
//
// What the engine does on its own:
// - the outgoing request starts as a copy of the incoming one (method, escaped path and
//   query, Host, fields, body, trailers, context); the director then edits it;
// - hop-by-hop fields ("Connection" and the fields it names, "Keep-Alive",
//   "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization", "Te" except the value
//   "trailers", "Trailer", "Transfer-Encoding", "Upgrade") are removed in both directions;
//   a request that asked for an upgrade keeps "Connection: Upgrade" and its "Upgrade";
// - the peer's address is appended to "X-Forwarded-For" (after the values already there,
//   joined with ", ");
// - a query holding ";" or a malformed %-escape is re-encoded (ReencodeQuery);
// - a 101 answer to a request that asked for that upgrade becomes a byte tunnel between
//   the two connections; any other answer to an upgrade request is relayed as an ordinary
//   response;
// - bodies of unknown length and event streams are flushed to the client as they arrive;
//   trailers are forwarded;
// - transport errors and response-hook errors go to the error handler; an upstream body
//   that breaks after the response head was sent aborts the client response (the client
//   sees an incomplete answer, never a truncated complete one).
//
// Threads: one ReverseProxy is configured once and then shared read-only by every worker.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "http/client.h"
#include "http/header.h"
#include "http/request.h"

namespace vorn::http {

// Copy buffers shared by every request (any thread).
class BufferPool {
 public:
  virtual ~BufferPool() = default;
  virtual std::vector<char> Get() = 0;
  virtual void Put(std::vector<char> buf) = 0;
};

// The error "backend tried to switch protocol %q when %q was requested" (a 101 for another
// protocol, or for a request that asked for none) wraps this.
const base::Error& ErrUpgradeMismatch();

class ReverseProxy final : public Handler {
 public:
  // Edits the outgoing request before it is sent: target scheme and host, path, Host field,
  // header fields. Called once per request, after the copy and before the engine removes
  // hop-by-hop fields and appends "X-Forwarded-For". The incoming request's header fields
  // have moved to `out` by then: `in.Headers` is empty in every hook, and holds the fields
  // as forwarded once ServeHTTP has relayed the response.
  using DirectorFunc = std::function<void(ClientRequest& out, Request& in)>;
  // Sees the upstream response before its head reaches the client; an error discards the
  // response and goes to the error handler. The hook may read the upstream body (it runs on
  // the request's executor, with `resp` and `in` alive until it completes) and may replace
  // it (setting BodyReplaced): a replaced body is relayed with the fields the hook left (its
  // own Content-Length) and without the upstream's trailers.
  using ResponseHookFunc = std::function<asio::awaitable<base::Status>(ClientResponse& resp, Request& in)>;
  // Answers a failed request (nothing has been sent to the client yet).
  using ErrorHandlerFunc = std::function<asio::awaitable<void>(ResponseWriter& w, Request& in, base::Error err)>;

  DirectorFunc Director;                    // may be empty
  std::shared_ptr<RoundTripper> Transport;  // required
  std::shared_ptr<BufferPool> Buffers;      // empty: a 32 KiB buffer per request
  ResponseHookFunc ModifyResponse;          // may be empty
  ErrorHandlerFunc ErrorHandler;            // empty: 502 with an empty body

  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override;
};

// Removes the hop-by-hop fields listed above from h ("Te: trailers" survives as it is).
void RemoveHopByHop(Header& h);

// True when the query needs re-encoding: it holds ";" or a "%" not followed by two hex digits.
bool QueryNeedsReencoding(std::string_view rawQuery);
// The query parsed and written again in the standard form: pairs split on "&"; a pair
// holding ";" or a malformed escape is dropped; "+" and %XX are decoded; then the pairs are
// written sorted by key (stable for equal keys), key and value escaped with "+" for space and
// %XX (upper-case hex) for every byte but letters, digits and "-_.~", as "key=value" joined
// by "&".
std::string ReencodeQuery(std::string_view rawQuery);

// The pairs of a query in their order, parsed as ReencodeQuery parses them (malformed pairs
// dropped, "+" and %XX decoded).
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
QueryPairs ParseQuery(std::string_view rawQuery);
// The pairs sorted by name (stable, so each name keeps its values in order) and written as
// ReencodeQuery writes them.
std::string EncodeQuery(QueryPairs& pairs);

}  // namespace vorn::http
