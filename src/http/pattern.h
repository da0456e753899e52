// Route path patterns: parsing, the relation between two patterns, and the descriptions of
// conflicting patterns. Patterns are plain immutable values; every function here is pure
// and may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn::http {

enum class SegmentKind : unsigned char {
  Literal,   // matches one request segment equal to `text` after percent-decoding
  Wildcard,  // {name}: any one request segment, never the empty one after a trailing slash
  Multi,     // {name...} or a trailing "/" (then `text` is empty): the rest of the path
  End,       // {$}: exactly the trailing slash
};

struct Segment {
  SegmentKind kind = SegmentKind::Literal;
  // Literal: the percent-decoded text. Wildcard and Multi: the name (empty for the
  // anonymous multi-segment wildcard of a trailing slash). End: empty.
  std::string text;

  bool operator==(const Segment&) const = default;
};

struct Pattern {
  std::string text;    // as written
  std::string method;  // the part before a blank, if any
  std::string host;    // the text before the first "/", if any
  std::vector<Segment> segments;

  bool EndsInMulti() const { return !segments.empty() && segments.back().kind == SegmentKind::Multi; }
  // The wildcards that yield values (single and named multi-segment), in pattern order.
  std::vector<std::string> Names() const;
};

// Parses a pattern. The refusals are "http: invalid pattern" for the empty text and
// otherwise "parsing <pattern>: at offset <n>: <reason>", where n is the position of the
// first character of the segment being parsed.
base::Result<Pattern> ParsePattern(std::string_view text);

// True for a letter or '_' followed by letters, digits or '_'. ASCII is judged exactly;
// beyond it the common letter blocks count as letters (Latin-1 and Latin Extended, IPA,
// Greek, Cyrillic, Armenian, Hebrew, Arabic, Indic scripts, Thai, Georgian, Hangul, kana,
// CJK ideographs, full-width Latin) and the decimal digits of those scripts as digits.
// Invalid UTF-8 is never a letter.
bool ValidWildcardName(std::string_view name);

// Percent-decodes a path or segment. Text with an invalid escape (a '%' not followed by
// two hex digits) is returned as it is, whole.
std::string PathUnescape(std::string_view s);
// Compares PathUnescape(raw) with `decoded` in byte order (<0, 0, >0) without allocating.
int CompareUnescaped(std::string_view raw, std::string_view decoded);

enum class Relation : unsigned char {
  Equivalent,    // the same paths
  MoreSpecific,  // the first matches a strict part of what the second matches
  MoreGeneral,   // the reverse
  Overlaps,      // some path matches both, and each matches one the other does not
  Disjoint,      // no path matches both
};

// The relation of the two patterns' paths, segment by segment (methods and hosts are not
// looked at).
Relation Compare(const Pattern& a, const Pattern& b);

// Example paths for conflict descriptions: one that both patterns match, and one that `a`
// matches and `b` does not. Only meaningful for overlapping patterns.
std::string CommonPath(const Pattern& a, const Pattern& b);
std::string DifferencePath(const Pattern& a, const Pattern& b);

// Why `added` cannot be registered next to `earlier` (they are equivalent or overlap).
std::string DescribeConflict(const Pattern& added, const Pattern& earlier);

}  // namespace vorn::http
