// The replacement global operator new / delete with the per-thread small-block cache of
// alloc.h. Threads: each thread touches only its own cache.
#include "base/alloc.h"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(VORN_NO_BLOCK_CACHE)
#define VORN_BLOCK_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VORN_BLOCK_CACHE 0
#endif
#endif
#ifndef VORN_BLOCK_CACHE
#define VORN_BLOCK_CACHE 1
#endif

namespace vorn::base {

namespace {

#if VORN_BLOCK_CACHE

constexpr size_t kStep = 16;
constexpr size_t kClasses = kMaxCachedBlock / kStep;

struct freeBlock {
  freeBlock* next;
};

struct threadCache {
  // head[c] holds blocks whose usable size is at least c * kStep (c = 1..kClasses).
  freeBlock* head[kClasses + 1] = {};
  uint16_t count[kClasses + 1] = {};
  size_t bytes = 0;
  ~threadCache();
};

// Set once the thread's cache is gone: allocations during the thread's last destructors go
// straight to malloc and free. Trivially initialised, so it is safe to read at any time.
thread_local bool tcGone = false;
thread_local threadCache tc;

threadCache::~threadCache() {
  tcGone = true;
  for (size_t c = 1; c <= kClasses; c++) {
    while (freeBlock* b = head[c]) {
      head[c] = b->next;
      std::free(b);
    }
  }
  bytes = 0;
}

#endif

// One allocation; nullptr when malloc fails.
void* tryAllocate(size_t n) noexcept {
#if VORN_BLOCK_CACHE
  if (n - 1 < kMaxCachedBlock && !tcGone) {  // 1..kMaxCachedBlock
    size_t c = (n + kStep - 1) / kStep;
    threadCache& t = tc;
    if (freeBlock* b = t.head[c]) {
      t.head[c] = b->next;
      t.count[c]--;
      t.bytes -= c * kStep;
      return b;
    }
    // Rounded up, so that the block later lands in this class (or a higher one).
    n = c * kStep;
  }
#endif
  return std::malloc(n == 0 ? 1 : n);
}

#if VORN_BLOCK_CACHE
void* allocate(size_t n) {
  for (;;) {
    if (void* p = tryAllocate(n)) return p;
    std::new_handler h = std::get_new_handler();
    if (h == nullptr) throw std::bad_alloc();
    h();
  }
}
#endif

void release(void* p) noexcept {
  if (p == nullptr) return;
#if VORN_BLOCK_CACHE
  if (!tcGone) {
    // The class comes from the block itself, not from the size the caller names: a block made
    // elsewhere (by malloc directly, or a library's own operator new) may be smaller than a
    // rounded-up request of that size.
    size_t c = ::malloc_usable_size(p) / kStep;
    if (c >= 1 && c <= kClasses) {
      threadCache& t = tc;
      if (t.count[c] < kMaxCachedPerClass && t.bytes + c * kStep <= kMaxCachedBytes) {
        auto* b = static_cast<freeBlock*>(p);
        b->next = t.head[c];
        t.head[c] = b;
        t.count[c]++;
        t.bytes += c * kStep;
        return;
      }
    }
  }
#endif
  std::free(p);
}

}  // namespace

void* CachedMalloc(size_t n) noexcept { return tryAllocate(n); }
void CachedFree(void* p) noexcept { release(p); }

size_t CachedBlockBytes() {
#if VORN_BLOCK_CACHE
  return tcGone ? 0 : tc.bytes;
#else
  return 0;
#endif
}

bool BlockCacheEnabled() { return VORN_BLOCK_CACHE != 0; }

}  // namespace vorn::base

#if VORN_BLOCK_CACHE
// The replaceable forms; the aligned and nothrow forms keep the library's own (they pair with
// each other and end in malloc/free like these). Sanitizer builds keep the library's operators,
// whose checks (new[] freed by delete, and the like) the sanitizers hook. Weak, so that a
// program with operators of its own (the allocation-counting benchmark) keeps them.
#define VORN_WEAK __attribute__((weak))
VORN_WEAK void* operator new(size_t n) { return vorn::base::allocate(n); }
VORN_WEAK void* operator new[](size_t n) { return vorn::base::allocate(n); }
VORN_WEAK void operator delete(void* p) noexcept { vorn::base::release(p); }
VORN_WEAK void operator delete[](void* p) noexcept { vorn::base::release(p); }
VORN_WEAK void operator delete(void* p, size_t) noexcept { vorn::base::release(p); }
VORN_WEAK void operator delete[](void* p, size_t) noexcept { vorn::base::release(p); }
#undef VORN_WEAK
#endif
