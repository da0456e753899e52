#include "base/random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>

namespace vorn::base {
namespace {

TEST(CryptoRandom, FillsLargeAndEmptyBuffers) {
  std::array<uint8_t, 1 << 16> a{}, b{};
  CryptoRandom(a);
  CryptoRandom(b);
  EXPECT_NE(a, b);
  // A buffer left zero would show as many zero bytes; expect about 1/256 of them.
  size_t zeros = 0;
  for (uint8_t x : a) zeros += x == 0;
  EXPECT_LT(zeros, a.size() / 64);
  CryptoRandom(std::span<uint8_t>());
}

TEST(FastRand, UniformRangeWithoutBias) {
  EXPECT_EQ(FastRandN(0), 0u);
  EXPECT_EQ(FastRandN(1), 0u);
  // Three buckets of a range that does not divide 2^64: each near a third.
  constexpr int kDraws = 300000;
  int counts[3] = {};
  for (int i = 0; i < kDraws; ++i) {
    uint64_t v = FastRandN(3);
    ASSERT_LT(v, 3u);
    ++counts[v];
  }
  for (int c : counts) EXPECT_NEAR(c, kDraws / 3, kDraws / 100);
  // The largest range still stays below n.
  const uint64_t n = (uint64_t{1} << 63) + 1;
  for (int i = 0; i < 1000; ++i) EXPECT_LT(FastRandN(n), n);
}

TEST(FastRand, ThreadsGetDifferentStreams) {
  uint64_t mine = FastRand64(), theirs = 0;
  std::thread([&] { theirs = FastRand64(); }).join();
  EXPECT_NE(mine, theirs);
  std::set<uint64_t> seen;
  for (int i = 0; i < 10000; ++i) seen.insert(FastRand64());
  EXPECT_EQ(seen.size(), 10000u);
}

}  // namespace
}  // namespace vorn::base
