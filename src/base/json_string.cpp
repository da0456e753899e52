// The JSON string writer's slow path, for text with something to escape: runs of bytes that
// need no escape are still copied in one go.
#include "base/json_string.h"

#include "base/strings.h"

namespace vorn::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void detail::appendJSONEscaped(std::string& out, std::string_view s, size_t from, JSONPolicy policy) {
  const auto& plain = policy.escapeHTML ? kJSONPlainHTML : kJSONPlain;
  size_t i = from;
  // Multi-byte text needs decoding only when something in it may be rewritten.
  const bool decode = policy.invalidUTF8 != InvalidUTF8::Keep || policy.escapeLineSeparators;
  size_t start = 0;  // first byte not yet copied
  auto escape = [&](size_t at, size_t len, std::string_view with) {
    out.append(s.data() + start, at - start);
    out.append(with);
    start = at + len;
  };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (plain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (!decode) {
        ++i;
        continue;
      }
      size_t len;
      char32_t r = DecodeRune(s, i, len);
      if (r == 0xfffd && len == 1) {
        if (policy.invalidUTF8 == InvalidUTF8::Escape) escape(i, 1, "\\ufffd");
        else if (policy.invalidUTF8 == InvalidUTF8::Replace) escape(i, 1, "\xEF\xBF\xBD");
      } else if (policy.escapeLineSeparators && (r == 0x2028 || r == 0x2029)) {
        escape(i, len, r == 0x2028 ? "\\u2028" : "\\u2029");
      }
      i += len;
      continue;
    }
    std::string_view with;
    switch (c) {
      case '"': with = "\\\""; break;
      case '\\': with = "\\\\"; break;
      case '\n':
        if (policy.shortEscapes) with = "\\n";
        break;
      case '\r':
        if (policy.shortEscapes) with = "\\r";
        break;
      case '\t':
        if (policy.shortEscapes) with = "\\t";
        break;
      default: break;
    }
    if (!with.empty()) {
      escape(i, 1, with);
    } else {
      // Control characters, and the HTML characters when they are escaped.
      const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      escape(i, 1, std::string_view(u, sizeof u));
    }
    ++i;
  }
  out.append(s.data() + start, s.size() - start);
}

}  // namespace vorn::base
