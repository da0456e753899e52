/*
 * Text helpers: UTF-8 decoding, checking and repair, quoting for messages, ASCII case and white
 * space, HTTP header-name canonical form, hex and base64. DecodeRune is the shared decoder.
 * ValidUTF8, ToValidUTF8 and Quote step through text with it and treat a 0xfffd result of length 1
 * as one invalid byte. EqualFoldASCII and the header-name code read byte tables built at compile
 * time instead of testing letter case per byte.
 */
#include "base/strings.h"

#include <array>

namespace vorn::base {

namespace {

// Runes Quote may copy as they are. The following are refused and so get escaped: controls, format
// characters such as U+200B and U+FEFF, surrogates, private use U+E000 to U+F8FF, and the
// non-characters.
bool isPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r < 0xa0) return false;  // C1 controls
  if (r == 0xad) return false;              // soft hyphen
  if (r >= 0x2028 && r <= 0x202e) return false;
  if (r >= 0x200b && r <= 0x200f) return false;
  if (r >= 0x2060 && r <= 0x206f) return false;
  if (r == 0xfeff) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  if (r >= 0xd800 && r <= 0xdfff) return false;
  // Masking with 0xfffe keeps bits 1 to 15, so this matches U+FFFE, U+FFFF, U+1FFFE and so on in
  // every plane.
  if ((r & 0xfffe) == 0xfffe) return false;      // non-characters U+xFFFE/U+xFFFF
  if (r >= 0xe000 && r <= 0xf8ff) return false;  // private use
  return r <= 0x10ffff;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Precondition: i < s.size(), since p[0] is read unchecked. Returns the rune and sets len to its
// byte length. A failure gives 0xfffd with len 1, so a caller can step past one bad byte. A
// well-formed U+FFFD also returns 0xfffd, but with len 3, which is why callers test both values.
char32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  size_t n = s.size() - i;
  unsigned char c = p[0];
  len = 1;
  if (c < 0x80) return c;
  auto cont = [&](size_t k) { return k < n && (p[k] & 0xc0) == 0x80; };
  // Lead bytes 0xc0 and 0xc1 could only encode runes below 0x80, so they fall outside every range
  // and are refused like any other byte with no range.
  if (c >= 0xc2 && c <= 0xdf) {
    if (!cont(1)) return 0xfffd;
    len = 2;
    return ((c & 0x1f) << 6) | (p[1] & 0x3f);
  }
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(1) || !cont(2)) return 0xfffd;
    char32_t r = ((c & 0x0f) << 12) | ((p[1] & 0x3f) << 6) | (p[2] & 0x3f);
    // Overlong forms below U+0800 and UTF-16 surrogates are refused; e.g. ED A0 80 decodes to
    // 0xd800 and fails.
    if (r < 0x800 || (r >= 0xd800 && r <= 0xdfff)) return 0xfffd;
    len = 3;
    return r;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0xfffd;
    char32_t r = ((c & 0x07) << 18) | ((p[1] & 0x3f) << 12) | ((p[2] & 0x3f) << 6) | (p[3] & 0x3f);
    // Four-byte forms must land in U+10000 to U+10FFFF; F4 90 80 80 would be 0x110000 and fails.
    if (r < 0x10000 || r > 0x10ffff) return 0xfffd;
    len = 4;
    return r;
  }
  return 0xfffd;
}

// The byte count is chosen from the rune's size; e.g. U+00E9 takes the two-byte branch and becomes
// C3 A9.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    // Only an invalid byte fails; a decoded U+FFFD of length 3 is valid text.
    if (DecodeRune(s, i, len) == 0xfffd && len == 1) return false;
    i += len;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len;
    char32_t r = DecodeRune(s, i, len);
    // Each invalid byte becomes its own U+FFFD. A truncated "\xE2\x82" gives two, since the lone
    // 0x82 fails again on the next pass.
    if (r == 0xfffd && len == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    char32_t r = c < 0x80 ? c : DecodeRune(s, i, len);
    // An invalid byte is shown by its own value, not as U+FFFD.
    if (r == 0xfffd && len == 1 && c >= 0x80) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
      continue;
    }
    i += len;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintRune(r)) {
      AppendRune(out, r);
    } else if (r < 0x20 || r == 0x7f) {
      out += "\\x";
      out.push_back(kHex[r >> 4]);
      out.push_back(kHex[r & 15]);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
    } else {
      // Runes above U+FFFF get eight digits, e.g. U+10FFFF as \U0010ffff.
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
    }
  }
  out.push_back('"');
  return out;
}

// No items give "", and a single item comes back without sep.
std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Example: ["a", "b"] becomes "[a b]".
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  out += Join(items, " ");
  out += ']';
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  // Only the six ASCII space characters are trimmed; other bytes, including UTF-8 spaces, are
  // kept.
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

