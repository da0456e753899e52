/*
 * Tests the request- and response-transformer checks of the config validator one plugin config at
 * a time, then inside whole documents. Each `Case` names a side and an edit that fills a default
 * `PluginConfig`. `runCases` applies the edit, and `check` points a fresh `checker` at a local
 * `Problems`, calls that side's method with label `"L"` and returns the messages in order. The
 * request-side check also records rename targets in the checker, which `check` can copy out for
 * the claim header test.
 */
#include <functional>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/validate.h"

namespace vorn::config {
namespace {

// Selects which `checker` method `check` calls.
enum Side { kRequest, kResponse };

struct Case {
  std::string what;
  Side side;
  // Applied to a default-constructed `PluginConfig`, so each case sets only the rules it tests.
  std::function<void(PluginConfig&)> edit;
  std::vector<std::string> want;  // the problems in order, label "L"
};

// The checks of one transformer plugin, as the plugin list checks call them; `renames`
// receives the rename targets the checker recorded.
std::vector<std::string> check(Side side, const PluginConfig& cfg, std::vector<renameTarget>* renames = nullptr) {
  // `p` outlives the call, so the messages the checker writes through `c.problems` can be listed
  // afterwards.
  Problems p;
  checker c;
  c.problems = &p;
  if (side == kRequest) {
    c.requestTransformer("L", cfg);
  } else {
    c.responseTransformer("L", cfg);
  }
  // Assignment replaces whatever the caller's vector held. A reused vector therefore reflects only
  // this call.
  if (renames != nullptr) *renames = c.renames;
  return p.List();
}

// Each case gets its own fresh config, so no rule leaks from one case into the next.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PluginConfig cfg;
    c.edit(cfg);
    EXPECT_EQ(check(c.side, cfg), c.want);
  }
}

// Expected when a side has no rule of its own. In the tests it appears with misplaced rules of the
// other side, and it is absent once a header rule is present.
const std::string kNothingReq = "L: request-transformer has nothing to do";
const std::string kNothingResp = "L: response-transformer has nothing to do";

