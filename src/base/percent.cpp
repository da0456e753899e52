// Percent-encoding: the decoder copies the runs between escapes in one go.
#include "base/percent.h"

#include "base/strings.h"

namespace vorn::base {

namespace {

// True when s[i] starts a complete escape. Both hex digits must lie inside s, so a '%' in the last
// two bytes never qualifies.
bool escapeAt(std::string_view s, size_t i) {
  return i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0;
}

}  // namespace

bool ValidPercentEscapes(std::string_view s) {
  // The search resumes after the escape's two digits, so the '5' in "%25" is not read again.
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3))
    if (!escapeAt(s, i)) return false;
  return true;
}

bool AppendPercentDecoded(std::string& out, std::string_view s, PercentDecoding how) {
  const std::string_view special = how.plusAsSpace ? std::string_view("%+") : std::string_view("%");
  // Text with no '%' (and no '+' when '+' decodes to a space) is appended whole.
  size_t i = s.find_first_of(special);
  if (i == std::string_view::npos) {
    out.append(s);
    return true;
  }
  out.append(s.substr(0, i));
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && how.plusAsSpace) {
      out.push_back(' ');
    } else if (c != '%') {  // NOLINT(bugprone-branch-clone): a plain byte; a kept bad escape below is another rule
      out.push_back(c);
    } else if (escapeAt(s, i)) {
      out.push_back(static_cast<char>(HexDigit(s[i + 1]) << 4 | HexDigit(s[i + 2])));
      i += 2;
    } else if (how.keepBadEscapes) {
      out.push_back(c);
    } else {
      // Bytes decoded before the bad escape stay appended to out.
      return false;
    }
  }
  return true;
}

void AppendPercentEncoded(std::string& out, std::string_view s, const PercentSafe& safe, bool spaceAsPlus) {
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    // The safe set is checked first, so a space listed in it stays a space even with spaceAsPlus.
    // Example: "a b/" under kPercentUnreserved gives "a%20b%2F", or "a+b%2F" with spaceAsPlus.
    if (safe(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 15]);
    }
  }
}

}  // namespace vorn::base
