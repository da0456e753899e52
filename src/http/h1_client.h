// The upstream half of the HTTP/1.1 wire format without I/O: the request-head writer and a
// strict, zero-copy response-head parser (the views point into the caller's buffer). The
// client transport drives them; response bodies that are chunked go through
// h1::ChunkedDecoder, their trailers through h1::ParseFieldBlock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/h1_parser.h"
#include "http/header.h"

namespace vorn::http::h1 {

// A response head that is not well-formed HTTP/1.1 (the message names the fault).
const base::Error& ErrMalformedResponse();
// A response head larger than the caller's limit.
const base::Error& ErrResponseHeadTooLarge();

// How the body of a request we send is framed.
struct RequestFraming {
  enum class kind { none, length, chunked };
  kind body = kind::none;
  int64_t contentLength = 0;  // with kind::length

  static RequestFraming NoBody() { return {}; }
  static RequestFraming Length(int64_t n) { return {kind::length, n}; }
  static RequestFraming Chunked() { return {kind::chunked, 0}; }
};

// Appends "METHOD target HTTP/1.1", Host, the fields of `fields` in order with their names as
// stored, then the framing field: "Content-Length: N" for a known length (0 included),
// "Transfer-Encoding: chunked" for a body of unknown length, nothing without a body.
// Host, Content-Length and Transfer-Encoding in `fields` are left out (the arguments decide
// them). Nothing else is added or removed: removing hop-by-hop fields is the caller's work.
// Refuses an invalid method, target or host, a field name that is not a token and CR, LF or
// NUL in a value; `out` is then left as it was.
base::Status AppendRequestHead(std::string& out, std::string_view method, std::string_view target,
                               std::string_view host, const Header& fields, const RequestFraming& framing);

// Finds the end of a response head in buf, scanning incrementally like FindHeadEnd (`st`
// carries the position between calls). Returns the head length including the blank line, or
// 0 when more bytes are needed. Fails with ErrResponseHeadTooLarge as soon as maxBytes bytes
// hold no complete head (so a buffer of maxBytes suffices), and with ErrMalformedResponse for
// a bare LF.
base::Result<size_t> FindResponseHeadEnd(std::string_view buf, HeadScan& st, size_t maxBytes);

// How the response body ends.
enum class BodyFraming {
  none,     // no body: 1xx, 204, 304, or the answer to HEAD
  length,   // contentLength bytes
  chunked,  // the chunked coding is the final transfer coding
  close,    // read until the server closes the connection
};

struct ResponseHead {
  int minor = 1;  // HTTP/1.minor
  int status = 0;
  std::string_view reason;        // may be empty
  std::vector<FieldView> fields;  // every field in order, framing and Connection included

  BodyFraming framing = BodyFraming::close;
  int64_t contentLength = -1;  // the Content-Length value, -1 when absent
  bool connClose = false;      // "Connection: close"
  bool connKeepAlive = false;  // "Connection: keep-alive"
  bool connUpgrade = false;    // "Connection: upgrade"
  // The connection can carry another request once this body has been read: HTTP/1.1
  // without "close", HTTP/1.0 with "keep-alive"; never after a body read until close or a 101.
  bool keepAlive = false;
  std::string_view upgrade;  // the Upgrade field of a 101
  // Field names listed in Connection (hop-by-hop for this response).
  std::vector<std::string_view> connTokens;

  void Reset();
};

// Parses a complete head as found by FindResponseHeadEnd. `headRequest` tells that the request
// was HEAD, whose answer has no body whatever its fields say. Errors wrap
// ErrMalformedResponse.
base::Status ParseResponseHead(std::string_view head, bool headRequest, ResponseHead& out);

}  // namespace vorn::http::h1
