/*
 * Keeps registered path patterns in a segment tree and matches request paths against it. Register
 * first walks the tree to gather the entries a new pattern could collide with and compares each
 * one, then adds nodes for the pattern's segments. Nodes refer to other nodes and to entries only
 * by index into nodes_ and entries_. Find cleans the path, chooses between a redirect, not found
 * and found, and fills Match from the entry that lookup reached through matchAt's backtracking
 * walk.
 */
#include "http/router.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/strings.h"

namespace vorn::http {

// One registered pattern.
struct Router::Entry {
  Pattern pattern;
  uint32_t handler;
  // The registration place, quoted in conflict messages.
  std::string where;
};

// One position of the segment tree. Patterns that end here sit in `handler`; those whose
// last segment is {$} or a multi-segment wildcard at this position in `end` and `multi`
// (their last segment needs no node of its own). Entries are indexes into entries_.
struct Router::Node {
  struct Literal {
    std::string text;  // decoded
    uint32_t node;
  };
  // Register inserts at the lower_bound position, which keeps this order; the binary searches in
  // candidates and matchAt depend on it.
  std::vector<Literal> literals;  // sorted by text, byte order
  // -1 means none; wildcard indexes nodes_, while handler, end and multi index entries_.
  int32_t wildcard = -1;          // node of the single wildcard
  int32_t handler = -1;
  int32_t end = -1;
  int32_t multi = -1;
  bool multiNamed = false;  // the multi-segment wildcard yields a value
};

namespace {

// A match is exact when no multi-segment wildcard took part of the path: for a pattern
// ending in one, the path ends in a slash and has one slash per pattern segment.
bool exactMatch(const Pattern& p, std::string_view path) {
  // Example: "/a/{x...}" has two segments, so "/a/" (two slashes) is exact and "/a/b/" (three) is
  // not.
  if (!p.EndsInMulti()) return true;
  if (path.empty() || path.back() != '/') return false;
  return p.segments.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

// Clearing params and pattern keeps values from an earlier Find out of a reused Match. Example:
// path "/a", addSlash, query "x=1" gives "/a/?x=1".
void redirectTo(Match& m, std::string_view path, bool addSlash, std::string_view query) {
  m.kind = Match::Kind::Redirect;
  m.params.Clear();
  m.pattern = nullptr;
  m.redirect.assign(path);
  if (addSlash) m.redirect += '/';
  if (!query.empty()) {
    m.redirect += '?';
    m.redirect += query;
  }
}

}  // namespace

// Counts only named wildcard segments to pick the parameter index; an index past params.Size()
// yields an empty string.
std::string Match::Value(std::string_view name) const {
  if (pattern == nullptr) return {};
  size_t i = 0;
  for (const auto& s : pattern->segments) {
    if ((s.kind != SegmentKind::Wildcard && s.kind != SegmentKind::Multi) || s.text.empty()) continue;
    if (s.text == name) return i < params.Size() ? PathUnescape(params.Raw(i)) : std::string();
    ++i;
  }
  return {};
}

// Node 0 is the root that Register and lookup always start from.
Router::Router() : nodes_(1) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

base::Status Router::Register(std::string_view text, uint32_t handler, std::string_view where) {
  auto parsed = ParsePattern(text);
  if (!parsed) return base::Fail(parsed.error());
  Pattern& p = *parsed;
  // Returns success without storing anything, so such a pattern is not counted by Size.
  if (!p.method.empty() || !p.host.empty()) return {};
  if (nodes_.empty()) nodes_.emplace_back();  // moved from

  // Only patterns reachable along compatible segments can be other than disjoint; the
  // earliest registered conflicting one is reported.
  std::vector<uint32_t> found;
  // Entry indexes grow with registration order, so sorting puts the earliest registered
  // conflicting pattern first.
  candidates(0, p, 0, found);
  std::sort(found.begin(), found.end());
  for (uint32_t idx : found) {
    const Entry& e = *entries_[idx];
    Relation rel = Compare(p, e.pattern);
    if (rel == Relation::Equivalent || rel == Relation::Overlaps) {
      return base::Failf("pattern {} (registered at {}) conflicts with pattern {} (registered at {}):\n{}",
                         base::Quote(p.text), where, base::Quote(e.pattern.text), e.where,
                         DescribeConflict(p, e.pattern));
    }
  }

  // The index the entry gets at the push_back below; no tree walk reads it before then, because
  // every refusal returns earlier.
  auto idx = static_cast<int32_t>(entries_.size());
  uint32_t node = 0;
  for (size_t i = 0; i < p.segments.size(); ++i) {
    const Segment& s = p.segments[i];
    switch (s.kind) {
      case SegmentKind::Multi:
        // A multi or end segment marks the current node instead of descending into a child.
        nodes_[node].multi = idx;
        nodes_[node].multiNamed = !s.text.empty();
        break;
      case SegmentKind::End: nodes_[node].end = idx; break;
      case SegmentKind::Wildcard:
        // One wildcard child per node, shared by every pattern that has a single wildcard at this
        // position.
        if (nodes_[node].wildcard < 0) {
          nodes_[node].wildcard = static_cast<int32_t>(nodes_.size());
          nodes_.emplace_back();
        }
        node = static_cast<uint32_t>(nodes_[node].wildcard);
        break;
      case SegmentKind::Literal: {
        auto& lits = nodes_[node].literals;
        auto it = std::lower_bound(lits.begin(), lits.end(), s.text,
                                   [](const Node::Literal& l, const std::string& t) { return l.text < t; });
        if (it != lits.end() && it->text == s.text) {
          node = it->node;
        } else {
          auto child = static_cast<uint32_t>(nodes_.size());
          lits.insert(it, Node::Literal{s.text, child});
          nodes_.emplace_back();  // invalidates `lits`
          node = child;
        }
        break;
      }
    }
    // Only a segment that descended into a node records the pattern there; multi and end record it
    // in their own field.
    if (i + 1 == p.segments.size() && s.kind != SegmentKind::Multi && s.kind != SegmentKind::End) {
      nodes_[node].handler = idx;
    }
  }
  // Entries sit behind unique_ptr, so Match::pattern stays valid when entries_ grows.
  entries_.push_back(std::make_unique<Entry>(Entry{std::move(p), handler, std::string(where)}));
  return {};
}

// Follows only branches the pattern could share paths with: a literal follows the same literal and
// the wildcard, and a wildcard follows every literal and the wildcard. The node's multi entry is
// added at each level, because it can match whatever remains.
void Router::candidates(uint32_t node, const Pattern& p, size_t i, std::vector<uint32_t>& out) const {
  const Node& n = nodes_[node];
  if (i == p.segments.size()) {
    if (n.handler >= 0) out.push_back(static_cast<uint32_t>(n.handler));
    return;
  }
  const Segment& s = p.segments[i];
  switch (s.kind) {
    case SegmentKind::Multi: subtree(node, out); return;
    case SegmentKind::End:
      if (n.end >= 0) out.push_back(static_cast<uint32_t>(n.end));
      break;
    case SegmentKind::Literal: {
      auto it = std::lower_bound(n.literals.begin(), n.literals.end(), s.text,
                                 [](const Node::Literal& l, const std::string& t) { return l.text < t; });
      if (it != n.literals.end() && it->text == s.text) candidates(it->node, p, i + 1, out);
      if (n.wildcard >= 0) candidates(static_cast<uint32_t>(n.wildcard), p, i + 1, out);
      break;
    }
    case SegmentKind::Wildcard:
      for (const auto& l : n.literals) candidates(l.node, p, i + 1, out);
      if (n.wildcard >= 0) candidates(static_cast<uint32_t>(n.wildcard), p, i + 1, out);
      break;
  }
  if (n.multi >= 0) out.push_back(static_cast<uint32_t>(n.multi));
}

// Collects every entry at or below node, for a multi segment that can match any remainder.
void Router::subtree(uint32_t node, std::vector<uint32_t>& out) const {
  const Node& n = nodes_[node];
  for (int32_t e : {n.handler, n.end, n.multi}) {
    if (e >= 0) out.push_back(static_cast<uint32_t>(e));
  }
  for (const auto& l : n.literals) subtree(l.node, out);
  if (n.wildcard >= 0) subtree(static_cast<uint32_t>(n.wildcard), out);
}

// Matches `rest` (empty, or "/" followed by the remaining segments) below `node`: literal
// first, then the single wildcard, then the multi-segment wildcard, backtracking when a
// choice leads nowhere.
int32_t Router::matchAt(uint32_t node, std::string_view rest, Params* params) const {
  const Node& n = nodes_[node];
  if (rest.empty()) return n.handler;
  // The multi value here is the empty string after the slash.
  if (rest.size() == 1) {  // the trailing slash: the end marker, else the multi wildcard
    if (n.end >= 0) return n.end;
    if (n.multi >= 0 && n.multiNamed && params != nullptr) params->Push(rest.substr(1));
    return n.multi;
  }
  // Example: rest "/a/b" gives seg "a" and after "/b".
  size_t cut = rest.find('/', 1);
  if (cut == std::string_view::npos) cut = rest.size();
  std::string_view seg = rest.substr(1, cut - 1);
  std::string_view after = rest.substr(cut);

  if (!n.literals.empty()) {
    // The comparison is true while the literal sorts before the segment in its unescaped form, so
    // the search finds the first literal that is not below the segment.
    auto it =
        std::lower_bound(n.literals.begin(), n.literals.end(), seg,
                         [](const Node::Literal& l, std::string_view s) { return CompareUnescaped(s, l.text) > 0; });
    if (it != n.literals.end() && CompareUnescaped(seg, it->text) == 0) {
      if (int32_t r = matchAt(it->node, after, params); r >= 0) return r;
    }
  }
  if (n.wildcard >= 0) {
    // Remembering the size lets a failed wildcard branch drop the values it pushed, so
    // backtracking leaves none behind.
    size_t mark = params != nullptr ? params->Size() : 0;
    if (params != nullptr) params->Push(seg);
    if (int32_t r = matchAt(static_cast<uint32_t>(n.wildcard), after, params); r >= 0) return r;
    if (params != nullptr) params->Truncate(mark);
  }
  // The multi value is the whole remainder without its leading slash: rest "/b/c" gives "b/c".
  if (n.multi >= 0 && n.multiNamed && params != nullptr) params->Push(rest.substr(1));
  return n.multi;
}

int32_t Router::lookup(std::string_view path, Params* params) const {
  if (params != nullptr) params->Clear();
  return nodes_.empty() ? -1 : matchAt(0, path, params);  // empty only when moved from
}

// Whether the path with "/" appended is matched exactly.
bool Router::exactWithSlash(std::string_view path) const {
  // A stack buffer serves paths under 512 bytes without allocating.
  char buf[512];
  std::string heap;
  std::string_view probe;
  if (path.size() < sizeof buf) {
    std::memcpy(buf, path.data(), path.size());
    buf[path.size()] = '/';
    probe = std::string_view(buf, path.size() + 1);
  } else {
    heap.reserve(path.size() + 1);
    heap.assign(path);
    heap += '/';
    probe = heap;
  }
  int32_t r = lookup(probe, nullptr);
  return r >= 0 && exactMatch(entries_[r]->pattern, probe);
}

void Router::Find(std::string_view path, std::string_view query, Match& out) const {
  // An unclean path always redirects. A slash is added only when the cleaned path has none, is not
  // matched exactly itself, and is matched exactly with "/" appended. Example: "/a//b" redirects
  // to "/a/b".
  if (!IsCleanPath(path)) {
    std::string cleaned = CleanPath(path);
    bool addSlash = false;
    if (cleaned.back() != '/') {
      int32_t r = lookup(cleaned, nullptr);
      addSlash = (r < 0 || !exactMatch(entries_[r]->pattern, cleaned)) && exactWithSlash(cleaned);
    }
    redirectTo(out, cleaned, addSlash, query);
    return;
  }
  int32_t r = lookup(path, &out.params);
  // Example: with only "/a/" registered, the path "/a" redirects to "/a/".
  if (r < 0 || !exactMatch(entries_[r]->pattern, path)) {
    if (path.back() != '/' && exactWithSlash(path)) {
      redirectTo(out, path, true, query);
      return;
    }
  }
  // On Found, params were already filled by lookup.
  out.redirect.clear();
  if (r < 0) {
    out.kind = Match::Kind::NotFound;
    out.pattern = nullptr;
    out.params.Clear();
    return;
  }
  const Entry& e = *entries_[r];
  out.kind = Match::Kind::Found;
  out.handler = e.handler;
  out.pattern = &e.pattern;
}

Match Router::Find(std::string_view path, std::string_view query) const {
  Match m;
  Find(path, query, m);
  return m;
}

// An empty segment is allowed only last, so "/" and "/a/" are clean while "//a" is not.
bool IsCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;
  while (true) {
    size_t cut = path.find('/', start);
    std::string_view seg = path.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    if (seg == "." || seg == "..") return false;
    if (cut == std::string_view::npos) return true;  // the last segment may be empty: a trailing slash
    if (seg.empty()) return false;
    start = cut + 1;
  }
}

// Trace: "a/../b/" gives "/a", then ".." cuts back to "", then "/b", then the trailing slash gives
// "/b/".
std::string CleanPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  size_t start = 0;
  while (start <= path.size()) {
    size_t cut = std::min(path.find('/', start), path.size());
    std::string_view seg = path.substr(start, cut - start);
    start = cut + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // At the root, ".." leaves out empty, so the path never climbs above "/".
      out.resize(out.empty() ? 0 : out.rfind('/'));
      continue;
    }
    out += '/';
    out += seg;
  }
  // Covers "", "/" and paths made only of "." and "..", which all become "/" without a second
  // slash.
  if (out.empty()) return "/";
  if (!path.empty() && path.back() == '/') out += '/';
  return out;
}

}  // namespace vorn::http
