// The front door's own cost per request: one access-log line formatted (finish with the
// access log on, into a sink that drops the bytes), and a whole pass through ServeHTTP
// (ids, trace span, client address, path check, gate, statistics, access log) around a
// handler that answers "ok", with an in-memory response writer instead of a connection.
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "gateway/gateway.h"
#include "gateway/request.h"
#include "http/context.h"
#include "mem_writer.h"

namespace {

namespace asio = boost::asio;
using namespace vorn;
using benchfx::memWriter;

class dropWriter : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view p) override { return p.size(); }
};

class okHandler : public http::Handler {
 public:
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (auto* st = gateway::stateOf(w)) st->route = "svc/ok";
    (void)r;
    co_await w.Write("ok");
  }
};

std::shared_ptr<gateway::compiled> generation(const std::shared_ptr<obs::Metrics>& m) {
  auto gen = std::make_shared<gateway::compiled>();
  gen->handler = std::make_shared<okHandler>();
  gen->clientIP = *security::NewClientIP({}, "");
  gen->bodyIdle = std::chrono::seconds(30);
  gen->accessLog = true;
  gen->metrics = m;
  gen->stats["svc/ok"] = m->Route("svc/ok");
  gen->stats["_unmatched"] = m->Route("_unmatched");
  return gen;
}

http::Request sampleRequest() {
  http::Request r;
  r.Method = "GET";
  r.Target = r.RawPath = r.Path = "/ok";
  r.Host = "example.com";
  r.Proto = "HTTP/1.1";
  r.RemoteAddr = "10.1.2.3:40000";
  r.ContentLength = 0;
  r.Headers.Add("User-Agent", "bench/1.0");
  r.Headers.Add("Accept", "*/*");
  return r;
}

void BM_AccessLogLine(benchmark::State& state) {
  auto m = obs::NewMetrics();
  gateway::Gateway gw(obs::Logger(std::make_shared<dropWriter>(), obs::LevelInfo), m);
  auto gen = generation(m);
  http::Request r = sampleRequest();
  memWriter inner;
  gateway::reqState st;
  st.start = http::Clock::now();
  st.requestID = "01HZX3M1Q0Y5K2B7C9D4E6F8GH";
  st.span = obs::NewRootSpan();
  st.client = base::ParseAddr("10.1.2.3").value();
  st.route = "svc/ok";
  gateway::respWriter w(inner, st);
  w.status = 200;
  w.bytes = 2;
  for (auto _ : state) gw.finish(*gen, w, r);
}
BENCHMARK(BM_AccessLogLine);

void frontDoor(benchmark::State& state, bool accessLog) {
  auto m = obs::NewMetrics();
  gateway::Gateway gw(obs::Logger(std::make_shared<dropWriter>(), obs::LevelInfo), m);
  auto gen = generation(m);
  gen->accessLog = accessLog;
  gw.Swap(gen);
  asio::io_context io;
  memWriter w;
  for (auto _ : state) {
    http::Request r = sampleRequest();
    http::Context ctx(io.get_executor());
    r.Ctx = &ctx;
    w.Reset();
    asio::co_spawn(io, gw.ServeHTTP(w, r), asio::detached);
    io.restart();
    io.run();
  }
}

void BM_FrontDoorAccessLogOn(benchmark::State& state) { frontDoor(state, true); }
void BM_FrontDoorAccessLogOff(benchmark::State& state) { frontDoor(state, false); }
BENCHMARK(BM_FrontDoorAccessLogOn);
BENCHMARK(BM_FrontDoorAccessLogOff);

// The part of a pass that is the benchmark's own scaffolding (a request copy, a context and
// a coroutine run on the loop), to subtract from the two above.
void BM_FrontDoorScaffolding(benchmark::State& state) {
  asio::io_context io;
  memWriter w;
  okHandler h;
  for (auto _ : state) {
    http::Request r = sampleRequest();
    http::Context ctx(io.get_executor());
    r.Ctx = &ctx;
    w.Reset();
    asio::co_spawn(io, h.ServeHTTP(w, r), asio::detached);
    io.restart();
    io.run();
  }
}
BENCHMARK(BM_FrontDoorScaffolding);

}  // namespace
