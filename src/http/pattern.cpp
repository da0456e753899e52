/*
 * Parses route patterns into a method, a host and a list of path segments, and works out how two
 * parsed patterns relate. ParsePattern splits the method off at the first blank and the host off
 * at the first slash. Each slash-separated piece then becomes a decoded literal, a single
 * wildcard, a multi-segment wildcard or the end marker, and a trailing slash adds an anonymous
 * multi-segment wildcard. Compare folds the relation of each aligned pair of segments through
 * combine and stops at the first Disjoint. CommonPath and DifferencePath walk the same alignment
 * to build example paths, and DescribeConflict puts all three together. Wildcard names are checked
 * against exact ASCII rules and, beyond ASCII, against sorted range tables.
 */
#include "http/pattern.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "base/percent.h"
#include "base/strings.h"

namespace vorn::http {
namespace {

// Both bounds are inclusive, so a single rune is written as {r, r}.
struct RuneRange {
  char32_t lo, hi;
};

// Letters beyond ASCII: the common blocks, closely enough that names written in those
// scripts are accepted and punctuation or symbols are not. Sorted, not overlapping.
constexpr RuneRange kLetters[] = {
    {0xAA, 0xAA},     {0xB5, 0xB5},     {0xBA, 0xBA},     {0xC0, 0xD6},       {0xD8, 0xF6},     {0xF8, 0x2C1},
    {0x2C6, 0x2D1},   {0x2E0, 0x2E4},   {0x2EC, 0x2EC},   {0x2EE, 0x2EE},     {0x370, 0x374},   {0x376, 0x377},
    {0x37A, 0x37D},   {0x37F, 0x37F},   {0x386, 0x386},   {0x388, 0x38A},     {0x38C, 0x38C},   {0x38E, 0x3A1},
    {0x3A3, 0x3F5},   {0x3F7, 0x481},   {0x48A, 0x52F},   {0x531, 0x556},     {0x559, 0x559},   {0x560, 0x588},
    {0x5D0, 0x5EA},   {0x5EF, 0x5F2},   {0x620, 0x64A},   {0x66E, 0x66F},     {0x671, 0x6D3},   {0x6D5, 0x6D5},
    {0x6FA, 0x6FC},   {0x904, 0x939},   {0x93D, 0x93D},   {0x950, 0x950},     {0x958, 0x961},   {0x971, 0x980},
    {0xE01, 0xE30},   {0xE32, 0xE33},   {0xE40, 0xE46},   {0x10A0, 0x10C5},   {0x10D0, 0x10FA}, {0x10FC, 0x10FF},
    {0x1100, 0x11FF}, {0x1E00, 0x1F15}, {0x1F18, 0x1F1D}, {0x1F20, 0x1F45},   {0x1F48, 0x1F4D}, {0x1F50, 0x1F57},
    {0x1F59, 0x1F59}, {0x1F5B, 0x1F5B}, {0x1F5D, 0x1F5D}, {0x1F5F, 0x1F7D},   {0x1F80, 0x1FB4}, {0x1FB6, 0x1FBC},
    {0x3041, 0x3096}, {0x309D, 0x309F}, {0x30A1, 0x30FA}, {0x30FC, 0x30FF},   {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},
    {0xAC00, 0xD7A3}, {0xFF21, 0xFF3A}, {0xFF41, 0xFF5A}, {0x20000, 0x2A6DF},
};
// Kept in the same sorted, non-overlapping order that inRanges depends on.
constexpr RuneRange kDigits[] = {
    {0x660, 0x669}, {0x6F0, 0x6F9}, {0x966, 0x96F}, {0xE50, 0xE59}, {0xFF10, 0xFF19},
};

template <size_t N>
bool inRanges(const RuneRange (&ranges)[N], char32_t r) {
  // upper_bound finds the first range whose lo exceeds r, so only the range just before it can
  // hold r. For r = 0xB5 that is {0xB5, 0xB5}, a hit; for 0xB6 its hi 0xB5 is too small, a miss.
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), r,
                             [](char32_t v, const RuneRange& range) { return v < range.lo; });
  // An iterator at begin means r lies below every range's lo.
  return it != std::begin(ranges) && r <= std::prev(it)->hi;
}

bool isLetter(char32_t r) {
  // ASCII is decided here without the tables; '_' is not a letter for this test, and
  // ValidWildcardName allows it on its own.
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  return inRanges(kLetters, r);
}

