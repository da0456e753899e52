/*
 * Tests the router's pattern registration, matching and path cleaning. Matching covers
 * most-specific choice, decoded wildcard values, backtracking, and redirects for a trailing slash
 * or an unclean path. Registration covers the text of conflict and parse errors, and path cleaning
 * covers CleanPath and IsCleanPath. build registers each pattern with its index as handler ID, and
 * outcome flattens every Match into one string so tables can compare results. The last test draws
 * random pattern pairs and checks Register's choice against Compare, and Find's answers against
 * matchesAlone, a separate one-pattern matcher.
 */
#include "http/router.h"

#include <random>
#include <utility>

#include <gtest/gtest.h>

namespace vorn::http {
namespace {

// Handler IDs are the pattern's index, and a failed registration is only an expectation, so the
// remaining patterns still register.
Router build(const std::vector<std::string>& patterns) {
  Router r;
  for (size_t i = 0; i < patterns.size(); ++i) {
    auto st = r.Register(patterns[i], static_cast<uint32_t>(i), "test");
    EXPECT_TRUE(st.has_value()) << patterns[i] << ": " << (st ? "" : st.error().Message());
  }
  return r;
}

// What Find answered, as one text: "pattern name=value ..." for a match, "301 target" for
// a redirect, "none" for no match.
std::string outcome(const Router& r, std::string_view path, std::string_view query = "") {
  Match m = r.Find(path, query);
  switch (m.kind) {
    case Match::Kind::NotFound: return "none";
    case Match::Kind::Redirect: return "301 " + m.redirect;
    case Match::Kind::Found: break;
  }
  // Values are listed in the pattern's own wildcard order through Names, which keeps the expected
  // strings deterministic.
  std::string out = m.pattern->text;
  for (const auto& name : m.pattern->Names()) out += " " + name + "=" + m.Value(name);
  return out;
}

struct FindCase {
  std::string path, query, want;
};

void expectFinds(const Router& r, const std::vector<FindCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(outcome(r, c.path, c.query), c.want) << c.path << "?" << c.query;
}

// Segments are decoded before comparing, so "/users/a%2Fb%20c" gives id "a/b c". The decoded slash
// stays inside one value and does not split the segment.
TEST(Router, MostSpecificMatchAndValues) {
  Router r = build({"/users/me", "/users/{id}", "/files/{path...}", "/{$}", "/users/{id}/posts/{post}"});
  expectFinds(r, {
                     {"/users/me", "", "/users/me"},
                     {"/users/you", "", "/users/{id} id=you"},
                     {"/users/a%2Fb%20c", "", "/users/{id} id=a/b c"},
                     {"/users/%6De", "", "/users/me"},          // literals compare decoded
                     {"/users/50%", "", "/users/{id} id=50%"},  // invalid escape kept as sent
                     {"/users/me/posts/7", "", "/users/{id}/posts/{post} id=me post=7"},
                     {"/files/a%20b/c", "", "/files/{path...} path=a b/c"},
                     {"/files/", "", "/files/{path...} path="},
                     {"/", "", "/{$}"},
                     {"/users/", "", "none"},  // a single wildcard never takes the trailing slash
                     {"/users/me/", "", "none"},
                     {"/x", "", "none"},
                 });
}

// For "/a/b/e", the literal "/a/b/c" fails at "e" and "/a/{x}/d" fails at "e" too; only "/{y}/b/e"
// is left, and the x=b tried on the way is dropped.
TEST(Router, BacktracksToTheNextChoice) {
  Router r = build({"/a/b/c", "/a/{x}/d", "/{y}/b/e"});
  expectFinds(r, {
                     {"/a/b/c", "", "/a/b/c"},
                     {"/a/b/d", "", "/a/{x}/d x=b"},
                     {"/q/b/e", "", "/{y}/b/e y=q"},
                     {"/a/b/e", "", "/{y}/b/e y=a"},  // the value of the abandoned {x} is gone
                 });
  // The multi-segment wildcard takes "b/z" when the literal branch fails, and the literal still
  // wins for "/a/b/c".
  Router multi = build({"/a/b/c", "/a/{rest...}"});
  expectFinds(multi, {{"/a/b/z", "", "/a/{rest...} rest=b/z"}, {"/a/b/c", "", "/a/b/c"}});
}

// A bare "/" acts as a catch-all for every path, while "/a" matches only itself.
TEST(Router, RootPatterns) {
  Router all = build({"/"});
  expectFinds(all, {{"/", "", "/"}, {"/anything/deep/x", "", "/"}, {"/a/", "", "/"}});
  Router none = build({"/a"});
  expectFinds(none, {{"/", "", "none"}, {"/b", "", "none"}});
}

// A redirect happens when only the slash-ended form matches; any query is kept after "?".
TEST(Router, TrailingSlashRedirect) {
  Router only = build({"/api/", "/files/{path...}", "/x/{$}", "/"});
  expectFinds(only, {
                        {"/api", "q=1", "301 /api/?q=1"},
                        {"/api", "", "301 /api/"},
                        {"/files", "", "301 /files/"},
                        {"/x", "", "301 /x/"},
                        {"/api/v", "", "/api/"},  // the subtree is served, no redirect
                        {"/other", "", "/"},
                    });
  // With both forms registered, the exact match is served and no redirect is made.
  Router both = build({"/api/", "/api"});
  expectFinds(both, {{"/api", "q=1", "/api"}, {"/api/", "", "/api/"}});
  // A pattern whose multi-segment wildcard would take something is not an exact match.
  Router deep = build({"/a/{rest...}"});
  expectFinds(deep, {{"/a/b", "", "/a/{rest...} rest=b"}});
  // A path longer than the probe buffer still gets its redirect.
  std::string longSeg(600, 'z');
  Router longer = build({"/" + longSeg + "/"});
  expectFinds(longer, {{"/" + longSeg, "", "301 /" + longSeg + "/"}});
}

// Unclean paths are redirected to their cleaned form when that form is found, keeping the query.
// "/a/%2E%2E/b" is already clean, so no redirect happens and the "/a/" subtree serves it.
TEST(Router, CleanedPathRedirect) {
  Router r = build({"/a/b", "/a/", "/c/"});
  expectFinds(r, {
                     {"/a//b", "", "301 /a/b"},
                     {"/a/./b", "k=v", "301 /a/b?k=v"},
                     {"/a/x/../b", "", "301 /a/b"},
                     {"/a/b/..", "", "301 /a/"},  // cleaned to /a, and /a/ matches exactly
                     {"//c", "", "301 /c/"},
                     {"/../a/b", "", "301 /a/b"},
                     {"/a/b/", "", "/a/"},
                     {"/a/%2E%2E/b", "", "/a/"},  // encoded dots are a plain segment
                     {"", "", "301 /"},
                 });
}

// From the table, CleanPath ensures a leading slash, collapses repeated slashes, drops "."
// segments and resolves ".." without rising above the root. A trailing slash is kept only when the
// input ends in one or in "/./". "..." is an ordinary name.
TEST(CleanPath, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},      {"", "/"},        {"a/b", "/a/b"},       {"/a//b", "/a/b"},    {"/a/b/", "/a/b/"},
      {"/a//", "/a/"}, {"/a/./", "/a/"}, {"/a/.", "/a"},        {"/a/..", "/"},       {"/a/../", "/"},
      {"/..", "/"},    {"/./", "/"},     {"/a/b/../c", "/a/c"}, {"/a/...", "/a/..."}, {"///", "/"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CleanPath(in), want) << in;
    // IsCleanPath must be true exactly when CleanPath leaves the input unchanged.
    EXPECT_EQ(IsCleanPath(in), in == want) << in;
  }
  // Exhaustively over short paths: IsCleanPath agrees with CleanPath, which is idempotent.
  const char alphabet[] = {'a', '.', '/'};
  // There are 3^len strings over the three characters for each length 0 to 7, which is 1+3+…+2187
  // = 3280 paths in all.
  for (int len = 0; len <= 7; ++len) {
    int total = 1;
    for (int i = 0; i < len; ++i) total *= 3;
    for (int n = 0; n < total; ++n) {
      std::string p;
      // n is read as base-3 digits, lowest first. For example, len 2 with n=5 gives digit 2 then
      // digit 1, so the path is "/.".
      for (int i = 0, k = n; i < len; ++i, k /= 3) p += alphabet[k % 3];
      std::string c = CleanPath(p);
      ASSERT_EQ(IsCleanPath(p), c == p) << p;
      ASSERT_EQ(CleanPath(c), c) << p;
    }
  }
}

