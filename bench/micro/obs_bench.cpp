// Observability hot paths: recording a finished request in a route's statistics (one thread
// and several on the same route), parsing an incoming traceparent, making a request id,
// and a whole metrics exposition with 1,000 routes.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "obs/ids.h"
#include "obs/metrics.h"

namespace {

using namespace vorn;

void BM_RouteStatsObserve(benchmark::State& state) {
  // Static so that under Threads(2) both threads share one Metrics and the same route, timing
  // Observe with two writers on one route.
  static obs::Metrics m;
  auto rs = m.Route("bench");
  int64_t d = 0;
  for (auto _ : state) {
    rs->Observe(200, d, 512, 2048);
    // Steps of 7,654,321 wrap below 2,000,000,000: the 262nd step reaches 2,005,432,102, which
    // wraps to 5,432,102.
    d = (d + 7'654'321) % 2'000'000'000;  // walk across the buckets
  }
}
BENCHMARK(BM_RouteStatsObserve)->Threads(1)->Threads(2);

void BM_ParseTraceparent(benchmark::State& state) {
  const std::string h = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  for (auto _ : state) {
    auto s = obs::ParseTraceparent(h);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ParseTraceparent);

void BM_WriteTraceparent(benchmark::State& state) {
  obs::Span s = obs::NewRootSpan();
  char out[obs::kTraceparentLen];
  for (auto _ : state) {
    s.WriteTraceparent(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteTraceparent);

void BM_NewULID(benchmark::State& state) {
  for (auto _ : state) {
    std::string id = obs::NewULID();
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_NewULID);

// Writes into a caller's buffer; beside BM_NewULID it shows what returning a std::string adds.
void BM_WriteULID(benchmark::State& state) {
  char out[obs::kULIDLen];
  for (auto _ : state) {
    obs::WriteULID(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteULID);

// Counts and drops the bytes, so the exposition benchmark times formatting without any I/O.
class DiscardWriter final : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view p) override {
    bytes += p.size();
    return p.size();
  }
  size_t bytes = 0;
};

void BM_WritePrometheus1000Routes(benchmark::State& state) {
  obs::Metrics m;
  for (int i = 0; i < 1000; ++i) {
    auto rs = m.Route(fmt::format("service-{}/route-{}", i / 10, i));
    // Each route gets 20 observations cycling status 200, 300, 400, 500 with durations j ×
    // 3,000,000, spread over 100 services of 10 routes each (i / 10).
    for (int j = 0; j < 20; ++j) rs->Observe(200 + 100 * (j % 4), int64_t{j} * 3'000'000, 100, 1000);
  }
  for (int i = 0; i < 50; ++i) {
    m.Counter("vorn_upstream_requests_total", {"service", fmt::format("s{}", i), "target", "http://10.0.0.1:80"});
    m.Gauge([] { return 1.0; }, "vorn_upstream_healthy",
            {"service", fmt::format("s{}", i), "target", "http://10.0.0.1:80"});
  }
  size_t bytes = 0;
  for (auto _ : state) {
    DiscardWriter w;
    m.WritePrometheus(w);
    // Only the last iteration's size is kept; bytes processed multiply it by the iteration count.
    bytes = w.bytes;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WritePrometheus1000Routes)->Unit(benchmark::kMillisecond);

}  // namespace
