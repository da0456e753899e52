// The TCP connect step of upstream connections.
#include "http/dial.h"

#include <memory>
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

const base::Error& ErrDialTimeout() {
  static const base::Error e = base::Error::Wrap(ErrDial(), "dial timeout");
  return e;
}

namespace {

// Keep-alive probes on upstream connections: 30 s idle, then every 10 s, 3 probes.
constexpr int kKeepAliveIdle = 30, kKeepAliveInterval = 10, kKeepAliveProbes = 3;

// "host:port", with brackets around an IPv6 address.
std::string joinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos && host.front() != '[') return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Error dialError(const std::string& addr, std::string_view reason) {
  return base::Error::Wrap(ErrDial(), fmt::format("dial tcp {}: {}", addr, reason));
}

base::Error dialTimeout(const std::string& addr) {
  return base::Error::Wrap(ErrDialTimeout(), fmt::format("dial tcp {}: i/o timeout", addr));
}

// A name lookup in flight. The system resolver runs it on a thread of its own where it
// cannot be interrupted, so a lookup outliving the time-out finishes on its own, holding
// this state, while the dial has already failed.
struct pendingLookup {
  explicit pendingLookup(const asio::any_io_executor& ex) : resolver(ex), wake(ex) {}
  tcp::resolver resolver;
  asio::steady_timer wake;  // cancelled when the answer is in
  bool done = false;
  boost::system::error_code ec;
  std::vector<tcp::endpoint> eps;
};

// The addresses of `host`: an IP address as it is, a name through the resolver, which must
// answer by `deadline`.
asio::awaitable<base::Result<std::vector<tcp::endpoint>>> lookup(
    asio::any_io_executor ex, const std::string& host, uint16_t port, const std::string& addr,
    std::optional<asio::steady_timer::time_point> deadline) {
  boost::system::error_code ec;
  // A bracketed IPv6 literal is accepted as well as a bare one.
  std::string literal =
      host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
  auto ip = asio::ip::make_address(literal, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(ip, port)};

  auto p = std::make_shared<pendingLookup>(ex);
  p->wake.expires_at(deadline ? *deadline : asio::steady_timer::time_point::max());
  p->resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                            [p](const boost::system::error_code& rec, const tcp::resolver::results_type& results) {
                              p->ec = rec;
                              for (const auto& r : results) p->eps.push_back(r.endpoint());
                              p->done = true;
                              p->wake.cancel();
                            });
  auto [wec] = co_await p->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!p->done) {
    // The deadline passed, or the dial itself was cancelled.
    p->resolver.cancel();
    co_return base::Fail(wec ? dialError(addr, wec.message()) : dialTimeout(addr));
  }
  if (p->ec) co_return base::Fail(dialError(addr, p->ec.message()));
  if (p->eps.empty()) co_return base::Fail(dialError(addr, "no addresses"));
  co_return std::move(p->eps);
}

// Tries the addresses in order; the caller bounds the whole.
asio::awaitable<base::Result<tcp::socket>> connect(asio::any_io_executor ex, const std::vector<tcp::endpoint>& eps,
                                                   const std::string& addr) {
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
  bool bounded = connectTimeout > std::chrono::nanoseconds::zero();
  std::optional<asio::steady_timer::time_point> deadline;
  if (bounded) deadline = asio::steady_timer::clock_type::now() + connectTimeout;
  auto eps = co_await lookup(ex, host, port, addr, deadline);
  if (!eps) co_return base::Fail(eps.error());
  std::optional<base::Result<tcp::socket>> r;
  if (bounded) {
    asio::steady_timer timer(ex, *deadline);
    auto v = co_await (connect(ex, *eps, addr) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (v.index() != 0) co_return base::Fail(dialTimeout(addr));
    r.emplace(std::move(std::get<0>(v)));
  } else {
    r.emplace(co_await connect(ex, *eps, addr));
  }
  if (!*r) co_return base::Fail(r->error());
  tcp::socket sock = std::move(**r);
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  SetKeepAlive(sock, kKeepAliveIdle, kKeepAliveInterval, kKeepAliveProbes);
  co_return NewTCPStream(std::move(sock));
}

}  // namespace vorn::http