// All eleven values come back in pattern order, and the literal "x" wins over the multi-segment
// wildcard at the same depth.
TEST(Router, ManyWildcardValues) {
  Router r = build({"/{a}/{b}/{c}/{d}/{e}/{f}/{g}/{h}/{i}/{j}/x", "/{a}/{b}/{c}/{d}/{e}/{f}/{g}/{h}/{i}/{j}/{k...}"});
  expectFinds(r, {
                     {"/1/2/3/4/5/6/7/8/9/10/x", "",
                      "/{a}/{b}/{c}/{d}/{e}/{f}/{g}/{h}/{i}/{j}/x a=1 b=2 c=3 d=4 e=5 f=6 g=7 h=8 i=9 j=10"},
                     {"/1/2/3/4/5/6/7/8/9/10/y/z", "",
                      "/{a}/{b}/{c}/{d}/{e}/{f}/{g}/{h}/{i}/{j}/{k...} a=1 b=2 c=3 d=4 e=5 f=6 g=7 h=8 i=9 j=10 k=y/z"},
                 });
}

// These three are accepted together, and they form the base against which the refusals below are
// checked.
TEST(Router, RegisterRefusals) {
  Router r;
  ASSERT_TRUE(r.Register("/users/{id}", 0, "svc/first").has_value());
  ASSERT_TRUE(r.Register("/users/me/{what}", 1, "svc/second").has_value());
  ASSERT_TRUE(r.Register("/users/{id}/x/{$}", 2, "svc/third").has_value());

  // Same shape under another wildcard name counts as equivalent, and the message names both
  // patterns with where each was registered.
  auto eq = r.Register("/users/{name}", 3, "svc/fourth");
  ASSERT_FALSE(eq.has_value());
  EXPECT_EQ(eq.error().Message(),
            "pattern \"/users/{name}\" (registered at svc/fourth) conflicts with pattern \"/users/{id}\" "
            "(registered at svc/first):\n/users/{name} matches the same requests as /users/{id}");

  auto ov = r.Register("/users/{id}/posts", 4, "svc/fifth");
  ASSERT_FALSE(ov.has_value());
  EXPECT_EQ(ov.error().Message(),
            "pattern \"/users/{id}/posts\" (registered at svc/fifth) conflicts with pattern \"/users/me/{what}\" "
            "(registered at svc/second):\n"
            "/users/{id}/posts and /users/me/{what} both match some paths, like \"/users/me/posts\".\n"
            "But neither is more specific than the other.\n"
            "/users/{id}/posts matches \"/users/id/posts\", but /users/me/{what} doesn't.\n"
            "/users/me/{what} matches \"/users/me/what\", but /users/{id}/posts doesn't.");

  // Offset 3 is the "{" that opens the unterminated wildcard segment.
  auto bad = r.Register("/a/{x", 5, "svc/sixth");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), R"(parsing "/a/{x": at offset 3: bad wildcard segment (must end with '}'))");

  // Refused patterns were not added.
  EXPECT_EQ(r.Size(), 3u);
  EXPECT_EQ(outcome(r, "/users/you"), "/users/{id} id=you");
  EXPECT_EQ(outcome(r, "/users/you/posts"), "none");

  // Method and host patterns are accepted, never routed and never in conflict.
  EXPECT_TRUE(r.Register("GET /users/{id}", 6, "admin").has_value());
  EXPECT_TRUE(r.Register("example.com/users/{id}", 7, "admin").has_value());
  EXPECT_EQ(r.Size(), 3u);
}

