// Rate limiting and API keys on the request path: Keyed::Allow for one client alone and with
// two threads (each its own client, so their shards usually differ), Global::Allow with one
// window (the compare-and-swap path) and with three (the mutex path), and APIKeys::Lookup of a
// consumer key and of an unknown key.
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/netip.h"
#include "ratelimit/gcra.h"
#include "security/consumers.h"

namespace {

using namespace std::chrono_literals;
namespace rl = vorn::ratelimit;

// Budgets large enough that every call is admitted: the benchmark measures the admitting path.
const std::vector<rl::Window> kOne{{1s, 1'000'000'000, 0}};
const std::vector<rl::Window> kThree{{1s, 1'000'000'000, 0}, {1min, 1'000'000'000, 0}, {1h, 1'000'000'000, 0}};

void BM_KeyedAllow(benchmark::State& state) {
  static std::shared_ptr<rl::Keyed> k;
  if (state.thread_index() == 0) k = rl::NewKeyed(200'000, kThree);
  vorn::base::IPAddr a;
  a.is4 = true;
  a.bytes = {192, 0, 2, static_cast<uint8_t>(state.thread_index() * 7 + 1)};
  const rl::Keyed::Addr key = a;
  for (auto _ : state) benchmark::DoNotOptimize(k->Allow(key));
}
BENCHMARK(BM_KeyedAllow)->Threads(1)->Threads(2)->UseRealTime();

void BM_GlobalAllow(benchmark::State& state) {
  auto g = rl::NewGlobal(state.range(0) == 1 ? kOne : kThree);
  for (auto _ : state) benchmark::DoNotOptimize(g->Allow());
}
BENCHMARK(BM_GlobalAllow)->Arg(1)->Arg(3);

void BM_APIKeysLookup(benchmark::State& state) {
  std::vector<vorn::config::Consumer> list;
  for (int i = 0; i < 100; ++i)
    list.push_back({fmt::format("c{}", i), {}, {fmt::format("consumer-key-0123456789-{}", i)}, {}, {}});
  vorn::config::Auth block;
  block.keys = {"route-key-0123456789abcdef"};
  auto keys = vorn::security::NewAPIKeys(vorn::security::NewConsumers(list), block);
  const std::string key = state.range(0) == 0 ? "consumer-key-0123456789-42" : "unknown-key-0123456789abcdef0123";
  for (auto _ : state) benchmark::DoNotOptimize(keys.Lookup(key));
}
BENCHMARK(BM_APIKeysLookup)->Arg(0)->Arg(1);

}  // namespace
