/*
 * Tests how a route pattern text is split into an optional method, an optional host and typed path
 * segments, and the exact error text for each refused form. It also tests percent-decoding of path
 * text, Compare's classification of how two patterns' matched request sets relate, and the wording
 * DescribeConflict gives for a pair. The parse helper feeds every comparison and description test,
 * so a pattern that fails to parse shows up as a failed expectation and not as a crash.
 */
#include "http/pattern.h"

#include <gtest/gtest.h>

namespace vorn::http {
namespace {

using K = SegmentKind;

// Records a failure with the parser's message, and returns an empty Pattern, so the surrounding
// loop keeps checking the other cases.
Pattern parse(std::string_view text) {
  auto p = ParsePattern(text);
  EXPECT_TRUE(p.has_value()) << text << ": " << (p ? "" : p.error().Message());
  return p ? *p : Pattern{};
}

TEST(ParsePattern, Refusals) {
  struct Case {
    std::string pattern;
    std::string message;
  };
  // Only the empty text gets the bare message. The others quote the text and give an offset into
  // the whole text, counting any method and host prefix. For example, "GET /a/{x" reports 7, that
  // is 4 for "GET " plus 3 for "/a/". In "/{x y}" the blank makes "/{x" the method, so "y}" at
  // offset 4 lacks a leading slash.
  const Case cases[] = {
      {"", "http: invalid pattern"},
      {"/a/{x", R"(parsing "/a/{x": at offset 3: bad wildcard segment (must end with '}'))"},
      {"/a/x{y}", R"(parsing "/a/x{y}": at offset 3: bad wildcard segment (must start with '{'))"},
      {"/a/{x}/{x}", R"(parsing "/a/{x}/{x}": at offset 7: duplicate wildcard name "x")"},
      {"/a/{x}/{x...}", R"(parsing "/a/{x}/{x...}": at offset 7: duplicate wildcard name "x")"},
      {"/a/{}", R"(parsing "/a/{}": at offset 3: empty wildcard)"},
      {"/a/{...}", R"(parsing "/a/{...}": at offset 3: empty wildcard)"},
      {"/a/{$}/b", R"(parsing "/a/{$}/b": at offset 3: {$} not at end)"},
      {"/a/{$}/", R"(parsing "/a/{$}/": at offset 3: {$} not at end)"},
      {"/a/{p...}/b", R"(parsing "/a/{p...}/b": at offset 3: {...} wildcard not at end)"},
      {"/{1x}", R"(parsing "/{1x}": at offset 1: bad wildcard name "1x")"},
      {"/{a-b}", R"(parsing "/{a-b}": at offset 1: bad wildcard name "a-b")"},
      {"/{\xd9\xa1x}", R"(parsing "/{١x}": at offset 1: bad wildcard name "١x")"},  // a digit first
      {"/{x\xff}", R"(parsing "/{x\xff}": at offset 1: bad wildcard name "x\xff")"},
      {"/{x$}", R"(parsing "/{x$}": at offset 1: bad wildcard name "x$")"},
      {"nohost", R"(parsing "nohost": at offset 0: host/path missing /)"},
      {"GET nohost", R"(parsing "GET nohost": at offset 4: host/path missing /)"},
      {"/{x y}", R"(parsing "/{x y}": at offset 4: host/path missing /)"},  // the blank splits off a method
      {"GET /a/{x", R"(parsing "GET /a/{x": at offset 7: bad wildcard segment (must end with '}'))"},
      {"example.com/a/{x", R"(parsing "example.com/a/{x": at offset 14: bad wildcard segment (must end with '}'))"},
  };
  for (const auto& c : cases) {
    auto p = ParsePattern(c.pattern);
    ASSERT_FALSE(p.has_value()) << c.pattern;
    EXPECT_EQ(p.error().Message(), c.message);
  }
}

TEST(ParsePattern, Shapes) {
  struct Case {
    std::string pattern;
    std::string method, host;
    std::vector<Segment> segments;
  };
  // A trailing slash becomes an unnamed Multi segment, and "{$}" an End segment. A bare "/"
  // therefore has no literal segments. "%2F" decodes inside one literal without splitting it.
  // Blanks and tabs between the method and the path are skipped, yet text keeps the input exactly.
  const Case cases[] = {
      {"/", "", "", {{K::Multi, ""}}},
      {"/{$}", "", "", {{K::End, ""}}},
      {"/a/", "", "", {{K::Literal, "a"}, {K::Multi, ""}}},
      {"/a%20b/{id}/{rest...}", "", "", {{K::Literal, "a b"}, {K::Wildcard, "id"}, {K::Multi, "rest"}}},
      {"/a%2Fb/%zz", "", "", {{K::Literal, "a/b"}, {K::Literal, "%zz"}}},  // an invalid escape stays as written
      {"/{_}/{\xc3\xa9t\xc3\xa9_2}/{\xe6\x97\xa5\xe6\x9c\xac}/{x\xd9\xa1}",
       "",
       "",
       {{K::Wildcard, "_"},
        {K::Wildcard, "\xc3\xa9t\xc3\xa9_2"},
        {K::Wildcard, "\xe6\x97\xa5\xe6\x9c\xac"},
        {K::Wildcard, "x\xd9\xa1"}}},
      {"GET /x", "GET", "", {{K::Literal, "x"}}},
      {"GET \t /x/{$}", "GET", "", {{K::Literal, "x"}, {K::End, ""}}},
      {"host/path", "", "host", {{K::Literal, "path"}}},
  };
  for (const auto& c : cases) {
    Pattern p = parse(c.pattern);
    EXPECT_EQ(p.text, c.pattern);
    EXPECT_EQ(p.method, c.method) << c.pattern;
    EXPECT_EQ(p.host, c.host) << c.pattern;
    EXPECT_EQ(p.segments, c.segments) << c.pattern;
  }
  // Names lists the wildcard names in order, including a named Multi, and nothing for the unnamed
  // trailing-slash Multi.
  EXPECT_EQ(parse("/a/{id}/b/{rest...}").Names(), (std::vector<std::string>{"id", "rest"}));
  EXPECT_TRUE(parse("/a/").Names().empty());
}

// A single bad escape anywhere makes PathUnescape return the whole input unchanged, and '+' is
// never turned into a space.
TEST(PathUnescape, DecodesOrKeepsInvalidTextWhole) {
  EXPECT_EQ(PathUnescape("a%20b%2Fc+d"), "a b/c+d");
  EXPECT_EQ(PathUnescape("a%20b%2"), "a%20b%2");
  EXPECT_EQ(PathUnescape("%G0x"), "%G0x");
  EXPECT_EQ(CompareUnescaped("a%20b", "a b"), 0);
  // "a%20" decodes to "a ", a proper prefix of "a b", so it sorts first.
  EXPECT_LT(CompareUnescaped("a%20", "a b"), 0);
  EXPECT_GT(CompareUnescaped("a%FF", "a~"), 0);  // bytes compare unsigned
  EXPECT_EQ(CompareUnescaped("a%2", "a%2"), 0);
}

// Compare(b, a) must give the mirror of Compare(a, b). Only the two specificity relations swap,
// and Overlaps, Equivalent and Disjoint stay as they are.
Relation inverse(Relation r) {
  if (r == Relation::MoreSpecific) return Relation::MoreGeneral;
  if (r == Relation::MoreGeneral) return Relation::MoreSpecific;
  return r;
}

TEST(Compare, Relations) {
  struct Case {
    std::string a, b;
    Relation rel;
  };
  // These cases show the semantics. "/api/" equals "/api/{rest...}" because a trailing slash is an
  // unnamed Multi. "/a" and "/a/" share no path. "/a/{x}" and "/a/{$}" are disjoint, so a single
  // wildcard does not match the empty segment after the last slash.
  const Case cases[] = {
      {"/users/me", "/users/{id}", Relation::MoreSpecific},
      {"/users/{id}/posts", "/users/me/{what}", Relation::Overlaps},
      {"/api/", "/api/{rest...}", Relation::Equivalent},
      {"/api/", "/api/beta/", Relation::MoreGeneral},
      {"/a/{x}", "/a/{$}", Relation::Disjoint},
      {"/a", "/a/", Relation::Disjoint},
      {"/users/{id}", "/users/{name}/x", Relation::Disjoint},
      {"/a/{x}", "/a/{y}", Relation::Equivalent},
      {"/a/b", "/a/c", Relation::Disjoint},
      {"/", "/a/b/c", Relation::MoreGeneral},
      {"/{$}", "/", Relation::MoreSpecific},
      {"/a/{x}", "/a/", Relation::MoreSpecific},
      {"/a/{x...}", "/{y}/b/c", Relation::Overlaps},
      {"/a/{x...}", "/a/{y}/", Relation::MoreGeneral},
      // A literal that decodes to "/" matches an encoded slash, not the trailing slash.
      {"/a/%2F", "/a/{$}", Relation::Disjoint},
      {"/a/%2F", "/a/{x}", Relation::MoreSpecific},
      {"/a%62", "/ab", Relation::Equivalent},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(parse(c.a), parse(c.b)), c.rel) << c.a << " vs " << c.b;
    EXPECT_EQ(Compare(parse(c.b), parse(c.a)), inverse(c.rel)) << c.b << " vs " << c.a;
  }
}

TEST(DescribeConflict, Texts) {
  struct Case {
    std::string added, earlier, text;
  };
  // An equivalent pair gets one line. An overlapping pair gets four lines: a path both match, then
  // for each pattern a path only it matches. In these paths each wildcard is written as its own
  // name. In "/{a}/b" the name gets an "x" appended, giving "ax", so the path still differs from
  // the literal "a" it faces. An unnamed trailing slash also becomes "x".
  const Case cases[] = {
      {"/users/{name}", "/users/{id}", "/users/{name} matches the same requests as /users/{id}"},
      {"/users/{id}/posts", "/users/me/{what}",
       "/users/{id}/posts and /users/me/{what} both match some paths, like \"/users/me/posts\".\n"
       "But neither is more specific than the other.\n"
       "/users/{id}/posts matches \"/users/id/posts\", but /users/me/{what} doesn't.\n"
       "/users/me/{what} matches \"/users/me/what\", but /users/{id}/posts doesn't."},
      // A wildcard named like the literal it faces; a multi-segment wildcard against {$}.
      {"/{a}/b", "/a/{c}",
       "/{a}/b and /a/{c} both match some paths, like \"/a/b\".\n"
       "But neither is more specific than the other.\n"
       "/{a}/b matches \"/ax/b\", but /a/{c} doesn't.\n"
       "/a/{c} matches \"/a/c\", but /{a}/b doesn't."},
      {"/a/{x...}", "/{y}/{$}",
       "/a/{x...} and /{y}/{$} both match some paths, like \"/a/\".\n"
       "But neither is more specific than the other.\n"
       "/a/{x...} matches \"/a/x\", but /{y}/{$} doesn't.\n"
       "/{y}/{$} matches \"/y/\", but /a/{x...} doesn't."},
      {"/a/", "/{y}/{$}",
       "/a/ and /{y}/{$} both match some paths, like \"/a/\".\n"
       "But neither is more specific than the other.\n"
       "/a/ matches \"/a/x\", but /{y}/{$} doesn't.\n"
       "/{y}/{$} matches \"/y/\", but /a/ doesn't."},
      // Patterns of different lengths: the rest of the longer one is written out.
      {"/a/{x...}", "/{y}/b/c",
       "/a/{x...} and /{y}/b/c both match some paths, like \"/a/b/c\".\n"
       "But neither is more specific than the other.\n"
       "/a/{x...} matches \"/a/\", but /{y}/b/c doesn't.\n"
       "/{y}/b/c matches \"/y/b/c\", but /a/{x...} doesn't."},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeConflict(parse(c.added), parse(c.earlier)), c.text);
}

}  // namespace
}  // namespace vorn::http
