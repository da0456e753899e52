// Byte tests on eight bytes at once, for scans of short texts (header values, log strings)
// where a vectorised loop's set-up or a memchr call per byte class costs more than the scan.
// Which byte passed is left to a byte loop.
#pragma once

#include <cstdint>
#include <cstring>

namespace vorn::base::word {

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHigh = 0x8080808080808080ULL;

inline uint64_t Load(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Each test gives a word that is not zero exactly when some byte of `w` passes it, so tests
// combine with `|` into one branch.
// Some byte is zero.
inline uint64_t Zero(uint64_t w) { return (w - kOnes) & ~w & kHigh; }
// Some byte equals c.
inline uint64_t Equal(uint64_t w, unsigned char c) { return Zero(w ^ (kOnes * c)); }
// Some byte is below n (n at most 0x80).
inline uint64_t Below(uint64_t w, unsigned char n) { return (w - kOnes * n) & ~w & kHigh; }
// Some byte has its high bit set (0x80 and above).
inline uint64_t High(uint64_t w) { return w & kHigh; }

}  // namespace vorn::base::word
