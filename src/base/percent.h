// Percent-encoding (%XX) of URL parts and form fields: checking, decoding, and encoding
// with a set of bytes that stay as they are.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace vorn::base {

// True when every '%' in `s` starts an escape with two hex digits.
bool ValidPercentEscapes(std::string_view s);

struct PercentDecoding {
  bool plusAsSpace = false;     // '+' decodes to a space (form fields and query components)
  bool keepBadEscapes = false;  // a '%' without two hex digits after it is copied as it is
};

// Appends `s` with every %XX decoded. A '%' without two hex digits after it fails the
// decoding (false, with a part of the result appended) unless `keepBadEscapes`.
bool AppendPercentDecoded(std::string& out, std::string_view s, PercentDecoding how = {});

// The bytes an encoding writes as they are: ASCII letters and digits, and `extra`.
class PercentSafe {
 public:
  constexpr explicit PercentSafe(std::string_view extra) {
    for (int c = '0'; c <= '9'; ++c) keep_[static_cast<size_t>(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c) keep_[static_cast<size_t>(c)] = keep_[static_cast<size_t>(c - 32)] = true;
    for (char c : extra) keep_[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool operator()(unsigned char c) const { return keep_[c]; }

 private:
  std::array<bool, 256> keep_{};
};

// The unreserved characters of a URL: letters, digits and "-._~".
inline constexpr PercentSafe kPercentUnreserved{"-._~"};

// Appends `s` with every byte outside `safe` as %XX (upper-case hex digits), a space as
// '+' when `spaceAsPlus` (form fields and query components).
void AppendPercentEncoded(std::string& out, std::string_view s, const PercentSafe& safe, bool spaceAsPlus = false);

}  // namespace vorn::base
