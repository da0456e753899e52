// Text helpers: quoting for messages (%q), list rendering (%v), header-name canonical form,
// UTF-8 repair, hex digits, hex and base64.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::base {

// The text in double quotes with backslash escapes for '"', '\\' and non-printable
// characters (control characters, invalid UTF-8 bytes as \xNN, U+2028 and similar as \uNNNN).
std::string Quote(std::string_view s);

// A list as its elements in square brackets separated by spaces: [a b c].
std::string FormatList(const std::vector<std::string>& items);

std::string Join(const std::vector<std::string>& items, std::string_view sep);

std::string_view TrimSpace(std::string_view s);  // ASCII white space
std::string ToUpperASCII(std::string_view s);
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Header names in canonical form: the first letter and every letter after '-' upper case,
// the rest lower case. A name holding a byte that is not a header token character is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// The same in place; false (and `name` unchanged) for a name that is not a token.
bool CanonicalizeHeaderKey(std::string& name);
bool IsTokenChar(unsigned char c);

// UTF-8.
bool ValidUTF8(std::string_view s);
// Replaces each invalid byte by U+FFFD (one replacement per byte that starts no valid
// sequence).
std::string ToValidUTF8(std::string_view s);
// Decodes one rune at s[i]; returns the code point and sets `len` (1 on invalid, with
// the code point U+FFFD).
char32_t DecodeRune(std::string_view s, size_t i, size_t& len);
void AppendRune(std::string& out, char32_t r);

namespace detail {
inline constexpr std::array<signed char, 256> kHexDigits = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) {
    t[static_cast<size_t>(c)] = static_cast<signed char>(c - 'a' + 10);
    t[static_cast<size_t>(c - 32)] = static_cast<signed char>(c - 'a' + 10);
  }
  return t;
}();
}  // namespace detail

// The value of a hex digit (either case), -1 for any other byte.
constexpr int HexDigit(char c) { return detail::kHexDigits[static_cast<unsigned char>(c)]; }

// Hex (lower case) and base64.
std::string HexEncode(std::string_view bytes);
std::optional<std::string> HexDecode(std::string_view hex);
std::string Base64Encode(std::string_view bytes, bool url = false, bool pad = true);
// Strict decoding in one alphabet; padding required when `pad`, refused otherwise.
std::optional<std::string> Base64Decode(std::string_view text, bool url = false, bool pad = true);

}  // namespace vorn::base