TEST(RequestTransformer, Settings) {
  auto replace = [](std::string uri) { return [uri](PluginConfig& c) { c.replace_uri = uri; }; };
  // One message covers a missing leading slash and any `?`, `#`, space or tab in the path.
  const std::string badURI = "L: replace_uri must be a path starting with / (set query parameters with add_query)";
  // Trace of `"rename_query shared targets"`: `"a"`, `"b"` and `"c"` all rename to `"z"`. Taken by
  // old name, `"a"` pairs with `"b"` and `"b"` pairs with `"c"`. `"Z"` counts as a different name,
  // and the two empty targets fail name validation rather than being compared.
  runCases({
      {"every request rule, well formed",
       kRequest,
       [](PluginConfig& c) {
         c.replace_uri = "/v2/{id}";
         c.add_headers = {{"X-Request-Id", "{id}"}, {"X-Tenant", "t1"}};
         c.remove_headers = {"X-Debug"};
         c.rename_headers = {{"X-Old", "X-New"}};
         c.add_query = {{"v", "2"}};
         c.remove_query = {"debug"};
         c.rename_query = {{"a", "b"}};
       },
       {}},
      {"replace_uri alone", kRequest, replace("/"), {}},
      {"replace_uri without leading slash", kRequest, replace("users/{id}"), {badURI}},
      {"replace_uri with a query", kRequest, replace("/users?x=1"), {badURI}},
      {"replace_uri with a fragment", kRequest, replace("/users#top"), {badURI}},
      {"replace_uri with a space", kRequest, replace("/a b"), {badURI}},
      {"replace_uri with a tab", kRequest, replace("/a\tb"), {badURI}},
      {"add_query names and values",
       kRequest,
       [](PluginConfig& c) {
         // A bad value is reported under its parameter name, as with `"ok"`, while a space in a
         // value is accepted. `{"\0", 1}` builds a one-character string holding NUL.
         c.add_query = {{"", "1"}, {"a\r", "x"}, {"ok", "v\n"}, {"fine", "a b"}, {"z", {"\0", 1}}};
       },
       {"L: invalid query parameter \"\"", "L: invalid query parameter \"a\\r\"", "L: invalid query parameter \"ok\"",
        "L: invalid query parameter \"z\""}},
      {"remove_query entries in order",
       kRequest,
       [](PluginConfig& c) { c.remove_query = {"x\ny", "ok", "", std::string("n\0", 2)}; },
       {"L: invalid query parameter \"x\\ny\"", "L: invalid query parameter \"\"",
        "L: invalid query parameter \"n\\x00\""}},
      {"rename_query faults by old name",
       kRequest,
       [](PluginConfig& c) { c.rename_query = {{"b", ""}, {"c", "x\r"}, {"d", "d"}, {"e", "E"}}; },
       {"L: rename_query \"b\": invalid query parameter name", "L: rename_query \"c\": invalid query parameter name",
        "L: rename_query \"d\" renames to itself"}},
      // Query names are compared as written; a third rename onto the same name is paired with
      // the second.
      {"rename_query shared targets",
       kRequest,
       [](PluginConfig& c) { c.rename_query = {{"c", "z"}, {"a", "z"}, {"b", "z"}, {"y", "Z"}, {"p", ""}, {"q", ""}}; },
       {"L: rename_query: \"a\" and \"b\" both rename to \"z\"",
        "L: rename_query: \"b\" and \"c\" both rename to \"z\"", "L: rename_query \"p\": invalid query parameter name",
        "L: rename_query \"q\": invalid query parameter name"}},
      {"only remove_json",
       kRequest,
       [](PluginConfig& c) { c.remove_json = {"secret"}; },
       {"L: remove_json, rename_json, add_json and max_json_bytes belong to response-transformer", kNothingReq}},
      {"max_json_bytes with a header rule",
       kRequest,
       [](PluginConfig& c) {
         c.remove_headers = {"X-A"};
         // A header rule gives the request side something to do, so only the misplaced JSON
         // setting is reported.
         c.max_json_bytes.bytes = 1024;
       },
       {"L: remove_json, rename_json, add_json and max_json_bytes belong to response-transformer"}},
      {"empty settings", kRequest, [](PluginConfig&) {}, {kNothingReq}},
      {"steps in order",
       kRequest,
       [](PluginConfig& c) {
         // The messages below fix the check order: `replace_uri`, `add_query`, `remove_query`,
         // `rename_query`, headers, then the response-only JSON settings.
         c.replace_uri = "x";
         c.add_query = {{"", ""}};
         c.remove_query = {""};
         c.rename_query = {{"a", "a"}};
         c.add_headers = {{"Host", "h"}};
         c.rename_json = {{"a", "b"}};
       },
       {badURI, "L: invalid query parameter \"\"", "L: invalid query parameter \"\"",
        "L: rename_query \"a\" renames to itself", "L: header \"Host\" cannot be added",
        "L: remove_json, rename_json, add_json and max_json_bytes belong to response-transformer"}},
  });
}

