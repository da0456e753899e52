// Helpers shared by the fuzz targets: a deterministic split pattern drawn from the input
// itself (so a seed stays a plain wire text and a crash replays exactly) and a check that
// aborts with a message, so that a broken invariant is reported like a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vorn::fuzz {

// Piece sizes for feeding `data` in several reads: an xorshift generator seeded from a hash
// of the input, giving sizes from 1 byte up to `maxPiece`.
class Splits {
 public:
  Splits(std::string_view data, size_t maxPiece) : max_(maxPiece ? maxPiece : 1) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
    s_ = h | 1;
  }
  uint64_t Next64() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  size_t Next() {
    // Mostly small pieces, sometimes the whole rest.
    uint64_t r = Next64();
    if ((r & 7) == 0) return max_;
    return 1 + static_cast<size_t>((r >> 3) % max_);
  }
  bool Bit() { return Next64() & 1; }

 private:
  uint64_t s_;
  size_t max_;
};

[[noreturn]] inline void Broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "invariant broken: %s (%s:%d)\n", what, file, line);
  std::abort();
}

}  // namespace vorn::fuzz

#define FUZZ_CHECK(cond)                                          \
  do {                                                            \
    if (!(cond)) ::vorn::fuzz::Broken(#cond, __FILE__, __LINE__); \
  } while (0)
