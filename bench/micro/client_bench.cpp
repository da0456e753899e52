// The upstream transport per round trip: a request through a pooled connection to a minimal
// server on the same io_context (so the figure is the CPU of both ends, loopback included),
// its response body read to the end; nanoseconds per round trip.

#include <cstring>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/client.h"

namespace {

using namespace vorn::http;
namespace aw = boost::asio;
using aw::ip::tcp;

const std::string kResponse =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
    "29\r\n\r\n{\"id\":7,\"name\":\"seven\",\"a\":1}";

// Answers every request with kResponse; skips Content-Length bodies.
aw::awaitable<void> serveConn(tcp::socket s) {
  std::string buf;
  char tmp[16384];
  size_t skip = 0;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(aw::buffer(tmp), aw::as_tuple(aw::use_awaitable));
    if (ec) co_return;
    buf.append(tmp, n);
    std::string out;
    for (;;) {
      if (skip > 0) {
        size_t k = std::min(skip, buf.size());
        buf.erase(0, k);
        skip -= k;
        if (skip > 0) break;
      }
      size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) break;
      size_t cl = buf.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) skip = std::stoul(buf.substr(cl + 16));
      buf.erase(0, end + 4);
      out += kResponse;
    }
    if (!out.empty()) {
      auto [wec, wn] = co_await aw::async_write(s, aw::buffer(out), aw::as_tuple(aw::use_awaitable));
      if (wec) co_return;
    }
  }
}

aw::awaitable<void> acceptLoop(tcp::acceptor& a) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(aw::as_tuple(aw::use_awaitable));
    if (ec) co_return;
    aw::co_spawn(a.get_executor(), serveConn(std::move(s)), aw::detached);
  }
}

class strBody final : public Body {
 public:
  explicit strBody(std::string_view d) : d_(d) {}
  aw::awaitable<vorn::base::Result<size_t>> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), d_.size() - off_);
    std::memcpy(buf.data(), d_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  void Close() override {}
  int64_t Length() const override { return int64_t(d_.size()); }

 private:
  std::string_view d_;
  size_t off_ = 0;
};

void roundTrips(benchmark::State& state, size_t bodySize) {
  aw::io_context io;
  tcp::acceptor acc(io, {aw::ip::make_address("127.0.0.1"), 0});
  aw::co_spawn(io, acceptLoop(acc), aw::detached);
  auto t = *Transport::New({});
  std::string host = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  std::string payload(bodySize, 'p');
  aw::co_spawn(
      io,
      [](benchmark::State& state, Transport& t, aw::io_context& io, std::string host,
         std::string payload) -> aw::awaitable<void> {
        Context ctx(io.get_executor());
        ClientRequest req;
        req.Host = host;
        req.Target = "/api/items/7";
        req.Headers.Add("Accept", "application/json");
        req.Headers.Add("X-Request-Id", "01HV7Z8Y9X0W1V2U3T4S5R6Q7P");
        req.Ctx = &ctx;
        if (!payload.empty()) req.Method = "POST";
        char buf[4096];
        for (auto _ : state) {
          strBody b(payload);
          if (!payload.empty()) {
            req.BodyStream = &b;
            req.ContentLength = int64_t(payload.size());
          }
          auto r = co_await t.RoundTrip(req);
          if (!r) {
            state.SkipWithError(r.error().Message().c_str());
            break;
          }
          for (;;) {
            auto n = co_await (*r)->BodyStream->Read(buf);
            if (!n || *n == 0) break;
          }
        }
        io.stop();
      }(state, *t, io, host, payload),
      aw::detached);
  io.run();
}

// The floor: the same exchange written and read by hand on one socket.
void BM_RawSocketRoundTripGET(benchmark::State& state) {
  aw::io_context io;
  tcp::acceptor acc(io, {aw::ip::make_address("127.0.0.1"), 0});
  aw::co_spawn(io, acceptLoop(acc), aw::detached);
  aw::co_spawn(
      io,
      [](benchmark::State& state, aw::io_context& io, tcp::endpoint ep) -> aw::awaitable<void> {
        tcp::socket s(io);
        co_await s.async_connect(ep, aw::use_awaitable);
        s.set_option(tcp::no_delay(true));
        std::string req = "GET /api/items/7 HTTP/1.1\r\nHost: " + ep.address().to_string() +
                          "\r\nAccept: application/json\r\nX-Request-Id: 01HV7Z8Y9X0W1V2U3T4S5R6Q7P\r\n\r\n";
        char buf[4096];
        for (auto _ : state) {
          co_await aw::async_write(s, aw::buffer(req), aw::use_awaitable);
          size_t got = 0;
          while (got < kResponse.size()) got += co_await s.async_read_some(aw::buffer(buf), aw::use_awaitable);
        }
        io.stop();
      }(state, io, acc.local_endpoint()),
      aw::detached);
  io.run();
}
BENCHMARK(BM_RawSocketRoundTripGET);

void BM_TransportRoundTripGET(benchmark::State& state) { roundTrips(state, 0); }
BENCHMARK(BM_TransportRoundTripGET);

void BM_TransportRoundTripPOST1KiB(benchmark::State& state) { roundTrips(state, 1024); }
BENCHMARK(BM_TransportRoundTripPOST1KiB);

void BM_TransportRoundTripPOST64KiB(benchmark::State& state) { roundTrips(state, 65536); }
BENCHMARK(BM_TransportRoundTripPOST64KiB);

}  // namespace