bool isDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return inRanges(kDigits, r);
}

// Wraps twice so that the message reads "parsing <quoted pattern>: at offset n: <reason>".
base::Error parseError(std::string_view pattern, size_t offset, const base::Error& reason) {
  auto at = base::Error::Wrap(reason, fmt::format("at offset {}: {}", offset, reason.Message()));
  return base::Error::Wrap(at, fmt::format("parsing {}: {}", base::Quote(pattern), at.Message()));
}

// Folds the relation so far with the next segment's. Equivalent adds nothing, Disjoint absorbs
// everything, and Overlaps survives anything but Disjoint. MoreSpecific and MoreGeneral together
// make Overlaps, because each side then matches something the other does not. Otherwise the new
// relation wins: MoreSpecific with Overlaps gives Overlaps.
Relation combine(Relation r1, Relation r2) {
  switch (r1) {
    case Relation::Equivalent: return r2;
    case Relation::Disjoint: return Relation::Disjoint;
    case Relation::Overlaps: return r2 == Relation::Disjoint ? Relation::Disjoint : Relation::Overlaps;
    case Relation::MoreSpecific:
    case Relation::MoreGeneral:
      if (r2 == Relation::Equivalent) return r1;
      if ((r1 == Relation::MoreSpecific && r2 == Relation::MoreGeneral) ||
          (r1 == Relation::MoreGeneral && r2 == Relation::MoreSpecific)) {
        return Relation::Overlaps;
      }
      return r2;
  }
  // Reached only for a value outside the enumeration.
  return Relation::Disjoint;
}

Relation compareSegments(const Segment& a, const Segment& b) {
  using K = SegmentKind;
  // Multi is checked first because it swallows the rest of the path, including the trailing slash
  // that End stands for.
  if (a.kind == K::Multi && b.kind == K::Multi) return Relation::Equivalent;
  if (a.kind == K::Multi) return Relation::MoreGeneral;
  if (b.kind == K::Multi) return Relation::MoreSpecific;
  if (a.kind == K::Wildcard && b.kind == K::Wildcard) return Relation::Equivalent;
  // The end marker matches only the trailing slash, which no single wildcard matches.
  if (a.kind == K::Wildcard) return b.kind == K::End ? Relation::Disjoint : Relation::MoreGeneral;
  if (b.kind == K::Wildcard) return a.kind == K::End ? Relation::Disjoint : Relation::MoreSpecific;
  // Two literals, the end marker being the literal of the trailing slash. A literal that
  // decodes to "/" (written %2F) matches an encoded slash, never the trailing slash.
  if (a.kind != b.kind) return Relation::Disjoint;
  // Literal texts are already decoded, so "%41" and "A" compare equal.
  return a.text == b.text ? Relation::Equivalent : Relation::Disjoint;
}

void writeSegment(std::string& out, const Segment& s) {
  out += '/';
  // End and an anonymous Multi write only the slash, and a wildcard writes its name as a sample
  // segment, so End yields "/" and Literal "a" yields "/a".
  if (s.kind == SegmentKind::Literal || s.kind == SegmentKind::Wildcard) out += s.text;
}

void writeSegments(std::string& out, const std::vector<Segment>& segs, size_t from) {
  for (size_t i = from; i < segs.size(); ++i) writeSegment(out, segs[i]);
}

}  // namespace

// The anonymous multi-segment wildcard of a trailing slash has an empty name and is left out.
std::vector<std::string> Pattern::Names() const {
  std::vector<std::string> names;
  for (const auto& s : segments) {
    if ((s.kind == SegmentKind::Wildcard || s.kind == SegmentKind::Multi) && !s.text.empty()) names.push_back(s.text);
  }
  return names;
}

bool ValidWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size();) {
    size_t len = 1;
    // i is a byte offset that DecodeRune advances through len, so a multi-byte rune moves i by
    // more than one.
    char32_t r = base::DecodeRune(name, i, len);
    // Digits are refused only in the first position: i > 0 is false exactly for the first rune, so
    // "a1" passes and "1a" fails.
    if (r != '_' && !isLetter(r) && !(i > 0 && isDigit(r))) return false;
    i += len;
  }
  return true;
}

