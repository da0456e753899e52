// The TCP connect step of upstream connections.
#include "http/dial.h"

#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "http/server.h"

namespace vorn::http {

using asio::ip::tcp;

const base::Error& ErrDial() {
  static const base::Error e = base::Error::Sentinel("dial");
  return e;
}

namespace {

// Keep-alive probes on upstream connections: 30 s idle, then every 10 s, 3 probes.
constexpr int kKeepAliveIdle = 30, kKeepAliveInterval = 10, kKeepAliveProbes = 3;

// "host:port", with brackets around an IPv6 address.
std::string joinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Error dialError(const std::string& addr, std::string_view reason) {
  return base::Error::Wrap(ErrDial(), fmt::format("dial tcp {}: {}", addr, reason));
}

// Resolves and connects without a bound; the caller bounds the whole.
asio::awaitable<base::Result<tcp::socket>> connect(asio::any_io_executor ex, const std::string& host, uint16_t port,
                                                   const std::string& addr) {
  std::vector<tcp::endpoint> eps;
  boost::system::error_code ec;
  // A bracketed IPv6 literal is accepted as well as a bare one.
  std::string literal = host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2)
                                                                                      : host;
  auto ip = asio::ip::make_address(literal, ec);
  if (!ec) {
    eps.emplace_back(ip, port);
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                                          asio::as_tuple(asio::use_awaitable));
    if (rec) co_return base::Fail(dialError(addr, rec.message()));
    for (const auto& r : results) eps.push_back(r.endpoint());
    if (eps.empty()) co_return base::Fail(dialError(addr, "no addresses"));
  }
  boost::system::error_code last;
  for (const auto& ep : eps) {
    tcp::socket sock(ex);
    auto [cec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (!cec) co_return sock;
    last = cec;
    if (cec == asio::error::operation_aborted) break;
  }
  co_return base::Fail(dialError(addr, last.message()));
}

}  // namespace

asio::awaitable<base::Result<std::unique_ptr<Stream>>> Dial(asio::any_io_executor ex, std::string host, uint16_t port,
                                                            std::chrono::nanoseconds connectTimeout) {
  using namespace asio::experimental::awaitable_operators;
  std::string addr = joinHostPort(host, port);
  std::optional<base::Result<tcp::socket>> r;
  if (connectTimeout > std::chrono::nanoseconds::zero()) {
    asio::steady_timer timer(ex, connectTimeout);
    auto v = co_await (connect(ex, host, port, addr) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (v.index() != 0) co_return base::Fail(dialError(addr, "i/o timeout"));
    r.emplace(std::move(std::get<0>(v)));
  } else {
    r.emplace(co_await connect(ex, host, port, addr));
  }
  if (!*r) co_return base::Fail(r->error());
  tcp::socket sock = std::move(**r);
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  SetKeepAlive(sock, kKeepAliveIdle, kKeepAliveInterval, kKeepAliveProbes);
  co_return NewTCPStream(std::move(sock));
}

}  // namespace vorn::http
