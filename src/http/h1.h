// HTTP/1.1 server connections: keep-alive, pipelining answered in order, strict framing,
// chunked bodies and trailers both ways, Expect: 100-continue, connection take-over.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/server.h"
#include "http/stream.h"

namespace vorn::http {

// Serves the connection until it ends. `preread` holds bytes already read from the stream
// (when the server peeked for the cleartext HTTP/2 preface).
//
// What the handler sees: Request::Headers without Host (in Request::Host; the authority of
// an absolute-form target wins), without Transfer-Encoding (a chunked body has
// ContentLength -1) and without Expect (100-continue is answered by the codec when the
// handler first reads the body); the Connection field stays, but the fields it names are
// removed (Upgrade excepted on an upgrade request), so a client cannot use it to strip
// fields set later. A malformed head or body framing is answered 400 (431 for a head over
// the largest header block, 417 for an unknown expectation, 505 for another HTTP version)
// and the connection closed, without calling the handler. The first request's head must
// arrive within the read-header time-out of the accept; later ones within the idle time-out
// (to their first byte) plus the read-header time-out.
asio::awaitable<void> ServeH1(Server& srv, std::unique_ptr<Stream> s, std::string preread);

}  // namespace vorn::http
