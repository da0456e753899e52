// Writing text as a JSON string: one writer for every JSON form the system emits, with a
// policy that says which characters beyond the required ones are escaped and what becomes
// of invalid UTF-8.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/word_bytes.h"

namespace vorn::base {

// What happens to a byte that starts no valid UTF-8 sequence.
enum class InvalidUTF8 : uint8_t {
  Escape,   // written as the escape \ufffd
  Replace,  // replaced by U+FFFD itself (three bytes)
  Keep,     // copied as it is
};

// '"' and '\\' are always escaped, and every control character below 0x20.
struct JSONPolicy {
  bool escapeHTML = false;            // '<', '>', '&' as \u003c, \u003e, \u0026
  bool escapeLineSeparators = false;  // U+2028, U+2029 as \u2028, \u2029 (they end lines in JavaScript)
  InvalidUTF8 invalidUTF8 = InvalidUTF8::Keep;
  bool shortEscapes = true;  // '\n', '\r', '\t' as \n \r \t; otherwise as \u000a and so on
};

// Log lines and the JSON values the system writes for programs to read.
inline constexpr JSONPolicy kJSONText{.escapeLineSeparators = true, .invalidUTF8 = InvalidUTF8::Escape};
// Text that may end up inside an HTML page or a script (the docs document, values placed
// into the configuration document): kJSONText plus '<', '>' and '&'.
inline constexpr JSONPolicy kJSONHTMLSafe{
    .escapeHTML = true, .escapeLineSeparators = true, .invalidUTF8 = InvalidUTF8::Escape};

namespace detail {
// Bytes copied as they are: printable ASCII but '"' and '\\' (and '<', '>', '&' when HTML
// characters are escaped). Bytes from 0x80 up are never plain here: they are looked at as UTF-8.
constexpr std::array<bool, 256> jsonPlainTable(bool html) {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
  if (html) t['<'] = t['>'] = t['&'] = false;
  return t;
}
inline constexpr auto kJSONPlain = jsonPlainTable(false);
inline constexpr auto kJSONPlainHTML = jsonPlainTable(true);

// The rest of the writer, from `from`, the first byte that is not plain.
void appendJSONEscaped(std::string& out, std::string_view s, size_t from, JSONPolicy policy);
}  // namespace detail

// Length of the leading run of `s` that goes into a JSON string as it is under `policy`.
// Eight bytes at a time: a word is plain when none of its bytes is below 0x20, at or above
// 0x80, '"' or '\\' (or, escaping HTML, '<', '>' or '&'); the byte loop finds where it ends.
inline size_t JSONPlainPrefix(std::string_view s, JSONPolicy policy) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w = word::Load(s.data() + i);
    uint64_t bad = word::Below(w, 0x20) | word::High(w) | word::Equal(w, '"') | word::Equal(w, '\\');
    if (policy.escapeHTML) bad |= word::Equal(w, '<') | word::Equal(w, '>') | word::Equal(w, '&');
    if (bad != 0) break;
  }
  const auto& plain = policy.escapeHTML ? detail::kJSONPlainHTML : detail::kJSONPlain;
  while (i < s.size() && plain[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// Appends only the inside of the literal, for text placed into a string already open.
// Inline because most text (log values above all) is plain ASCII and copied in one go.
inline void AppendJSONStringBody(std::string& out, std::string_view s, JSONPolicy policy) {
  size_t i = JSONPlainPrefix(s, policy);
  if (i == s.size()) {
    out.append(s);
  } else {
    detail::appendJSONEscaped(out, s, i, policy);
  }
}

// Appends `s` as a JSON string literal, with its quotes.
inline void AppendJSONString(std::string& out, std::string_view s, JSONPolicy policy) {
  out.push_back('"');
  AppendJSONStringBody(out, s, policy);
  out.push_back('"');
}

}  // namespace vorn::base