std::string PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Decoding never lengthens the text, so the reserve is enough. On a bad escape the whole input
  // comes back unchanged, not a partial decode.
  if (!base::AppendPercentDecoded(out, s)) return std::string(s);
  return out;
}

int CompareUnescaped(std::string_view raw, std::string_view lit) {
  // With no '%' or with an invalid escape, PathUnescape returns raw unchanged, so comparing raw
  // directly gives the same result.
  if (raw.find('%') == std::string_view::npos || !base::ValidPercentEscapes(raw)) return raw.compare(lit);
  size_t i = 0, j = 0;
  while (i < raw.size() && j < lit.size()) {
    unsigned char c;
    if (raw[i] == '%') {
      // Both hex digits exist, because ValidPercentEscapes has accepted raw.
      c = static_cast<unsigned char>(base::HexDigit(raw[i + 1]) * 16 + base::HexDigit(raw[i + 2]));
      i += 3;
    } else {
      c = static_cast<unsigned char>(raw[i++]);
    }
    auto d = static_cast<unsigned char>(lit[j++]);
    // "a%2Fb" against "a/b" decodes %2F to '/' and matches byte for byte, giving 0.
    if (c != d) return c < d ? -1 : 1;
  }
  // Undecoded raw left over means the decoded raw is longer, so it sorts after lit.
  if (i < raw.size()) return 1;
  return j < lit.size() ? -1 : 0;
}

base::Result<Pattern> ParsePattern(std::string_view text) {
  if (text.empty()) return base::Fail(base::Error::New("http: invalid pattern"));
  auto fail = [&](size_t offset, const base::Error& reason) { return base::Fail(parseError(text, offset, reason)); };

  Pattern p;
  p.text = std::string(text);
  std::string_view rest = text;
  // "GET \t/a" gives method "GET", and the loop below skips the remaining blanks before "/a".
  if (size_t blank = text.find_first_of(" \t"); blank != std::string_view::npos) {
    p.method = std::string(text.substr(0, blank));
    rest = text.substr(blank + 1);
    // find_first_not_of returns npos when only blanks remain; the min turns that into removing
    // everything.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  }
  size_t slash = rest.find('/');
  // The offset is where rest begins in text, just after the method and its blanks.
  if (slash == std::string_view::npos) return fail(text.size() - rest.size(), base::Error::New("host/path missing /"));
  // The host may be empty, as in "/a".
  p.host = std::string(rest.substr(0, slash));
  rest.remove_prefix(slash);

  // The views point into text, which outlives the loop.
  std::vector<std::string_view> seen;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the '/'
    // The offset of the segment's first character, just past its slash, used in every error for
    // this segment.
    size_t off = text.size() - rest.size();
    if (rest.empty()) {
      // "/a/" ends as [Literal a, Multi ""], and "/" alone as a single Multi.
      p.segments.push_back({SegmentKind::Multi, ""});
      break;
    }
    // "//" yields an empty segment, which becomes an empty literal.
    size_t end = std::min(rest.find('/'), rest.size());
    std::string_view seg = rest.substr(0, end);
    rest.remove_prefix(end);
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      p.segments.push_back({SegmentKind::Literal, PathUnescape(seg)});
      continue;
    }
    // Any '{' makes the segment a wildcard, so "a{b}" fails here and "{a}b" fails at the
    // closing-brace check.
    if (brace != 0) return fail(off, base::Error::New("bad wildcard segment (must start with '{')"));
    if (seg.back() != '}') return fail(off, base::Error::New("bad wildcard segment (must end with '}')"));
    std::string_view name = seg.substr(1, seg.size() - 2);
    // Only "{$}" exactly is the end marker, and it must be the last segment.
    if (name == "$") {
      if (!rest.empty()) return fail(off, base::Error::New("{$} not at end"));
      p.segments.push_back({SegmentKind::End, ""});
      break;
    }
    // "{rest...}" gives the multi-segment name "rest", while "{...}" leaves an empty name and
    // fails below.
    bool multi = name.ends_with("...");
    if (multi) {
      name.remove_suffix(3);
      if (!rest.empty()) return fail(off, base::Error::New("{...} wildcard not at end"));
    }
    if (name.empty()) return fail(off, base::Error::New("empty wildcard"));
    if (!ValidWildcardName(name)) return fail(off, base::Errorf("bad wildcard name {}", base::Quote(name)));
    // Names are compared byte for byte, so "id" and "ID" are different names.
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      return fail(off, base::Errorf("duplicate wildcard name {}", base::Quote(name)));
    }
    seen.push_back(name);
    p.segments.push_back({multi ? SegmentKind::Multi : SegmentKind::Wildcard, std::string(name)});
  }
  return p;
}

