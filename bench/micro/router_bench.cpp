// Router lookups against 1,000 registered routes (literals, single wildcards, catch-alls,
// deep paths) plus the not-found handler on "/": nanoseconds and heap allocations per
// lookup. This file replaces the global operator new/delete with counting versions for the
// whole bench binary; no other bench file may do so.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "http/router.h"

namespace {
// Counts every call of the replaced operator new, array new included, since it forwards there.
std::atomic<long long> gAllocations{0};
}  // namespace

// g++ 12 sees these frees inlined into code that called operator new and reports a
// mismatch; the pair is malloc/free throughout, so the warning does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  // Relaxed ordering is enough: the counter is only summed, never used to order other memory.
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request still asks malloc for one byte, so each call returns a distinct non-null
  // pointer or throws bad_alloc.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
// Every delete form, sized or not, goes to free to match the malloc above; the size argument is
// ignored.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using vorn::http::Match;
using vorn::http::Router;

const Router& routes() {
  // Built by an immediately invoked lambda on first use, which lookup triggers before reading the
  // counter, so registration never counts toward any benchmark's allocations.
  static const Router r = [] {
    Router router;
    std::vector<std::string> patterns;
    for (int i = 0; i < 100; ++i) {
      for (const char* shape : {
               "/svc{}/health",
               "/svc{}/v1/items/count",
               "/svc{}/v1/items/{{id}}",
               "/svc{}/v1/orders/{{id}}",
               "/svc{}/v1/users/{{id}}/orders/{{order}}",
               "/svc{}/v1/users/me/profile",
               "/svc{}/static/{{path...}}",
               "/svc{}/v2/",
               "/svc{}/a/b/c/d/e/f/g",
               "/svc{}/v1/search/{{$}}",
           }) {
        // fmt::runtime because the shape is not a compile-time string; doubled braces survive as
        // {id}, {order}, {path...} and {$}, giving 100 × 10 = 1,000 patterns.
        patterns.push_back(fmt::format(fmt::runtime(shape), i));
      }
    }
    // Registered last, as handler 1,000; a path no other pattern matches, as in BM_RouterNotFound,
    // is expected to resolve to it.
    patterns.push_back("/");
    for (size_t i = 0; i < patterns.size(); ++i) {
      // Handler ids are the pattern indices; any registration failure aborts the binary.
      if (!router.Register(patterns[i], static_cast<uint32_t>(i), "bench")) std::abort();
    }
    return router;
  }();
  return r;
}

void lookup(benchmark::State& state, const char* path, Match::Kind want, bool readValue) {
  const Router& r = routes();
  Match m;
  // One untimed lookup checks the outcome first, so a router change shows up as a skipped
  // benchmark instead of a timing of the wrong path.
  r.Find(path, "", m);
  if (m.kind != want) {
    state.SkipWithError("unexpected outcome");
    return;
  }
  long long before = gAllocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    r.Find(path, "", m);
    benchmark::DoNotOptimize(m.handler);
    if (readValue) {
      std::string v = m.Value("id");
      benchmark::DoNotOptimize(v);
    }
  }
  // Allocations are counted over the whole timed loop, including the std::string from Value when
  // readValue is set; 2,000 allocations over 1,000 iterations report 2.0.
  long long allocs = gAllocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs_per_lookup"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

void BM_RouterLiteral(benchmark::State& s) { lookup(s, "/svc57/v1/items/count", Match::Kind::Found, false); }
void BM_RouterWildcard(benchmark::State& s) { lookup(s, "/svc57/v1/orders/12345", Match::Kind::Found, false); }
void BM_RouterWildcardValue(benchmark::State& s) { lookup(s, "/svc57/v1/orders/12345", Match::Kind::Found, true); }
void BM_RouterTwoWildcards(benchmark::State& s) { lookup(s, "/svc57/v1/users/42/orders/7", Match::Kind::Found, false); }
void BM_RouterCatchAll(benchmark::State& s) { lookup(s, "/svc57/static/css/site.css", Match::Kind::Found, false); }
void BM_RouterDeep(benchmark::State& s) { lookup(s, "/svc57/a/b/c/d/e/f/g", Match::Kind::Found, false); }
void BM_RouterNotFound(benchmark::State& s) { lookup(s, "/nothing/here/at/all", Match::Kind::Found, false); }
// The pattern is /svc{}/v2/ with a trailing slash, so the path without it is expected to yield a
// redirect rather than a match.
void BM_RouterRedirect(benchmark::State& s) { lookup(s, "/svc57/v2", Match::Kind::Redirect, false); }

BENCHMARK(BM_RouterLiteral);
BENCHMARK(BM_RouterWildcard);
BENCHMARK(BM_RouterWildcardValue);
BENCHMARK(BM_RouterTwoWildcards);
BENCHMARK(BM_RouterCatchAll);
BENCHMARK(BM_RouterDeep);
BENCHMARK(BM_RouterNotFound);
BENCHMARK(BM_RouterRedirect);

}  // namespace
