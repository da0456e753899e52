// Entry point of vorn_bench: every micro-benchmark in bench/micro registers itself.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
