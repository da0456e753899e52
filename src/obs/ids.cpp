/*
 * Builds and reads the ids that tag each request: W3C trace spans and request ids.
 * ParseTraceparent checks the fixed dash positions and decodes the hex fields with decodeHex,
 * rejecting all-zero ids. IncomingSpan falls back to NewRootSpan when parsing fails, and both
 * paths draw a fresh span id from newSpanID. Outgoing headers and id texts are rendered by
 * writeHex, and request ids are either an accepted client value or a new ULID from WriteULID.
 */
#include "obs/ids.h"

#include <algorithm>
#include <chrono>

#include "base/random.h"

namespace vorn::obs {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Writes two lowercase digits per byte, high nibble first, and returns the position after the last
// one, so callers can chain fields.
char* writeHex(char* out, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    *out++ = kHex[b >> 4];
    *out++ = kHex[b & 0x0f];
  }
  return out;
}

std::string hexString(std::span<const uint8_t> bytes) {
  std::string s(bytes.size() * 2, '\0');
  writeHex(s.data(), bytes);
  return s;
}

// Lowercase hex digit values; 0xff for every other byte.
constexpr std::array<uint8_t, 256> kHexValue = [] {
  std::array<uint8_t, 256> t{};
  t.fill(0xff);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  return t;
}();

template <size_t N>
bool allZero(const std::array<uint8_t, N>& a) {
  return std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
}

// Stores v big-endian: the lowest byte goes to dst[7].
void putU64(uint8_t* dst, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    dst[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

bool decodeHex(std::span<uint8_t> dst, std::string_view text) {
  if (text.size() != dst.size() * 2) return false;
  // Every non-digit maps to 0xff, so OR-ing all nibbles into bad and testing its high bits once at
  // the end catches any bad character; dst may be partly written when false is returned.
  uint8_t bad = 0;
  for (size_t i = 0; i < dst.size(); ++i) {
    uint8_t hi = kHexValue[static_cast<unsigned char>(text[2 * i])];
    uint8_t lo = kHexValue[static_cast<unsigned char>(text[2 * i + 1])];
    bad |= hi | lo;
    dst[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return (bad & 0xf0) == 0;
}

std::array<uint8_t, 8> newSpanID() {
  uint64_t v;
  do {
    v = base::FastRand64();
  } while (v == 0);
  std::array<uint8_t, 8> id;
  putU64(id.data(), v);
  return id;
}

std::optional<Span> ParseTraceparent(std::string_view h) {
  // Every index used below, up to 54, lies inside the 55 characters checked here.
  if (h.size() < kTraceparentLen) return std::nullopt;
  uint8_t version;
  if (!decodeHex(std::span(&version, 1), h.substr(0, 2)) || version == 0xff) return std::nullopt;
  // Version 00 must be exactly 55 characters; a later version may be longer only if a '-' follows
  // the flags.
  if (version == 0) {
    if (h.size() != kTraceparentLen) return std::nullopt;
  } else if (h.size() > kTraceparentLen && h[kTraceparentLen] != '-') {
    return std::nullopt;  // later versions may append fields after a '-'
  }
  // The fields start at 3, 36 and 53, so the dashes sit at 2, 35 (3+32) and 52 (36+16).
  if (h[2] != '-' || h[35] != '-' || h[52] != '-') return std::nullopt;
  Span s;
  if (!decodeHex(s.TraceID, h.substr(3, 32)) || !decodeHex(s.ParentID, h.substr(36, 16)) ||
      !decodeHex(std::span(&s.Flags, 1), h.substr(53, 2))) {
    return std::nullopt;
  }
  // An all-zero trace id or parent id rejects the whole header.
  if (allZero(s.TraceID) || allZero(s.ParentID)) return std::nullopt;
  s.SpanID = newSpanID();
  return s;
}

Span NewRootSpan() {
  Span s;
  putU64(s.TraceID.data(), base::FastRand64());
  putU64(s.TraceID.data() + 8, base::FastRand64());
  s.SpanID = newSpanID();
  s.Flags = 0x01;
  return s;
}

Span IncomingSpan(std::string_view traceparent, std::string_view tracestate) {
  std::optional<Span> s = ParseTraceparent(traceparent);
  if (!s) return NewRootSpan();
  // A longer tracestate is dropped, leaving State empty.
  if (tracestate.size() <= kMaxTracestateLen) s->State.assign(tracestate);
  return std::move(*s);
}

// Writes 2+1+32+1+16+1+2 = 55 characters, with this hop's SpanID in the parent position.
void Span::WriteTraceparent(std::span<char, kTraceparentLen> out) const {
  char* p = out.data();
  *p++ = '0';
  *p++ = '0';
  *p++ = '-';
  p = writeHex(p, TraceID);
  *p++ = '-';
  p = writeHex(p, SpanID);
  *p++ = '-';
  writeHex(p, std::span(&Flags, 1));
}

std::string Span::Traceparent() const {
  std::string s(kTraceparentLen, '\0');
  WriteTraceparent(std::span<char, kTraceparentLen>(s.data(), kTraceparentLen));
  return s;
}

std::string Span::TraceIDString() const { return hexString(TraceID); }
std::string Span::SpanIDString() const { return hexString(SpanID); }
std::string Span::ParentIDString() const { return IsRoot() ? std::string() : hexString(ParentID); }
bool Span::IsRoot() const { return allZero(ParentID); }

void WriteULID(std::span<char, kULIDLen> out) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  uint8_t b[16];
  // Only the low 48 bits of the millisecond clock are kept, stored big-endian in b[0..5]; b[6..15]
  // are random.
  uint64_t t = static_cast<uint64_t>(ms) & 0xffffffffffffULL;
  for (int i = 5; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(t);
    t >>= 8;
  }
  base::CryptoRandom(std::span(b + 6, 10));
  // 26 characters hold 130 bits while v has 128, so the first character's two extra high bits are
  // always zero.
  unsigned __int128 v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  // The last character carries the lowest 5 bits; the first gets the top 3.
  for (int i = static_cast<int>(kULIDLen) - 1; i >= 0; --i) {
    out[i] = kCrockford[static_cast<unsigned>(v & 0x1f)];
    v >>= 5;
  }
}

std::string NewULID() {
  std::string s(kULIDLen, '\0');
  WriteULID(std::span<char, kULIDLen>(s.data(), kULIDLen));
  return s;
}

bool ValidRequestID(std::string_view id) {
  // Empty ids and ids over 64 bytes fail before any character is checked.
  if (id.empty() || id.size() > kMaxRequestIDLen) return false;
  for (unsigned char c : id) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string IncomingRequestID(std::string_view header) {
  return ValidRequestID(header) ? std::string(header) : NewULID();
}

}  // namespace vorn::obs
