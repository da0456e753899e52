#include "base/random.h"

#include <pthread.h>
#include <string.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vorn::base {

namespace {

void fillFromKernel(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "vorn: no secure random source: getrandom: errno %d\n", errno);
      std::abort();
    }
  }
}

// Small requests (request ids, nonces) are served from a per-thread block of kernel bytes:
// one getrandom call per block instead of one per request (about 1.5 us each here). Bytes
// are wiped as they are handed out, and a forked child throws its inherited block (and its
// fast generator state) away so it never repeats its parent's draws.
struct CryptoPool {
  static constexpr size_t kSize = 512;
  uint8_t buf[kSize];
  size_t pos = kSize;
};
thread_local CryptoPool tlsPool;

void discardPoolInChild();

}  // namespace

void CryptoRandom(std::span<uint8_t> out) {
  if (out.size() > CryptoPool::kSize / 8) {
    fillFromKernel(out);
    return;
  }
  static const bool forkHandler = [] {
    pthread_atfork(nullptr, nullptr, discardPoolInChild);
    return true;
  }();
  (void)forkHandler;
  CryptoPool& p = tlsPool;
  size_t done = 0;
  while (done < out.size()) {
    if (p.pos == CryptoPool::kSize) {
      fillFromKernel(p.buf);
      p.pos = 0;
    }
    size_t n = std::min(out.size() - done, CryptoPool::kSize - p.pos);
    std::copy_n(p.buf + p.pos, n, out.data() + done);
    explicit_bzero(p.buf + p.pos, n);
    p.pos += n;
    done += n;
  }
}

namespace {

struct Xoshiro {
  uint64_t s[4];
  bool seeded = false;

  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  void seed() {
    do {
      CryptoRandom(std::span(reinterpret_cast<uint8_t*>(s), sizeof s));
    } while ((s[0] | s[1] | s[2] | s[3]) == 0);  // the all-zero state is a fixed point
    seeded = true;
  }

  uint64_t next() {
    const uint64_t result = rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
};

thread_local Xoshiro tlsRand;

void discardPoolInChild() {
  explicit_bzero(tlsPool.buf, sizeof tlsPool.buf);
  tlsPool.pos = CryptoPool::kSize;
  tlsRand.seeded = false;
}

}  // namespace

uint64_t FastRand64() {
  Xoshiro& r = tlsRand;
  if (!r.seeded) [[unlikely]]
    r.seed();
  return r.next();
}

uint64_t FastRandN(uint64_t n) {
  if (n == 0) return 0;
  // Lemire's multiply-shift with rejection of the short low range.
  unsigned __int128 m = static_cast<unsigned __int128>(FastRand64()) * n;
  auto low = static_cast<uint64_t>(m);
  if (low < n) {
    const uint64_t threshold = -n % n;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(FastRand64()) * n;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<uint64_t>(m >> 64);
}

}  // namespace vorn::base
