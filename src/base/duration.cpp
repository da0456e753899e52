/*
 * Parses and formats durations in nanoseconds, and also parses boolean words and byte sizes.
 * ParseDuration adds up signed runs of number-and-unit pieces such as "1h30m" under a 2^63 bound.
 * FormatDuration writes the same form back to front into a fixed buffer. ParseByteSize reads a
 * count with a binary unit, or "unlimited".
 */
#include "base/duration.h"

#include <limits>

#include "base/strings.h"

namespace vorn::base {

namespace {

// Magnitude bound: 2^63 itself is allowed while parsing so that a negative result can reach the
// int64 minimum; positive results are capped one below it at the end.
constexpr uint64_t kMaxU = uint64_t{1} << 63;

Error invalid(std::string_view orig) { return Errorf("invalid duration {}", Quote(orig)); }

uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  // Besides "us", two UTF-8 byte spellings are accepted; the first is the one FormatDuration
  // writes.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare, optionally signed "0" may omit the unit; "5" fails with a missing unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(invalid(orig));
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || isDigit(s[0]))) return Fail(invalid(orig));
    // Leading integer.
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying, so v * 10 cannot wrap; too many integer digits fail the whole
      // input.
      if (v > kMaxU / 10) return Fail(invalid(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxU) return Fail(invalid(orig));
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Fraction digits that no longer fit are read and dropped, so the input loses precision
        // instead of failing.
        if (overflow) continue;
        if (f > (kMaxU - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxU) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A lone "." with no digits on either side is rejected, while ".5s" and "5.s" are both
    // accepted.
    if (!pre && !post) return Fail(invalid(orig));
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) ++k;
    // The unit runs up to the next digit or ".", so "1h30m" yields "h" and then "30m".
    if (k == 0) return Fail(Errorf("missing unit in duration {}", Quote(orig)));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = unitOf(u);
    if (unit == 0) return Fail(Errorf("unknown unit {} in duration {}", Quote(u), Quote(orig)));
    if (v > kMaxU / unit) return Fail(invalid(orig));
    v *= unit;
    if (f > 0) {
      // The fraction is applied in double precision: for "1.5h", f = 5 and scale = 10, which adds
      // 5 * 3600e9 / 10 = 1800e9 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxU) return Fail(invalid(orig));
    }
    d += v;
    if (d > kMaxU) return Fail(invalid(orig));
  }
  if (neg) return Duration(static_cast<int64_t>(0 - d));  // d <= 2^63: wraps to the minimum
  // A positive total must fit in int64, so exactly 2^63 is allowed only with a minus sign.
  if (d > kMaxU - 1) return Fail(invalid(orig));
  return Duration(static_cast<int64_t>(d));
}

namespace {

// Writes v/10^prec with trailing fractional zeros dropped into buf ending at w; returns new w.
size_t fmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t& rest) {
  // Zeros are skipped from the right until the first nonzero digit: 1500000 with prec 6 writes
  // ".5" and leaves rest 1, giving "1.5ms".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  rest = v;
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration dur) {
  // Large enough for the longest output, the minimum "-2562047h47m16.854775808s".
  char buf[32];
  size_t w = sizeof buf;
  int64_t d = dur.count();
  uint64_t u = static_cast<uint64_t>(d);
  bool neg = d < 0;
  // Negating in unsigned arithmetic gives INT64_MIN its magnitude 2^63 without overflow.
  if (neg) u = 0 - u;
  if (u < 1000000000) {
    // Sub-second: smaller units with a fraction.
    int prec = 0;
    w--;
    buf[w] = 's';
    w--;
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // "µs" in UTF-8 is two bytes, written before 's'.
      buf[w] = static_cast<char>(0xB5);
      w--;
      buf[w] = static_cast<char>(0xC2);
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    uint64_t rest;
    w = fmtFrac(buf, w, u, prec, rest);
    w = fmtInt(buf, w, rest);
  } else {
    // The fraction is of a second (9 digits), followed by whole seconds, minutes and hours: 3661.5
    // s becomes "1h1m1.5s".
    buf[--w] = 's';
    uint64_t rest;
    w = fmtFrac(buf, w, u, 9, rest);
    u = rest;
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<bool> ParseBool(std::string_view s) {
  // Only these exact spellings are accepted; "yes" or "TrUe" fail.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Failf("invalid boolean {}", Quote(s));
}

Result<int64_t> ParseByteSize(std::string_view in) {
  std::string_view s = TrimSpace(in);
  // Returns -1 for no limit; the word's ASCII case is ignored.
  if (EqualFoldASCII(s, "unlimited")) return -1;
  size_t n = 0;
  while (n < s.size() && isDigit(s[n])) ++n;
  // At most 15 digits, so num stays below 10^15 and cannot overflow.
  if (n == 0 || n >= 16) return Failf("invalid size {}", Quote(s));
  int64_t num = 0;
  for (size_t i = 0; i < n; ++i) num = num * 10 + (s[i] - '0');
  // Space before the unit is allowed and case is ignored, so "10 kb" gives 10240.
  std::string unit = ToUpperASCII(TrimSpace(s.substr(n)));
  int64_t mult;
  if (unit.empty() || unit == "B") mult = 1;
  else if (unit == "K" || unit == "KB" || unit == "KIB") mult = int64_t{1} << 10;
  else if (unit == "M" || unit == "MB" || unit == "MIB") mult = int64_t{1} << 20;
  else if (unit == "G" || unit == "GB" || unit == "GIB") mult = int64_t{1} << 30;
  else return Failf("invalid size unit in {} (use B, KB, MB or GB)", Quote(s));
  // Results are capped at 2^62: "4294967296G" passes, while "4294967297G" fails.
  if (num > (int64_t{1} << 62) / mult) return Failf("size {} too large", Quote(s));
  return num * mult;
}

}  // namespace vorn::base
