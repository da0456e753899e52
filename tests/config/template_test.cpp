/*
 * Tests the parsing of `{name}` templates and the check that ties transformer templates to route
 * path wildcards. `ParseTemplate` splits text into literal and parameter parts, and
 * `PatternParams` lists the wildcard names a path pattern declares. `checkTemplates` reports into
 * a `Problems` list each template reference that is not a wildcard of one of the given paths. Each
 * table test runs its cases under `SCOPED_TRACE`, so a failure names its case. The last test
 * drives the same check through `ParseGatewayEnv` on a whole document.
 */
#include <ostream>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/validate.h"

namespace vorn::config {

// Found by GoogleTest through the type's namespace, for readable failures.
void PrintTo(const TemplatePart& p, std::ostream* os) {
  *os << (p.Param.empty() ? "L(" + p.Literal + ")" : "P(" + p.Param + ")");
}

namespace {

// Builds a literal part. `PrintTo` treats any part with an empty `Param` as literal, so `L` and
// `P` print as written.
TemplatePart L(std::string s) { return {std::move(s), ""}; }
// Builds a parameter part: the literal slot is left empty and the name goes second.
TemplatePart P(std::string s) { return {"", std::move(s)}; }

TEST(ParseTemplate, Parts) {
  struct Case {
    std::string text;
    std::vector<TemplatePart> want;
  };
  // Trace of `"{{id}}"`: the first pair, `"{{id}"`, does not hold a name, so its opening brace
  // becomes literal. The scan restarts at the second brace, finds `P("id")`, and the trailing
  // `"}"` starts a new literal.
  const std::vector<Case> cases = {
      {"", {}},
      {"/static/path", {L("/static/path")}},
      {"/items/{id}", {L("/items/"), P("id")}},
      {"{id}{name}", {P("id"), P("name")}},
      {"x{_b9}y", {L("x"), P("_b9"), L("y")}},
      {"/files/{rest...}", {L("/files/"), P("rest")}},
      // Brace pairs around anything but a name stay literal and merge with their neighbours.
      {"{...}", {L("{...}")}},
      {"{}", {L("{}")}},
      {"{a.b}", {L("{a.b}")}},
      {"{1a}", {L("{1a}")}},
      {"{a b}", {L("{a b}")}},
      {"{\xc3\xa9}", {L("{\xc3\xa9}")}},
      {"{a....}", {L("{a....}")}},
      {"/x/{$}", {L("/x/{$}")}},
      {"{id}/{bad name}/{rest...}", {P("id"), L("/{bad name}/"), P("rest")}},
      // No closing brace: the rest is literal, whatever it holds.
      {"/a/{id", {L("/a/{id")}},
      {"{ab}{cd", {P("ab"), L("{cd")}},
      {"/a/{{id", {L("/a/{{id")}},
      // An invalid pair's "{" is literal and the scan resumes inside it.
      {"{a{b}", {L("{a"), P("b")}},
      {"{{id}}", {L("{"), P("id"), L("}")}},
      {"{a}}", {P("a"), L("}")}},
      {"{x.{y}.{z}", {L("{x."), P("y"), L("."), P("z")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing whole vectors needs `operator==` on `TemplatePart`. A mismatch prints each part
    // through `PrintTo` above.
    EXPECT_EQ(ParseTemplate(c.text), c.want);
  }
}

TEST(PatternParams, WildcardNames) {
  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  };
  // `"{rest...}"` yields `"rest"` without the dots, which is why a template may refer to it as
  // `{rest}`. `"{$}"` yields no name.
  const std::vector<Case> cases = {
      {"/users/{id}/posts/{post}", {"id", "post"}},
      {"/files/{rest...}", {"rest"}},
      {"/{$}", {}},
      {"/static/", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(PatternParams(c.pattern), c.want);
  }
}

TEST(CheckTemplates, ReferencesMustBeWildcardsOfEveryPath) {
  struct Case {
    std::string what;
    std::vector<std::string> paths;
    PluginConfig cfg;
    std::vector<std::string> want;
  };
  // Builds a config with only `replace_uri` set, so only that template is checked.
  auto replace = [](std::string t) {
    PluginConfig c;
    c.replace_uri = std::move(t);
    return c;
  };
  PluginConfig ordered;
  ordered.replace_uri = "/{y}/{x}";
  ordered.add_headers = {{"X-B", "{z}"}, {"X-A", "v-{x}"}};
  ordered.add_query = {{"q", "{y}"}};
  // Every brace group here stays literal under `ParseTemplate`, so this config holds no references
  // and yields no problems.
  PluginConfig literalBraces;
  literalBraces.add_headers = {{"X-A", "{a.b} {} {1a}"}};
  literalBraces.add_query = {{"q", "{id"}};

  // Trace of `"order"`: `{y}` from `replace_uri` fails both paths and `{x}` fails only `"/b"`.
  // Headers then go by name: `X-A`'s `{x}` fails `"/b"` before `X-B`'s `{z}` fails both paths,
  // even though `X-B` is written first. Last, `add_query`'s `{y}` fails both paths.
  const std::vector<Case> cases = {
      {"shared wildcard", {"/users/{id}", "/accounts/{id}"}, replace("/v2/{id}"), {}},
      {"missing on the second path only",
       {"/users/{id}", "/users"},
       replace("/v2/{id}"),
       {"L: {id} is not a wildcard of path \"/users\""}},
      {"multi-segment wildcard", {"/files/{rest...}"}, replace("/store/{rest}/{rest...}"), {}},
      {"{$} declares nothing", {"/{$}"}, replace("/{$}"), {}},
      {"only references count", {"/a"}, literalBraces, {}},
      {"empty replace_uri", {"/a"}, replace(""), {}},
      // replace_uri, then add_headers by name, then add_query; each reference in order
      // against each path in order.
      {"order",
       {"/a/{x}", "/b"},
       ordered,
       {
           "L: {y} is not a wildcard of path \"/a/{x}\"",
           "L: {y} is not a wildcard of path \"/b\"",
           "L: {x} is not a wildcard of path \"/b\"",
           "L: {x} is not a wildcard of path \"/b\"",
           "L: {z} is not a wildcard of path \"/a/{x}\"",
           "L: {z} is not a wildcard of path \"/b\"",
           "L: {y} is not a wildcard of path \"/a/{x}\"",
           "L: {y} is not a wildcard of path \"/b\"",
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Problems p;
    // The label given here prefixes every message, and problems accumulate in `p` in the order
    // they are found.
    checkTemplates("L", c.paths, p, c.cfg);
    EXPECT_EQ(p.List(), c.want);
  }
}

// The whole document: the effective transformers of each route (service plugins first, the
// route's own winning) are checked against that route's paths with the route label.
TEST(CheckTemplates, EffectiveTransformersOfEachRoute) {
  // Returns an empty string when the document parses and the joined problem text otherwise. The
  // lookup lambda answers `nullopt` for every name.
  auto parse = [](std::string_view doc) -> std::string {
    auto g = ParseGatewayEnv(doc, [](std::string_view) { return std::nullopt; });
    return g ? "" : g.error().Message();
  };
  // Neither route gets a message: the items route's own `request-transformer` replaces the
  // service's, and its `"/v2/{item}"` and the header's `{item}` both fit `"/items/{item}"`.
  EXPECT_EQ(parse(R"({"services": [{"name": "a", "url": "http://h",
      "plugins": [{"name": "request-transformer", "config": {"replace_uri": "/v1/{id}"}},
                  {"name": "response-transformer", "config": {"add_headers": {"X-Item": "{item}"}}}],
      "routes": [
        {"name": "users", "paths": ["/users/{id}", "/users"]},
        {"name": "items", "paths": ["/items/{item}"],
         "plugins": [{"name": "request-transformer", "config": {"replace_uri": "/v2/{item}"}}]}]}]})"),
            "service a.routes[0]: {id} is not a wildcard of path \"/users\"\n"
            "service a.routes[0]: {item} is not a wildcard of path \"/users/{id}\"\n"
            "service a.routes[0]: {item} is not a wildcard of path \"/users\"");
}

}  // namespace
}  // namespace vorn::config