Relation Compare(const Pattern& a, const Pattern& b) {
  const auto& sa = a.segments;
  const auto& sb = b.segments;
  // Without a multi-segment wildcard, patterns of different lengths cannot match the same path.
  if (sa.size() != sb.size() && !a.EndsInMulti() && !b.EndsInMulti()) return Relation::Disjoint;
  Relation rel = Relation::Equivalent;
  size_t n = std::min(sa.size(), sb.size());
  for (size_t i = 0; i < n; ++i) {
    rel = combine(rel, compareSegments(sa[i], sb[i]));
    if (rel == Relation::Disjoint) return rel;
  }
  if (sa.size() == sb.size()) return rel;
  // Only a shorter pattern that ends in a multi-segment wildcard reaches the longer one's
  // extra segments; the wildcard is more general than they are.
  if (sa.size() < sb.size() && a.EndsInMulti()) return combine(rel, Relation::MoreGeneral);
  // a is "/a/{x...}" and b is "/a/b/c": the prefix gives MoreGeneral, and the extra segment keeps
  // it MoreGeneral.
  if (sb.size() < sa.size() && b.EndsInMulti()) return combine(rel, Relation::MoreSpecific);
  // The longer one ends in the multi and the shorter does not: "/a" against "/a/{x...}" has no
  // path in common, since the latter needs at least "/a/".
  return Relation::Disjoint;
}

std::string CommonPath(const Pattern& a, const Pattern& b) {
  std::string out;
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    const Segment& s = a.segments[i];
    bool wild = s.kind == SegmentKind::Wildcard || s.kind == SegmentKind::Multi;
    // A literal from either side is kept wherever one exists: "/{x}/c" with "/b/{y}" gives "/b/c".
    writeSegment(out, wild ? b.segments[i] : s);
  }
  // With equal lengths, starting at n writes nothing.
  writeSegments(out, a.segments.size() > n ? a.segments : b.segments, n);
  return out;
}

std::string DifferencePath(const Pattern& a, const Pattern& b) {
  using K = SegmentKind;
  std::string out;
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    const Segment& s1 = a.segments[i];
    const Segment& s2 = b.segments[i];
    // Both take any rest from here on, so the prefix plus a slash is the sample.
    if (s1.kind == K::Multi && s2.kind == K::Multi) {
      out += '/';
      return out;
    }
    if (s1.kind == K::Multi) {
      // A trailing slash tells them apart, unless the other ends in {$}: then any segment
      // does; the wildcard's name is the natural one.
      out += '/';
      // A Multi named "rest" against {$} gives "/rest", and the anonymous one gives "/x".
      if (s2.kind == K::End) out += s1.text.empty() ? std::string("x") : s1.text;
      return out;
    }
    if (s1.kind == K::Wildcard && s2.kind == K::Literal) {
      // Any segment other than the literal.
      if (s1.text != s2.text) {
        writeSegment(out, s1);
      } else {
        out += '/';
        out += s2.text;
        // {id} against the literal "id" gives "/idx", a segment the literal does not match.
        out += 'x';
      }
      continue;
    }
    // The remaining cases write a's own segment for this position.
    writeSegment(out, s1);
  }
  // Adds the longer pattern's extra segments.
  writeSegments(out, a.segments.size() > n ? a.segments : b.segments, n);
  return out;
}

std::string DescribeConflict(const Pattern& added, const Pattern& earlier) {
  // Compare runs again here, and any relation other than Equivalent gets the three-path
  // explanation.
  if (Compare(added, earlier) == Relation::Equivalent) {
    return fmt::format("{} matches the same requests as {}", added.text, earlier.text);
  }
  return fmt::format(
      "{0} and {1} both match some paths, like {2}.\nBut neither is more specific than the other.\n"
      "{0} matches {3}, but {1} doesn't.\n{1} matches {4}, but {0} doesn't.",
      added.text, earlier.text, base::Quote(CommonPath(added, earlier)), base::Quote(DifferencePath(added, earlier)),
      base::Quote(DifferencePath(earlier, added)));
}

}  // namespace vorn::http
