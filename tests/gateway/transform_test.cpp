/*
 * Tests the request and response transformations. Templates are filled from router wildcard
 * values, and the query, headers and top-level JSON members are edited. On the response side, a
 * JSON body is read up to a limit, rewritten, and the body stream replaced. Templates are built
 * with newTmpl or newPathTmpl and expanded from a vector of wildcardValue. Response tests run
 * respTransform::apply as a coroutine on a private io_context and inspect the response it leaves
 * behind.
 */
#include "gateway/transform.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace vorn::gateway {
namespace {

namespace aw = boost::asio;

// Values as the router keeps them: raw (percent-encoded as sent).
const std::vector<wildcardValue> kVals = {
    {"id", "4%2F2", false},       {"rest", "a/b%3Fc/%2E%2E/d%20e", true},
    {"name", "caf%C3%A9", false}, {"bad", "50%zz", false},
    {"dot", "%2E", false},
};

TEST(Template, ExpandsTextAndPaths) {
  struct tc {
    const char* text;
    std::string want;      // expand: decoded values
    std::string wantPath;  // expandPath: values as path data
  };
  // expand percent-decodes values, so %2F gives '/' and %2E '.'. expandPath keeps valid escapes
  // and encodes literal text and a stray %, so a space becomes %20 and 50%zz becomes 50%25zz.
  // Braces that do not form a wildcard name stay literal, written %7B and %7D in a path.
  const tc cases[] = {
      {"/api/items/{id}", "/api/items/4/2", "/api/items/4%2F2"},
      {"/files/{rest...}/x", "/files/a/b?c/../d e/x", "/files/a/b%3Fc/%2E%2E/d%20e/x"},
      {"{id}{name}", "4/2caf\xc3\xa9", "4%2F2caf%C3%A9"},
      {"/p/{bad}", "/p/50%zz", "/p/50%25zz"},                   // an invalid escape is kept as sent
      {"/p/{dot}/{nope}", "/p/./", "/p/%2E/"},                  // a wildcard the pattern lacks inserts nothing
      {"/static a%20b", "/static a%20b", "/static%20a%2520b"},  // literals are path text
      {"/x/{a.b}/{}", "/x/{a.b}/{}", "/x/%7Ba.b%7D/%7B%7D"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(newTmpl(c.text).expand(kVals), c.want);
    EXPECT_EQ(newPathTmpl(c.text).expandPath(kVals), c.wantPath);
  }
  // isStatic is true only for text without a wildcard.
  EXPECT_TRUE(newTmpl("/plain").isStatic());
  EXPECT_FALSE(newTmpl("/x/{id}").isStatic());
}

// Only names present in the match are captured, in the order asked for; raw values stay
// percent-encoded, and multi marks the {rest...} wildcard.
TEST(Template, CapturesOnlyTheNamesAskedForFromTheMatch) {
  http::Router r;
  ASSERT_TRUE(r.Register("/u/{id}/f/{rest...}", 0, "t"));
  http::Match m = r.Find("/u/7%20x/f/a/b", "");
  ASSERT_EQ(m.kind, http::Match::Kind::Found);
  const std::string names[] = {"rest", "missing", "id"};
  std::vector<wildcardValue> got;
  captureWildcards(m, names, got);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "rest");
  EXPECT_EQ(got[0].raw, "a/b");
  EXPECT_TRUE(got[0].multi);
  EXPECT_EQ(got[1].raw, "7%20x");
  EXPECT_FALSE(got[1].multi);
}

// Shared query rules: drop and gone removed, old renamed to new and new to newer, id added from
// the {id} wildcard and k from a literal containing space, & and =.
config::PluginConfig reqSettings() {
  config::PluginConfig pc;
  pc.remove_query = {"drop", "gone"};
  pc.rename_query = {{"old", "new"}, {"new", "newer"}};
  pc.add_query = {{"id", "{id}"}, {"k", "v w&x=y"}};
  return pc;
}

// editQuery parses the whole query and writes the pairs back sorted by name and re-encoded, with
// space as + and & and = escaped; pairs of one name keep their order, and an added name replaces
// all client values of that name.
TEST(QueryRules, ReencodeTheWholeQueryByName) {
  const reqTransform t = newReqTransform(reqSettings());
  struct tc {
    const char* in;
    const char* want;
  };
  const tc cases[] = {
      {"b=1&a=2", "a=2&b=1&id=4%2F2&k=v+w%26x%3Dy"},
      {"drop=1&x=1&gone&x=0", "id=4%2F2&k=v+w%26x%3Dy&x=1&x=0"},
      // Renames run in byte order of the old name: new moves onto newer (replacing it), then
      // old onto new.
      {"old=1&new=2&old=3&newer=9", "id=4%2F2&k=v+w%26x%3Dy&new=1&new=3&newer=2"},
      {"id=client&k=a&k=b", "id=4%2F2&k=v+w%26x%3Dy"},
      {"a=%zz&b=x;y&c=%2F+d&=e&&", "=e&c=%2F+d&id=4%2F2&k=v+w%26x%3Dy"},  // malformed pairs dropped
      {"", "id=4%2F2&k=v+w%26x%3Dy"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.editQuery(c.in, kVals), c.want) << c.in;
}

// replace_uri rewrites the path from {id}, RawPath getting the encoded form and Path the decoded
// one. Then x-both is removed and re-added with one value, X-From's values move onto X-To
// replacing its old value, X-Who takes the decoded {name}, and the query rules extend b=1.
TEST(RequestTransform, RewritesPathHeadersAndQueryInOrder) {
  config::PluginConfig pc = reqSettings();
  pc.replace_uri = "/api/{id}";
  pc.remove_headers = {"x-both"};
  pc.add_headers = {{"x-both", "added"}, {"X-Who", "{name}"}};
  pc.rename_headers = {{"x-from", "x-to"}};
  const reqTransform t = newReqTransform(pc);
  EXPECT_EQ(t.addHeaders[0].name, "X-Both");  // canonical and sorted once
  EXPECT_EQ(t.renameHeaders[0], (std::pair<std::string, std::string>{"X-From", "X-To"}));

  http::Request r;
  r.RawPath = r.Path = "/items/4";
  r.RawQuery = "b=1";
  r.HasQuery = true;
  r.Headers.Add("X-Both", "one");
  r.Headers.Add("X-Both", "two");
  r.Headers.Add("X-From", "f1");
  r.Headers.Add("X-To", "old");
  r.Headers.Add("X-From", "f2");
  // No added header expanded to a control byte, so nothing is reported as dropped.
  std::vector<std::string_view> dropped;
  t.apply(r, kVals, &dropped);
  EXPECT_EQ(r.RawPath, "/api/4%2F2");
  EXPECT_EQ(r.Path, "/api/4/2");
  EXPECT_EQ(r.RawQuery, "b=1&id=4%2F2&k=v+w%26x%3Dy");
  EXPECT_EQ(r.Headers.Values("X-Both"), std::vector<std::string_view>{"added"});
  EXPECT_EQ(r.Headers.Values("X-To"), (std::vector<std::string_view>{"f1", "f2"}));
  EXPECT_FALSE(r.Headers.Has("X-From"));
  EXPECT_EQ(r.Headers.Get("X-Who"), "caf\xc3\xa9");
  EXPECT_TRUE(dropped.empty());
}

// A templated header whose expansion contains CR, LF, NUL, DEL or tab is removed entirely, the
// client's copy included, and its name is reported; a configured literal with a tab is still sent.
TEST(EditHeaders, ATemplatedValueWithAControlByteIsNeverSent) {
  const std::vector<namedTmpl> add = {{"X-Id", newTmpl("id {id}")}, {"X-Static", newTmpl("tab\there")}};
  for (const char* raw : {"a%0D%0AX-Evil:%201", "a%0Ab", "a%00", "a%7F", "%09"}) {
    SCOPED_TRACE(raw);
    const std::vector<wildcardValue> vals = {{"id", raw, false}};
    http::Header h;
    h.Add("X-Id", "from the client");
    std::vector<std::string_view> dropped;
    editHeaders(h, {}, {}, vals, add, &dropped);
    EXPECT_FALSE(h.Has("X-Id"));  // neither the template's value nor the client's
    EXPECT_EQ(dropped, std::vector<std::string_view>{"X-Id"});
    EXPECT_EQ(h.Get("X-Static"), "tab\there");  // configured text is the operator's
  }
  const std::vector<wildcardValue> fine = {{"id", "caf%C3%A9%20%22x%22", false}};
  http::Header h;
  // dropped may be nullptr; decoded quotes and an encoded space are kept in the value.
  editHeaders(h, {}, {}, fine, add, nullptr);
  EXPECT_EQ(h.Get("X-Id"), "id caf\xc3\xa9 \"x\"");
}

// Shared JSON rules: secret removed, a renamed to b and x to y, c added as an object and keep as a
// string, the added values given as JSON text.
respTransform jsonRules() {
  config::PluginConfig pc;
  pc.remove_json = {"secret"};
  pc.rename_json = {{"a", "b"}, {"x", "y"}};
  pc.add_json = {{"c", {"{ \"k\" : [1, 2] }"}}, {"keep", {"\"new\""}}};
  return newRespTransform(pc);
}

TEST(EditJSON, EditsTopLevelMembersOfOneObject) {
  const respTransform t = jsonRules();
  EXPECT_EQ(t.addJSON[0].value, "{\"k\":[1,2]}");  // compacted once
  // With max_json_bytes unset the limit is 1 << 20 = 1048576 bytes.
  EXPECT_EQ(t.maxJSON, 1 << 20);
  struct tc {
    const char* in;
    const char* want;  // nullptr: not an object, unchanged
  };
  const tc cases[] = {
      {R"({"secret":1,"z":{"secret": [1, 2]},"secret":2,"z":3})",
       R"({"z":{"secret": [1, 2]},"z":3,"c":{"k":[1,2]},"keep":"new"})"},
      {R"({"b":1,"a":2})", R"({"b":2,"c":{"k":[1,2]},"keep":"new"})"},
      {R"({"a":1,"a":2,"b":3})", R"({"b":1,"a":2,"c":{"k":[1,2]},"keep":"new"})"},  // only the first a moves
      {R"({"keep":1,"keep":2})", R"({"keep":"new","keep":2,"c":{"k":[1,2]}})"},     // the first one, in place
      {R"({})", R"({"c":{"k":[1,2]},"keep":"new"})"},
      {" {\n\"x\\u0041\\n\" : 1 } \n", "{\"xA\\n\":1,\"c\":{\"k\":[1,2]},\"keep\":\"new\"}"},
      {R"({"<&>\u2028":true})", "{\"<&>\\u2028\":true,\"c\":{\"k\":[1,2]},\"keep\":\"new\"}"},
      {R"([{"secret":1}])", nullptr},
      {R"({"a":1} {"b":2})", nullptr},
      {R"({"a":1}])", nullptr},
      {R"({"a":[1,,2]})", nullptr},
      {R"({"a":1)", nullptr},
      {R"("text")", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    bool changed = t.editJSON(c.in, out);
    EXPECT_EQ(changed, c.want != nullptr);
    if (c.want) {
      EXPECT_EQ(out, c.want);
    }
  }
}

// isJSON accepts application/json or any application subtype ending in +json, ignoring case,
// parameters and surrounding spaces; a bare +json subtype or one containing a space fails.
TEST(ResponseHelpers, MediaTypesLengthsAndStrings) {
  for (const char* ct : {"application/json", "Application/JSON; charset=utf-8", "application/problem+json",
                         " application/vnd.x+JSON ;q=1"})
    EXPECT_TRUE(isJSON(ct)) << ct;
  for (const char* ct : {"text/json", "application/jsonx", "application/+json", "json", "application/", "",
                         "application/js on", "text/plain"})
    EXPECT_FALSE(isJSON(ct)) << ct;

  // compactJSON drops whitespace outside strings and returns text it cannot parse unchanged.
  EXPECT_EQ(compactJSON(" { \"a b\" : [ 1 , \"x \\\" y\" ] } "), "{\"a b\":[1,\"x \\\" y\"]}");
  EXPECT_EQ(compactJSON("{not json"), "{not json");

  std::string s;
  writeJSONString(s, std::string("q\"\\\x01\t<&>\xff", 9));
  EXPECT_EQ(s, "\"q\\\"\\\\\\u0001\\t<&>\\ufffd\"");

  http::ClientResponse resp;
  resp.Status = 200;
  // hasBody is false for HEAD, for statuses 101, 204, 206 and 304, and for a declared length of
  // zero.
  EXPECT_TRUE(hasBody("GET", resp));
  EXPECT_FALSE(hasBody("HEAD", resp));
  for (int st : {101, 204, 206, 304}) {
    resp.Status = st;
    EXPECT_FALSE(hasBody("GET", resp)) << st;
  }
  resp.Status = 200;
  resp.ContentLength = 0;
  EXPECT_FALSE(hasBody("GET", resp));
}

// A body that tells what was asked of it through `seen`, which outlives it (a replaced body
// is destroyed by the transformation).
struct bodyUse {
  size_t consumed = 0;
  bool closed = false;
};
// Serves data in reads of at most the buffer size and records progress in seen_, which is its own
// counters when none are given, so a test can check consumed and closed after the body is
// destroyed; Length is always -1.
class countingBody final : public http::Body {
 public:
  countingBody(std::string data, bodyUse* seen = nullptr) : data_(std::move(data)), seen_(seen ? seen : &own_) {}
  aw::awaitable<base::Result<size_t>> Read(std::span<char> buf) override {
    // Returns 0 once all data has been consumed.
    size_t n = std::min(buf.size(), data_.size() - seen_->consumed);
    std::copy_n(data_.data() + seen_->consumed, n, buf.data());
    seen_->consumed += n;
    co_return n;
  }
  void Close() override { seen_->closed = true; }
  int64_t Length() const override { return -1; }

 private:
  std::string data_;
  bodyUse own_;
  bodyUse* seen_;
};

// Runs apply to completion on a fresh io_context with a request of the given method and returns
// the Status it produced.
base::Status applyTo(const respTransform& t, http::ClientResponse& resp, std::string_view method = "GET") {
  aw::io_context io;
  http::Request in;
  in.Method = std::string(method);
  base::Status out;
  aw::co_spawn(io, t.apply(resp, in, {}, nullptr), [&](std::exception_ptr, base::Status s) { out = std::move(s); });
  io.run();
  return out;
}

TEST(ResponseTransform, ReadsAtMostOneByteBeyondTheLimit) {
  config::PluginConfig pc;
  pc.remove_json = {"x"};
  pc.max_json_bytes.bytes = 32;
  const respTransform t = newRespTransform(pc);
  // {"x":1,"keep":" is 15 bytes, plus 15 k's and the closing quote and brace make exactly the
  // 32-byte limit.
  const std::string exact = R"({"x":1,"keep":")" + std::string(15, 'k') + "\"}";
  ASSERT_EQ(exact.size(), 32u);
  struct tc {
    std::string body;
    int64_t declared;
    const char* err;  // nullptr: edited
  };
  // Exactly 32 bytes are edited whether the length is unknown or declared; one byte more fails,
  // found by reading or by the declared 33, and at most 33 bytes are read before failing.
  const tc cases[] = {
      {exact, -1, nullptr},
      {exact, 32, nullptr},
      {exact + std::string(1000, ' '), -1, "response-transformer: JSON body over max_json_bytes"},
      {exact + " ", 33, "response-transformer: JSON body over max_json_bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.size());
    http::ClientResponse resp;
    resp.Status = 200;
    resp.ContentLength = c.declared;
    resp.Headers.Add("Content-Type", "application/json");
    resp.Headers.Add("Etag", "\"1\"");
    bodyUse seen;
    resp.BodyStream = std::make_unique<countingBody>(c.body, &seen);
    base::Status st = applyTo(t, resp);
    if (c.err) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.err);
      EXPECT_LE(seen.consumed, 33u);
      EXPECT_TRUE(seen.closed);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(seen.closed);  // closed before it was replaced
    EXPECT_TRUE(resp.BodyReplaced);
    // Removing x leaves 26 bytes; both the header and the ContentLength field must carry that
    // length, and the Etag is removed.
    const std::string want = R"({"keep":")" + std::string(15, 'k') + "\"}";
    EXPECT_EQ(resp.Headers.Get("Content-Length"), std::to_string(want.size()));
    EXPECT_EQ(resp.ContentLength, static_cast<int64_t>(want.size()));
    EXPECT_FALSE(resp.Headers.Has("Etag"));
    // A single 64-byte read is enough to get the whole 26-byte replacement.
    std::string got(64, '\0');
    base::Result<size_t> n = size_t(0);
    aw::io_context io;
    aw::co_spawn(io, resp.BodyStream->Read(std::span<char>(got)),
                 [&](std::exception_ptr, base::Result<size_t> r) { n = std::move(r); });
    io.run();
    ASSERT_TRUE(n);
    EXPECT_EQ(got.substr(0, *n), want);
  }
}

// A gzip-encoded JSON body is refused with an error; Content-Encoding Identity, capitalised here,
// is treated as no encoding and the body is edited.
TEST(ResponseTransform, LeavesEncodedAndBodilessAnswersAsTheyAre) {
  const respTransform t = jsonRules();
  http::ClientResponse resp;
  resp.Status = 200;
  resp.Headers.Add("Content-Type", "application/json");
  resp.Headers.Add("Content-Encoding", "gzip");
  resp.BodyStream = std::make_unique<countingBody>("{}");
  base::Status st = applyTo(t, resp);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "response-transformer: JSON body is content-encoded");

  resp.Headers.Set("Content-Encoding", "Identity");
  resp.BodyStream = std::make_unique<countingBody>("{}");
  EXPECT_TRUE(applyTo(t, resp));
  EXPECT_TRUE(resp.BodyReplaced);

  // A HEAD answer has no body, so nothing is replaced and apply adds no Content-Length header
  // despite the declared length of 2.
  http::ClientResponse head;
  head.Status = 200;
  head.ContentLength = 2;
  head.Headers.Add("Content-Type", "application/json");
  head.BodyStream = std::make_unique<countingBody>("");
  EXPECT_TRUE(applyTo(t, head, "HEAD"));
  EXPECT_FALSE(head.BodyReplaced);
  EXPECT_FALSE(head.Headers.Has("Content-Length"));
}

}  // namespace
}  // namespace vorn::gateway
