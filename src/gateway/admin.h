// The admin listener's pieces below the router: plain-text answers and the profiling
// endpoints under "/debug/pprof/" (CPU profile in pprof format, symbol lookup, heap summary,
// execution trace, command line, index). Every handler may run on any worker thread and
// hands its slow parts to the control thread; only one CPU profile or trace runs at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/request.h"

namespace vorn::gateway {

namespace asio = boost::asio;

// Status with a plain-text body ("Content-Type: text/plain; charset=utf-8", nosniff).
asio::awaitable<void> writePlain(http::ResponseWriter& w, int status, std::string_view text);

// The value of the first `name=value` pair of a raw query (not decoded); nullopt when absent.
std::optional<std::string_view> queryParam(std::string_view rawQuery, std::string_view name);

namespace pprof {

// "/debug/pprof/" and the named profiles below it ("heap"); other names answer 404.
asio::awaitable<void> Index(http::ResponseWriter& w, http::Request& r);
// The command line, arguments separated by NUL bytes.
asio::awaitable<void> Cmdline(http::ResponseWriter& w, http::Request& r);
// "?seconds=N" (default 30, below 60): a CPU profile in the pprof format.
asio::awaitable<void> Profile(http::ResponseWriter& w, http::Request& r);
// "num_symbols: 1", then "0x<pc> <name>" for each address of a POST body or GET query
// ("0x1+0x2"); more than 4096 addresses answer 400, a body over 128 KiB 413.
asio::awaitable<void> Symbol(http::ResponseWriter& w, http::Request& r);
// "?seconds=N" (default 1, below 60): per-thread CPU time sampled every 10 ms, as a Chrome
// trace-event JSON document.
asio::awaitable<void> Trace(http::ResponseWriter& w, http::Request& r);
// The allocator's statistics (glibc malloc_info XML).
asio::awaitable<void> Heap(http::ResponseWriter& w, http::Request& r);

// The function containing `pc` (demangled), from the dynamic symbols or the executable's
// own symbol table; "" when unknown.
std::string SymbolName(uintptr_t pc);

}  // namespace pprof

}  // namespace vorn::gateway
