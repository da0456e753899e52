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
asio::awaitable<void> ServeH1(Server& srv, std::unique_ptr<Stream> s, std::string preread);

}  // namespace vorn::http