TEST(ResponseTransformer, Settings) {
  // Supplies a JSON rule so the size cases below test only the limit, not the rule that
  // `max_json_bytes` needs a JSON rule.
  auto jsonRule = [](PluginConfig& c) { c.remove_json = {"secret"}; };
  // Trace of `"rename_json faults by old name"`: the shared-target message for `"x"` and `"z"`
  // comes first. Per-entry messages follow by old name: `""` (empty old), `"b"` (empty target),
  // `"c"` (renames to itself), then `"w"` (empty target).
  runCases({
      {"every response rule, well formed",
       kResponse,
       [](PluginConfig& c) {
         c.add_headers = {{"Cache-Control", "no-store"}};
         c.remove_headers = {"Server"};
         c.rename_headers = {{"X-Old", "X-Real-Ip"}};
         c.remove_json = {"secret"};
         c.rename_json = {{"a", "b"}};
         c.add_json = {{"c", RawJSON{"{\"d\":1}"}}, {"n", RawJSON{"null"}}};
         // 67108864 is 64 × 1024 × 1024, the largest value these cases accept.
         c.max_json_bytes.bytes = 67108864;
       },
       {}},
      {"headers alone", kResponse, [](PluginConfig& c) { c.remove_headers = {"Server"}; }, {}},
      {"replace_uri and query rules, once",
       kResponse,
       [](PluginConfig& c) {
         // Four request-only rules yield a single message, and the `remove_headers` entry keeps
         // the "nothing to do" message away.
         c.replace_uri = "/x";
         c.add_query = {{"a", "1"}};
         c.remove_query = {"b"};
         c.rename_query = {{"c", "d"}};
         c.remove_headers = {"Server"};
       },
       {"L: replace_uri and query rules belong to request-transformer"}},
      {"rename_query alone",
       kResponse,
       [](PluginConfig& c) { c.rename_query = {{"c", "d"}}; },
       {"L: replace_uri and query rules belong to request-transformer", kNothingResp}},
      {"empty remove_json entries",
       kResponse,
       [](PluginConfig& c) { c.remove_json = {"", "x", ""}; },
       {"L: remove_json has an empty field name", "L: remove_json has an empty field name"}},
      {"rename_json faults by old name",
       kResponse,
       [](PluginConfig& c) { c.rename_json = {{"", "a"}, {"b", ""}, {"c", "c"}, {"x", "y"}, {"z", "y"}, {"w", ""}}; },
       {"L: rename_json: \"x\" and \"z\" both rename to \"y\"", "L: rename_json has an empty field name",
        "L: rename_json has an empty field name", "L: rename_json \"c\" renames to itself",
        "L: rename_json has an empty field name"}},
      {"add_json names and values",
       kResponse,
       [](PluginConfig& c) { c.add_json = {{"", RawJSON{"1"}}, {"v", RawJSON{}}, {"ok", RawJSON{"\"\""}}}; },
       {"L: add_json has an empty field name", "L: add_json \"v\" needs a JSON value"}},
      {"max_json_bytes 100MB",
       kResponse,
       [&](PluginConfig& c) {
         jsonRule(c);
         c.max_json_bytes.bytes = 100 * 1024 * 1024;
       },
       {"L: max_json_bytes must be at most 64MB"}},
      {"max_json_bytes one over 64MB",
       kResponse,
       [&](PluginConfig& c) {
         jsonRule(c);
         // 64 × 1024 × 1024 + 1, one byte past the limit.
         c.max_json_bytes.bytes = 67108865;
       },
       {"L: max_json_bytes must be at most 64MB"}},
      // Unlimited would read any body whole into memory.
      {"max_json_bytes unlimited",
       kResponse,
       [&](PluginConfig& c) {
         jsonRule(c);
         // Gets the same message as an oversized value.
         c.max_json_bytes.bytes = -1;
       },
       {"L: max_json_bytes must be at most 64MB"}},
      {"max_json_bytes alone",
       kResponse,
       [](PluginConfig& c) { c.max_json_bytes.bytes = 1024; },
       {"L: max_json_bytes needs remove_json, rename_json or add_json", kNothingResp}},
      {"max_json_bytes with headers only",
       kResponse,
       [](PluginConfig& c) {
         // A header rule spares the "nothing to do" message, but `max_json_bytes` still needs a
         // JSON rule.
         c.add_headers = {{"X-A", "1"}};
         c.max_json_bytes.bytes = 1024;
       },
       {"L: max_json_bytes needs remove_json, rename_json or add_json"}},
      {"empty settings", kResponse, [](PluginConfig&) {}, {kNothingResp}},
      {"steps in order",
       kResponse,
       [](PluginConfig& c) {
         // Expected order: misplaced request rules, headers, `remove_json`, `rename_json`,
         // `add_json` (an empty name and a missing value each reported), then the size limit.
         c.replace_uri = "/x";
         c.add_headers = {{"Te", "1"}};
         c.remove_json = {""};
         c.rename_json = {{"a", "a"}};
         c.add_json = {{"", RawJSON{}}};
         c.max_json_bytes.bytes = 100 * 1024 * 1024;
       },
       {"L: replace_uri and query rules belong to request-transformer", "L: header \"Te\" cannot be added",
        "L: remove_json has an empty field name", "L: rename_json \"a\" renames to itself",
        "L: add_json has an empty field name", "L: add_json \"\" needs a JSON value",
        "L: max_json_bytes must be at most 64MB"}},
  });
}

