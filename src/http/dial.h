// Opening upstream connections: a TCP connection to host:port tried address by address
// within one time-out, set up for request traffic (no delay, keep-alive probes).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "http/stream.h"

namespace vorn::http {

// Wrapped by every error of the connect step ("dial tcp 127.0.0.1:1: Connection refused"),
// so that a failure to connect can be told from a failure on an open connection.
const base::Error& ErrDial();
// Wrapped by a connect step that ran out of time ("dial tcp host:port: i/o timeout"); itself
// wraps ErrDial(), so the transport can report it as a time-out and as a dial failure.
const base::Error& ErrDialTimeout();

// Connects to `host` (a name, resolved through the system's resolver, or an IP address,
// used as it is) on `port`, trying each address in order until one accepts. The whole is
// bounded by `connectTimeout` (zero: unbounded): "dial tcp host:port: i/o timeout".
asio::awaitable<base::Result<std::unique_ptr<Stream>>> Dial(asio::any_io_executor ex, std::string host, uint16_t port,
                                                            std::chrono::nanoseconds connectTimeout);

}  // namespace vorn::http
