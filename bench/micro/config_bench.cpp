// Loading a large configuration: expansion, decoding, defaults and validation of a document
// of 1,000 services with 5 routes each (every path distinct), as start-up and each reload do.
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "config/config.h"

namespace {

std::string largeDocument(int services, int routesPerService) {
  std::string doc = R"({"version": "bench", "server": {"listen": ":8080", "max_body_bytes": "8MB"}, "services": [)";
  for (int s = 0; s < services; ++s) {
    if (s > 0) doc += ',';
    fmt::format_to(std::back_inserter(doc),
                   R"({{"name": "svc{0}", "targets": ["http://127.0.0.1:{1}", "http://127.0.0.1:{2}"], )"
                   R"("timeout": "10s", "retries": 2, "health_check": {{"path": "/healthz"}}, "routes": [)",
                   s, 20000 + s % 1000, 21000 + s % 1000);
    for (int r = 0; r < routesPerService; ++r) {
      if (r > 0) doc += ',';
      fmt::format_to(std::back_inserter(doc),
                     R"({{"name": "r{1}", "paths": ["/svc{0}/r{1}/{{id}}"], "methods": ["GET", "POST"], )"
                     R"("max_body_bytes": "1MB"}})",
                     s, r);
    }
    doc += "]}";
  }
  doc += "]}";
  return doc;
}

void BM_ParseGatewayEnv(benchmark::State& state) {
  const std::string doc = largeDocument(1000, 5);
  const vorn::config::EnvLookup noEnv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  {
    auto g = vorn::config::ParseGatewayEnv(doc, noEnv);
    if (!g || g->RouteCount() != 5000) {
      state.SkipWithError(g ? "wrong route count" : g.error().Message().c_str());
      return;
    }
  }
  for (auto _ : state) {
    auto g = vorn::config::ParseGatewayEnv(doc, noEnv);
    benchmark::DoNotOptimize(g);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_ParseGatewayEnv)->Unit(benchmark::kMillisecond);

}  // namespace
