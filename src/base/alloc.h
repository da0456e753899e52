// A per-thread cache of small heap blocks in front of malloc (the replacement `operator new` and
// `operator delete` in alloc.cpp).
//
// A proxied request allocates and frees a few dozen small blocks (header strings, the request
// and response objects, shared state), many of them of one size at once when many requests are
// in flight; glibc's own per-thread cache keeps seven blocks per size and sends the rest through
// its bins. Freed blocks of up to kMaxCachedBlock bytes are kept here by 16-byte size class, at
// most kMaxCachedPerClass per class and kMaxCachedBytes per thread, and handed out again by the
// same thread's next allocation of that class. A block freed on another thread than the one that
// made it goes into the freeing thread's cache; every block is a malloc block, so free() from any
// thread stays valid. A thread's cache is given back when the thread ends.
//
// Builds with a sanitizer or for fuzzing (VORN_NO_BLOCK_CACHE) keep no block, so that every
// block's life is seen.
#pragma once

#include <cstddef>

namespace vorn::base {

inline constexpr size_t kMaxCachedBlock = 4096;
inline constexpr size_t kMaxCachedPerClass = 256;
inline constexpr size_t kMaxCachedBytes = size_t{512} * 1024;

// malloc and free through the same cache, for C libraries that take an allocator (nghttp2).
// CachedFree takes any malloc block.
void* CachedMalloc(size_t n) noexcept;
void CachedFree(void* p) noexcept;

// Bytes this thread's cache holds now (tests and diagnostics).
size_t CachedBlockBytes();
// Whether this build keeps blocks at all.
bool BlockCacheEnabled();

}  // namespace vorn::base
