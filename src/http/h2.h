// HTTP/2 server connections (nghttp2): called by the server for a connection that
// negotiated "h2" by ALPN or opened with the cleartext prior-knowledge preface.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/server.h"
#include "http/stream.h"

namespace vorn::http {

// Serves the connection until it ends. `preread` holds bytes already read from the stream
// (the cleartext preface when detected by peeking). Returns when the connection is closed.
asio::awaitable<void> ServeH2(Server& srv, std::unique_ptr<Stream> s, std::string preread);

// The cleartext HTTP/2 connection preface.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace vorn::http
