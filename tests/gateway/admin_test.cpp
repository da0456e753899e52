// The admin listener's helpers: query parameters and program-counter lookup.
#include "gateway/admin.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace vorn::gateway {
namespace {

TEST(QueryParam, FindsFirstPair) {
  struct {
    const char* query;
    const char* name;
    std::optional<std::string_view> want;
  } cases[] = {
      {"seconds=5", "seconds", "5"}, {"a=1&seconds=7&seconds=9", "seconds", "7"},
      {"seconds", "seconds", ""},    {"secondsx=1", "seconds", std::nullopt},
      {"", "seconds", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(queryParam(c.query, c.name), c.want) << c.query;
}

// A function of this program that is not exported: found through the executable's own
// symbol table, not the dynamic one.
[[gnu::noinline]] int localFunction(int x) { return x * 3 + 1; }

TEST(SymbolName, NamesFunctionsOfTheExecutable) {
  auto pc = reinterpret_cast<uintptr_t>(&localFunction);
  EXPECT_EQ(pprof::SymbolName(pc), "vorn::gateway::(anonymous namespace)::localFunction(int)");
  EXPECT_EQ(pprof::SymbolName(pc + 1), pprof::SymbolName(pc)) << "an address inside the function";
  // A library function through the dynamic symbols (under ThreadSanitizer, its interceptor
  // "__interceptor_malloc").
  std::string lib = pprof::SymbolName(reinterpret_cast<uintptr_t>(&::malloc));
  EXPECT_TRUE(lib == "malloc" || lib == "__interceptor_malloc") << lib;
  EXPECT_EQ(pprof::SymbolName(8), "");
}

}  // namespace
}  // namespace vorn::gateway