namespace {

// Byte tables: lower-case ASCII, and the header token characters.
constexpr std::array<unsigned char, 256> kLower = [] {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 256; i++) t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
  return t;
}();
// The HTTP token characters: letters, digits and the fifteen listed symbols. kCanon uses this
// table to give every other byte 0.
constexpr std::array<bool, 256> kToken = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; c++) t[c] = true;
  for (int c = 'a'; c <= 'z'; c++) t[c] = t[c - 32] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();
// The canonical form of each byte where a word starts (row 1: at the start and after '-',
// letters upper case) and inside a word (row 0: lower case); 0 for a byte that is no token
// character.
constexpr std::array<std::array<unsigned char, 256>, 2> kCanon = [] {
  std::array<std::array<unsigned char, 256>, 2> t{};
  for (int c = 0; c < 256; c++) {
    if (!kToken[c]) continue;
    t[0][c] = kLower[c];
    t[1][c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  return t;
}();

}  // namespace

// Bytes at or above 0x80 map to themselves in kLower, so only ASCII letters fold.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto* x = reinterpret_cast<const unsigned char*>(a.data());
  const auto* y = reinterpret_cast<const unsigned char*>(b.data());
  for (size_t i = 0; i < a.size(); ++i)
    if (x[i] != y[i] && kLower[x[i]] != kLower[y[i]]) return false;
  return true;
}

bool IsTokenChar(unsigned char c) { return kToken[c]; }

// Returns false and leaves name unchanged when some byte is not a token character. Otherwise it
// rewrites name in place, e.g. "content-TYPE" becomes "Content-Type". An empty name returns true
// unchanged.
bool CanonicalizeHeaderKey(std::string& name) {
  // One pass to check the name and compare it with its canonical form (most names arrive
  // canonical already), a second one only to rewrite a name that is not. No branch per
  // byte: the table gives each byte's canonical form (0 for a byte that is no token
  // character), and the pass gathers "some byte is not a token" and "some byte differs".
  auto* p = reinterpret_cast<unsigned char*>(name.data());
  const size_t n = name.size();
  unsigned bad = 0, differ = 0;
  // Row index into kCanon: 1 at the start and after '-', so the next letter is made upper case.
  size_t upper = 1;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = p[i];
    unsigned char want = kCanon[upper][c];
    // want is 0 for a non-token byte; bad is tested before differ, so such a name is never
    // rewritten.
    bad |= static_cast<unsigned>(want == 0);
    differ |= static_cast<unsigned>(want ^ c);
    // '-' is its own canonical form, so deciding from the original byte here matches the rewritten
    // byte in the second pass.
    upper = static_cast<size_t>(c == '-');
  }
  if (bad != 0) return false;
  if (differ == 0) return true;
  upper = 1;
  for (size_t i = 0; i < n; i++) {
    p[i] = kCanon[upper][p[i]];
    upper = static_cast<size_t>(p[i] == '-');
  }
  return true;
}

// A name holding a non-token byte comes back as an unchanged copy.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  CanonicalizeHeaderKey(out);
  return out;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  // An odd length cannot form whole bytes. An invalid digit anywhere also gives nullopt, never a
  // partial result.
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

namespace {
constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}  // namespace

std::string Base64Encode(std::string_view bytes, bool url, bool pad) {
  const char* alpha = url ? kB64Url : kB64Std;
  std::string out;
  // Reserves the padded length; e.g. 5 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes from the top.
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out.push_back(alpha[v >> 18]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    out.push_back(alpha[v & 63]);
  }
  size_t rest = bytes.size() - i;
  // One or two trailing bytes give two or three characters; e.g. "Ma" encodes as "TWE", with "="
  // appended when pad.
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out.push_back(alpha[v >> 18]);
    out.push_back(alpha[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8;
    out.push_back(alpha[v >> 18]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    if (pad) out += "=";
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, bool url, bool pad) {
  // The reverse table is rebuilt on each call for the chosen alphabet; '=' and every byte outside
  // the alphabet stay -1.
  std::array<int, 256> val{};
  val.fill(-1);
  const char* alpha = url ? kB64Url : kB64Std;
  for (int k = 0; k < 64; ++k) val[static_cast<unsigned char>(alpha[k])] = k;
  size_t n = text.size();
  size_t padding = 0;
  if (pad) {
    if (n % 4) return std::nullopt;
    // At most two '=' are stripped; any further '=' fails as a bad character in the loop.
    while (padding < 2 && n > 0 && text[n - 1] == '=') {
      --n;
      ++padding;
    }
  } else if (n % 4 == 1) {
    // One leftover character carries only 6 bits, less than a byte, so that length cannot come
    // from any input.
    return std::nullopt;
  }
  std::string out;
  out.reserve(n * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    int v = val[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    // A byte is emitted each time 8 bits are gathered. E.g. "QQ" yields 0x41 with 4 zero bits left
    // over, while "QR" leaves a 1 bit and is refused below.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero (canonical encoding) and padding must match.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  if (pad && (n + padding) % 4 != 0) return std::nullopt;
  // Padding must complete the final group: "QQ==" passes because 2 + 2 = 4.
  if (pad && padding > 0 && (n % 4) + padding != 4) return std::nullopt;
  return out;
}

}  // namespace vorn::base
