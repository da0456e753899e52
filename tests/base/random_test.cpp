#include "base/random.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <thread>

#include <gtest/gtest.h>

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

// A forked child must not repeat the parent's next secure bytes or fast draws, although it
// inherits the parent's per-thread state.
TEST(Random, ForkedChildDrawsItsOwn) {
  uint8_t warm[8];
  CryptoRandom(warm);  // the parent now holds a partly used block
  FastRand64();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint8_t out[24];
    CryptoRandom(std::span(out, 16));
    uint64_t r = FastRand64();
    std::copy_n(reinterpret_cast<uint8_t*>(&r), 8, out + 16);
    _exit(write(fds[1], out, sizeof out) == sizeof out ? 0 : 1);
  }
  close(fds[1]);
  uint8_t child[24] = {};
  ASSERT_EQ(read(fds[0], child, sizeof child), 24);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  uint8_t mine[16];
  CryptoRandom(mine);
  uint64_t r = FastRand64();
  EXPECT_NE(std::memcmp(mine, child, 16), 0);
  EXPECT_NE(std::memcmp(&r, child + 16, 8), 0);
}

}  // namespace
}  // namespace vorn::base
