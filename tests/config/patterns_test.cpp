/*
 * Checks that checkPatterns parses each route path as a request pattern and reports the first path
 * that fails to parse or conflicts with an earlier one. The second test runs the same conflict
 * through applyDefaults and validate, where it appears under a "routes: " label.
 */
#include <gtest/gtest.h>

#include "config/validate.h"

namespace vorn::config {
namespace {

// Returns "" on success, otherwise the single message.
std::string check(const std::vector<std::string>& paths) {
  auto st = checkPatterns(paths);
  return st ? "" : st.error().Message();
}

// Only the first refusal comes back, and a path is compared with every earlier path. So
// "/users/{id}/posts" conflicts with the earlier "/users/me/{what}", and after "/a/{x" fails,
// "/b/{" is never reported. Wildcards with different names match the same requests. A repeated
// path conflicts with itself. "/a/{x}" and "/a/{$}" may coexist.
TEST(CheckPatterns, FirstRefusalOnOneLine) {
  struct Case {
    std::vector<std::string> paths;
    std::string want;
  };
  const Case cases[] = {
      {{"/users/{id}", "/users/{name}/x", "/users/me", "/api/", "/api/beta/", "/a/{x}", "/a/{$}", "/a"}, ""},
      {{"/users/{id}", "/users/{name}"},
       R"(path "/users/{name}": pattern "/users/{name}" conflicts with pattern "/users/{id}": )"
       R"(/users/{name} matches the same requests as /users/{id})"},
      {{"/x", "/users/me/{what}", "/users/{id}/posts", "/users/{id}"},
       R"(path "/users/{id}/posts": pattern "/users/{id}/posts" conflicts with pattern "/users/me/{what}": )"
       R"(/users/{id}/posts and /users/me/{what} both match some paths, like "/users/me/posts". )"
       R"(But neither is more specific than the other. )"
       R"(/users/{id}/posts matches "/users/id/posts", but /users/me/{what} doesn't. )"
       R"(/users/me/{what} matches "/users/me/what", but /users/{id}/posts doesn't.)"},
      {{"/a", "/a/{x", "/b/{"},
       R"(path "/a/{x": parsing "/a/{x": at offset 3: bad wildcard segment (must end with '}'))"},
      {{"/api", "/api"},
       R"(path "/api": pattern "/api" conflicts with pattern "/api": /api matches the same requests as /api)"},
      {{""}, R"(path "": http: invalid pattern)"},
      {{"api"}, R"(path "api": parsing "api": at offset 0: host/path missing /)"},
      // Paths with a method or a host are the route checks' to refuse; the router ignores them.
      {{"GET /x", "GET /x", "host/x", "/x"}, ""},
  };
  // The last path only labels the case in the failure output.
  for (const auto& c : cases) EXPECT_EQ(check(c.paths), c.want) << c.paths.back();
}

TEST(CheckPatterns, ReportedByValidate) {
  Gateway g;
  Service s;
  s.name = "users";
  s.url = "http://127.0.0.1:9000";
  Route byID, byName;
  byID.name = "by-id";
  byID.paths = {"/users/{id}"};
  byName.name = "by-name";
  byName.paths = {"/users/{name}"};
  s.routes = {byID, byName};
  g.services.push_back(s);
  // Defaults are applied first, as in the other tests, so the expected message holds only the
  // pattern conflict.
  applyDefaults(g);
  auto st = validate(g);
  // Stops before error() is read on a successful result.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            R"(routes: path "/users/{name}": pattern "/users/{name}" conflicts with pattern "/users/{id}": )"
            R"(/users/{name} matches the same requests as /users/{id})");
}

}  // namespace
}  // namespace vorn::config
