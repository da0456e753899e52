// The process's two random sources. CryptoRandom fills buffers from the kernel's
// cryptographically secure generator (secrets, request ids); FastRand64/FastRandN draw from a
// per-thread pseudo-random generator seeded from it (span ids, target choice, jitter). Both
// are safe to call from any thread; the fast one keeps its state per thread and takes no lock.
#pragma once

#include <cstdint>
#include <span>

namespace vorn::base {

// Fills `out` with cryptographically secure random bytes (getrandom(2), looping over
// interruptions and short reads; requests of up to 64 bytes are served from a per-thread
// block of kernel bytes, discarded in a forked child). A kernel that cannot supply them leaves the process
// without a safe source: it aborts rather than hand out predictable bytes.
void CryptoRandom(std::span<uint8_t> out);

// 64 pseudo-random bits (xoshiro256**, one generator per thread seeded by CryptoRandom).
// Not for secrets.
uint64_t FastRand64();

// Uniform in [0, n) without modulo bias; 0 when n is 0.
uint64_t FastRandN(uint64_t n);

}  // namespace vorn::base