// The header checks both transformers share; each case runs on the side it names.
TEST(HeaderRules, Settings) {
  // Builds an edit that sets only `rename_headers`.
  auto rename = [](StringMap m) { return [m](PluginConfig& c) { c.rename_headers = m; }; };
  runCases({
      {"Host cannot be added",
       kRequest,
       [](PluginConfig& c) { c.add_headers = {{"Host", "h"}}; },
       {"L: header \"Host\" cannot be added"}},
      {"managed headers may be added",
       kRequest,
       [](PluginConfig& c) { c.add_headers = {{"X-Request-Id", "r"}, {"authorization", "Bearer x"}}; },
       {}},
      {"add_headers names and values",
       kResponse,
       [](PluginConfig& c) {
         // Entries are reported in byte order, so `"X-A"` comes before `"bad name"`.
         // `"connection"` fails both for its value and as a header that cannot be added. `"X_Ok"`
         // with an empty value passes.
         c.add_headers = {{"bad name", "v"}, {"X-A", "a\r\nb"}, {"connection", "x\n"}, {"X_Ok", ""}};
       },
       {"L: invalid header \"X-A\"", "L: invalid header \"bad name\"", "L: invalid header \"connection\"",
        "L: header \"connection\" cannot be added"}},
      {"remove_headers in order",
       kResponse,
       [](PluginConfig& c) { c.remove_headers = {"X-A", "bad/name", ""}; },
       {"L: invalid header \"bad/name\"", "L: invalid header \"\""}},
      {"renames to itself", kRequest, rename({{"X-A", "x-a"}}), {"L: rename_headers \"X-A\" renames to itself"}},
      {"hop-by-hop source",
       kRequest,
       rename({{"Connection", "X-B"}}),
       {"L: rename_headers \"Connection\": hop-by-hop headers cannot be renamed"}},
      {"hop-by-hop target",
       kResponse,
       rename({{"X-B", "te"}}),
       {"L: rename_headers \"X-B\": hop-by-hop headers cannot be renamed"}},
      {"hop-by-hop onto itself",
       kResponse,
       rename({{"Connection", "connection"}}),
       {"L: rename_headers \"Connection\": hop-by-hop headers cannot be renamed",
        "L: rename_headers \"Connection\" renames to itself"}},
      {"managed target, request side",
       kRequest,
       rename({{"X-Old", "x-real-ip"}}),
       {"L: rename_headers target \"X-Real-Ip\" is set by the gateway"}},
      {"managed target, response side", kResponse, rename({{"X-Old", "X-Real-Ip"}}), {}},
      {"malformed names end the entry",
       kRequest,
       rename({{"bad name", "X-Real-Ip"}, {"X-A", "Host:"}}),
       {"L: rename_headers \"X-A\": invalid header name", "L: rename_headers \"bad name\": invalid header name"}},
      // Targets compare in canonical form; the message names the target as written.
      {"shared target",
       kResponse,
       rename({{"X-B", "X-New"}, {"X-A", "x-new"}}),
       {"L: rename_headers: \"X-A\" and \"X-B\" both rename to \"X-New\""}},
      {"malformed targets are not compared",
       kResponse,
       rename({{"X-A", "a b"}, {"X-B", "a b"}}),
       {"L: rename_headers \"X-A\": invalid header name", "L: rename_headers \"X-B\": invalid header name"}},
  });
}