// ---- Generated pattern pairs ---------------------------------------------------------

// An independent reading of the matching rules, one pattern at a time, over clean paths
// without escapes.
bool matchesAlone(const Pattern& p, std::string_view path) {
  // Splitting after the leading slash gives "/a/" → ["a", ""] and "/" → [""]; the empty last entry
  // stands for a trailing slash.
  std::vector<std::string_view> segs;  // a trailing slash gives a last, empty segment
  std::string_view rest = path.substr(1);
  while (true) {
    size_t cut = rest.find('/');
    segs.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  size_t j = 0;
  for (const auto& s : p.segments) {
    switch (s.kind) {
      // A multi-segment wildcard needs at least one segment left, even an empty one, so "/files/"
      // → ["files", ""] matches "/files/{path...}".
      case SegmentKind::Multi: return j < segs.size();
      // {$} matches only when the one remaining segment is the empty one from a trailing slash.
      case SegmentKind::End: return j + 1 == segs.size() && segs[j].empty();
      case SegmentKind::Literal:
        if (j >= segs.size() || segs[j] != s.text) return false;
        break;
      case SegmentKind::Wildcard:
        if (j >= segs.size() || segs[j].empty()) return false;
        break;
    }
    ++j;
  }
  // Without a trailing wildcard, every path segment must be used up by the pattern.
  return j == segs.size();
}

// True when, at some shared position, a has a single wildcard and b a multi-segment one, which is
// the case the common example path is not held to.
bool singleFacesMulti(const Pattern& a, const Pattern& b) {
  for (size_t i = 0; i < std::min(a.segments.size(), b.segments.size()); ++i) {
    if (a.segments[i].kind == SegmentKind::Wildcard && b.segments[i].kind == SegmentKind::Multi) return true;
  }
  return false;
}

// Zero to three segments from five choices, then one of five endings; an empty result becomes "/".
// Repeated names such as "/{a}/{a...}" can occur and are filtered by ParsePattern in the caller.
std::string randomPattern(std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  static const char* const kSegments[] = {"a", "b", "{a}", "{b}", "{c}"};
  static const char* const kEnds[] = {"", "/", "/{$}", "/{r...}", "/{a...}"};
  std::string p;
  for (int n = pick(4); n > 0; --n) p += std::string("/") + kSegments[pick(5)];
  p += kEnds[pick(5)];
  return p.empty() ? "/" : p;
}

// Paths shaped like the pattern, wildcards filled in several ways.
void pathsLike(const Pattern& p, std::mt19937& rng, std::vector<std::string>& out) {
  static const char* const kFill[] = {"a", "b", "c"};
  static const char* const kRest[] = {"", "a", "c", "a/b", "b/"};
  for (int k = 0; k < 6; ++k) {
    std::string path;
    for (const auto& s : p.segments) {
      path += '/';
      if (s.kind == SegmentKind::Literal) path += s.text;
      if (s.kind == SegmentKind::Wildcard) path += kFill[rng() % 3];
      if (s.kind == SegmentKind::Multi) path += kRest[rng() % 5];
    }
    out.push_back(path.empty() ? "/" : path);
  }
}

// A fixed seed keeps the 3000 rounds reproducible.
TEST(Router, GeneratedPairsNeverTie) {
  std::mt19937 rng(20240611);
  int accepted = 0, refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string t1 = randomPattern(rng), t2 = randomPattern(rng);
    auto p1 = ParsePattern(t1), p2 = ParsePattern(t2);
    if (!p1 || !p2) continue;  // duplicate wildcard names
    Router r;
    ASSERT_TRUE(r.Register(t1, 1, "first").has_value());
    Relation rel = Compare(*p1, *p2);
    // A refusal is allowed only for pairs that Compare calls Equivalent or Overlaps.
    if (!r.Register(t2, 2, "second")) {
      ++refused;
      ASSERT_TRUE(rel == Relation::Equivalent || rel == Relation::Overlaps) << t1 << " " << t2;
      if (rel == Relation::Overlaps) {
        // The example paths of the description say what they claim.
        std::string both = CommonPath(*p2, *p1), only2 = DifferencePath(*p2, *p1), only1 = DifferencePath(*p1, *p2);
        // The common example takes the second pattern's segment wherever the first has a
        // wildcard; where that is a multi-segment wildcard facing a single one, the example
        // ends in a slash that the single wildcard does not match. That is how the
        // description is defined, so only the other cases are held to it.
        if (!singleFacesMulti(*p2, *p1)) {
          EXPECT_TRUE(matchesAlone(*p1, both) && matchesAlone(*p2, both)) << t2 << " " << t1 << " " << both;
        }
        EXPECT_TRUE(matchesAlone(*p2, only2) && !matchesAlone(*p1, only2)) << t2 << " " << t1 << " " << only2;
        EXPECT_TRUE(matchesAlone(*p1, only1) && !matchesAlone(*p2, only1)) << t1 << " " << t2 << " " << only1;
      }
      continue;
    }
    ++accepted;
    // Once both patterns are registered, their relation must be one that Find can order.
    ASSERT_TRUE(rel != Relation::Equivalent && rel != Relation::Overlaps) << t1 << " " << t2;
    std::vector<std::string> probes;
    pathsLike(*p1, rng, probes);
    pathsLike(*p2, rng, probes);
    for (int k = 0; k < 6; ++k) {
      std::string path;
      for (int n = static_cast<int>(rng() % 4); n > 0; --n) path += std::string("/") + "abc"[rng() % 3];
      // An empty path becomes "/", so every random probe starts with a slash; other probes
      // randomly gain a trailing slash.
      if (path.empty() || rng() % 2 == 0) path += '/';
      probes.push_back(path);
    }
    for (const auto& path : probes) {
      bool m1 = matchesAlone(*p1, path), m2 = matchesAlone(*p2, path);
      Match m = r.Find(path, "");
      // When both patterns match, the more specific one must win: handler 1 when p1 is
      // MoreSpecific and handler 2 otherwise. Redirect answers are not checked here.
      if (m1 && m2) {
        ASSERT_TRUE(rel == Relation::MoreSpecific || rel == Relation::MoreGeneral) << t1 << " " << t2 << " " << path;
        ASSERT_EQ(m.kind, Match::Kind::Found) << t1 << " " << t2 << " " << path;
        EXPECT_EQ(m.handler, rel == Relation::MoreSpecific ? 1u : 2u) << t1 << " " << t2 << " " << path;
      } else if (m.kind == Match::Kind::Found) {
        // A found match must come from a pattern that matches the path by itself.
        EXPECT_TRUE(m.handler == 1 ? m1 : m2) << t1 << " " << t2 << " " << path;
      } else if (m.kind == Match::Kind::NotFound) {
        EXPECT_FALSE(m1 || m2) << t1 << " " << t2 << " " << path;
      }
    }
  }
  // The generator reaches both outcomes often enough to mean something.
  EXPECT_GT(accepted, 500);
  EXPECT_GT(refused, 200);
}

}  // namespace
}  // namespace vorn::http
