// Per-request guards: the concurrency gate's uncontended path (plain and awaited), client
// address resolution behind a chain of trusted proxies, the IP filter, CORS on a plain
// request and the request-path check.
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/h2_util.h"
#include "ratelimit/concurrency.h"
#include "security/filters.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vorn::http::Request;

void BM_GateTryAcquireRelease(benchmark::State& state) {
  auto g = *vorn::ratelimit::NewConcurrency(1024, 1s);
  for (auto _ : state) {
    benchmark::DoNotOptimize(g->TryAcquire());
    g->Release();
  }
}
BENCHMARK(BM_GateTryAcquireRelease);

// As the front door does it: co_await Acquire (a coroutine frame from Asio's recycling cache).
void BM_GateAcquireAwaited(benchmark::State& state) {
  auto g = *vorn::ratelimit::NewConcurrency(1024, 1s);
  asio::io_context io;
  vorn::http::Context ctx(io.get_executor());
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          benchmark::DoNotOptimize(co_await g->Acquire(&ctx));
          g->Release();
        }
      },
      asio::detached);
  io.run();
}
BENCHMARK(BM_GateAcquireAwaited);

Request proxiedRequest(std::string remote, std::string xff) {
  Request r;
  r.RemoteAddr = std::move(remote);
  r.Headers.Add("Host", "api.example.com");
  r.Headers.Add("User-Agent", "bench/1.0");
  r.Headers.Add("Accept", "*/*");
  r.Headers.Add("X-Forwarded-For", xff);
  r.Headers.Add("X-Forwarded-Proto", "https");
  return r;
}

// Peer and two more hops are trusted; the client is the third element from the right.
void BM_ClientIPResolveChain(benchmark::State& state) {
  auto cip = *vorn::security::NewClientIP({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}, "");
  auto r = proxiedRequest("10.0.0.5:41234", "198.51.100.1, 203.0.113.7, 172.16.4.4, 10.1.1.1");
  for (auto _ : state) benchmark::DoNotOptimize(cip.Resolve(r));
}
BENCHMARK(BM_ClientIPResolveChain);

void BM_ClientIPResolveChainIPv6(benchmark::State& state) {
  auto cip = *vorn::security::NewClientIP({"2001:db8:ffff::/48", "fd00::/8"}, "");
  auto r = proxiedRequest("[2001:db8:ffff::10]:41234", "2001:db8:1:2:3:4:5:6, fd00::1:2, 2001:db8:ffff::11");
  for (auto _ : state) benchmark::DoNotOptimize(cip.Resolve(r));
}
BENCHMARK(BM_ClientIPResolveChainIPv6);

void BM_ClientIPResolveUntrusted(benchmark::State& state) {
  auto cip = *vorn::security::NewClientIP({"10.0.0.0/8"}, "");
  auto r = proxiedRequest("198.51.100.20:41234", "203.0.113.7");
  for (auto _ : state) benchmark::DoNotOptimize(cip.Resolve(r));
}
BENCHMARK(BM_ClientIPResolveUntrusted);

void BM_IPFilterAllowed(benchmark::State& state) {
  auto f = *vorn::security::NewIPFilter({"198.51.100.0/24", "203.0.113.0/24", "2001:db8::/32"},
                                        {"203.0.113.128/25", "192.0.2.0/24"});
  vorn::security::Addr a = *vorn::base::ParseAddr("203.0.113.7");
  for (auto _ : state) benchmark::DoNotOptimize(f.Allowed(a));
}
BENCHMARK(BM_IPFilterAllowed);

// A plain cross-origin request: Vary, Allow-Origin and Expose-Headers set on a fresh header.
void BM_CORSApplyPlain(benchmark::State& state) {
  vorn::config::PluginConfig pc;
  pc.origins = {"https://app.example.com", "https://admin.example.com"};
  auto c = *vorn::security::NewCORS(pc);
  Request r;
  r.Method = "GET";
  r.Headers.Add("Origin", "https://admin.example.com");
  for (auto _ : state) {
    vorn::http::Header h;
    benchmark::DoNotOptimize(c.Apply(h, r));
  }
}
BENCHMARK(BM_CORSApplyPlain);

void BM_SafePath(benchmark::State& state) {
  Request r;
  vorn::http::SplitTarget(r, "/api/v1/customers/12345/orders/67890/items?limit=10&after=abc");
  for (auto _ : state) benchmark::DoNotOptimize(vorn::security::SafePath(r));
}
BENCHMARK(BM_SafePath);

}  // namespace