// Request-side rename targets are kept, canonical and with the label, for the claim header
// cross-check; response-side ones are not.
TEST(HeaderRules, RequestSideRecordsRenameTargets) {
  PluginConfig cfg;
  // Trace: `"bad name"` fails validation and is not recorded. `"Te"` is a hop-by-hop source, yet
  // its target `"X-D"` is still kept. The other targets come out canonical, `"X-Real-Ip"` and
  // `"X-Sub"`, in the order of their old names `"Te"`, `"X-A"`, `"X-B"`.
  cfg.rename_headers = {{"X-B", "x-sub"}, {"X-A", "x-real-ip"}, {"bad name", "X-C"}, {"Te", "X-D"}};
  std::vector<renameTarget> got;
  check(kRequest, cfg, &got);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].where, "L");
  EXPECT_EQ(got[0].header, "X-D");
  EXPECT_EQ(got[1].header, "X-Real-Ip");
  EXPECT_EQ(got[2].header, "X-Sub");

  // Reuses `got`. `check` overwrites it, so the emptiness comes from the response call alone.
  check(kResponse, cfg, &got);
  EXPECT_TRUE(got.empty());
}

TEST(ValidQueryName, Names) {
  // Spaces and characters such as `=&?` are accepted. Only empty names and names with CR, LF or
  // NUL are rejected here.
  EXPECT_TRUE(validQueryName("a b=&?"));
  EXPECT_FALSE(validQueryName(""));
  EXPECT_FALSE(validQueryName("a\rb"));
  EXPECT_FALSE(validQueryName("a\n"));
  EXPECT_FALSE(validQueryName(std::string_view("a\0b", 3)));
}

// Whole documents: the checks run from the plugin lists with the lists' labels and join the
// problems of the rest of the document.
TEST(Transformers, InDocuments) {
  // Same helper as in the template tests: an empty result means the document parsed.
  auto parse = [](std::string_view doc) -> std::string {
    auto g = ParseGatewayEnv(doc, [](std::string_view) { return std::nullopt; });
    return g ? "" : g.error().Message();
  };
  // Plugin list labels are `"service a.plugins"` and `"service a.routes[0].plugins"`. `"100MB"` is
  // read as a byte count and hits the 64MB limit.
  EXPECT_EQ(parse(R"({"services": [{"name": "a", "url": "http://h",
      "plugins": [{"name": "response-transformer", "config": {"max_json_bytes": "100MB", "remove_json": ["x"]}}],
      "routes": [{"name": "r", "paths": ["/users/{id}"],
        "plugins": [{"name": "request-transformer",
                     "config": {"replace_uri": "users/{id}", "rename_headers": {"X-Old": "X-Real-Ip"}}}]}]}]})"),
            "service a.plugins: max_json_bytes must be at most 64MB\n"
            "service a.routes[0].plugins: replace_uri must be a path starting with / (set query parameters with "
            "add_query)\n"
            "service a.routes[0].plugins: rename_headers target \"X-Real-Ip\" is set by the gateway");

  // A request-side rename onto a header that an auth setting fills from a claim.
  EXPECT_EQ(parse(R"({"services": [{"name": "a", "url": "http://h",
      "plugins": [{"name": "auth", "config": {"auth": {"type": "jwt",
                   "secrets": ["0123456789abcdef0123456789abcdef"], "claim_headers": {"sub": "X-Sub"}}}}],
      "routes": [{"name": "r", "paths": ["/"],
        "plugins": [{"name": "request-transformer", "config": {"rename_headers": {"X-User": "x-sub"}}}]}]}]})"),
            "service a.routes[0].plugins: rename_headers target \"X-Sub\" is a claim header");
}

}  // namespace
}  // namespace vorn::config
