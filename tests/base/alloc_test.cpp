// The small-block cache in front of malloc: blocks come back to the same thread, every block
// handed out is large enough, the cache stays bounded, and a thread's cache goes with it.
#include "base/alloc.h"

#include <malloc.h>

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::base {
namespace {

TEST(BlockCache, ReusesAFreedBlockOfTheSameClass) {
  if (!BlockCacheEnabled()) GTEST_SKIP() << "sanitizer or fuzzing build: no cache";
  void* a = ::operator new(40);
  ::operator delete(a);
  void* b = ::operator new(48);  // the same 16-byte class
  EXPECT_EQ(a, b);
  ::operator delete(b);
}

TEST(BlockCache, EveryBlockHandedOutHoldsTheRequestedSize) {
  // Blocks of every size go in (from this cache's new, from malloc directly, freed sized and
  // unsized); every request then gets a block at least as large as it asked for.
  std::vector<void*> blocks;
  for (size_t n = 1; n <= kMaxCachedBlock + 64; n++) {
    blocks.push_back(::operator new(n));
    // Only where this file's operators are in place: elsewhere the sanitizer rightly refuses a
    // malloc block given to operator delete.
    blocks.push_back(BlockCacheEnabled() ? std::malloc(n) : ::operator new(n));
  }
  for (size_t i = 0; i < blocks.size(); i++) {
    if (i % 4 == 0) {
      ::operator delete(blocks[i], i / 2 + 1);
    } else {
      ::operator delete(blocks[i]);
    }
  }
  for (size_t n = 1; n <= kMaxCachedBlock + 64; n++) {
    void* p = ::operator new(n);
    ASSERT_GE(::malloc_usable_size(p), n) << "size " << n;
    std::memset(p, 0xab, n);
    ::operator delete(p);
  }
}

TEST(BlockCache, StaysBoundedAndGoesWithItsThread) {
  std::thread t([] {
    std::vector<void*> blocks;
    for (int i = 0; i < 20000; i++) blocks.push_back(::operator new(64 + (i % 8) * 100));
    for (void* p : blocks) ::operator delete(p);
    EXPECT_LE(CachedBlockBytes(), kMaxCachedBytes);
    if (BlockCacheEnabled()) {
      EXPECT_GT(CachedBlockBytes(), 0u);
    }
    // Blocks made here and freed on another thread stay valid there.
    static void* handedOver[16];
    for (auto& p : handedOver) p = ::operator new(100);
    std::thread([] {
      for (void* p : handedOver) ::operator delete(p);
    }).join();
  });
  t.join();
  // The main thread's cache is untouched by the other thread's blocks.
  EXPECT_LE(CachedBlockBytes(), kMaxCachedBytes);
}

}  // namespace
}  // namespace vorn::base
