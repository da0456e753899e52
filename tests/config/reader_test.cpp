/*
 * Tests the gateway config reader. expandEnv substitutes ${NAME} references from an environment
 * into the raw text, DecodeGateway decodes JSON into a Gateway record, and ParseGatewayEnv and
 * LoadGateway run those steps in that order, prefixing errors by step. The cases fix the decoder's
 * rules: keys match without regard to case, unknown keys fail at any depth, and repeated keys
 * merge objects and replace or extend values. Null clears only collections and optionals, and type
 * errors name a path such as services[0].routes[1].paths[1]. Byte sizes, durations, the depth
 * limit, invalid UTF-8, and large or random inputs are covered as well.
 */
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/json_reader.h"

namespace vorn::config {
namespace {

using namespace std::chrono_literals;

// The decoded document, or the error's message in `err`.
Gateway decode(std::string_view json, std::string& err) {
  // The record is returned even when decoding fails; callers here inspect it only when err is
  // empty.
  Gateway g;
  auto st = DecodeGateway(json, g);
  // The status converts to true on success; on failure its message text is what the tests compare.
  err = st ? "" : st.error().Message();
  return g;
}

Gateway decodeOK(std::string_view json) {
  std::string err;
  Gateway g = decode(json, err);
  // Streaming the document means a failed check shows which input caused it.
  EXPECT_EQ(err, "") << json;
  return g;
}

std::string decodeError(std::string_view json) {
  std::string err;
  // The record is discarded; only the message matters to callers.
  decode(json, err);
  return err;
}

// A document with one service whose members are `members`.
std::string service(std::string_view members) { return fmt::format(R"({{"services":[{{"name":"a",{}}}]}})", members); }

// The smallest document the tests accept through ParseGatewayEnv: one service with a URL and one
// route with one path.
constexpr std::string_view kMinimal =
    R"({"services":[{"name":"a","url":"http://127.0.0.1:1","routes":[{"name":"r","paths":["/x"]}]}]})";

TEST(ExpandEnv, References) {
  struct Case {
    std::string in;
    std::string want;  // the output, or the error's message when `fails`
    bool fails = false;
  } cases[] = {
      {R"({"listen":"${HOST}:8080"})", R"({"listen":"example:8080"})"},
      {"${Q}", R"(say \"hi\" \\o/)"},
      {"${HTML}", R"(\u003ca\u003e \u0026 \u2028\u2029)"},
      {"${CTRL}", R"(\u0001\n\t\r\u001f)"},
      {"${BAD}", R"(a\ufffdb)"},
      {"${UTF8}", "\xC3\xA9"},
      {"[${EMPTY}]", "[]"},
      {"${NESTED}", "${HOST}"},  // the replacement is not scanned again
      {"$HOST {HOST} $ {} $", "$HOST {HOST} $ {} $"},
      {"${A}${B}", "config: unset environment variables: A, B", true},
      {"${A} ${HOST} ${A}", "config: unset environment variables: A, A", true},
      {"${1X}", "config: unset environment variables: 1X", true},
      {"${}", "config: unset environment variables: ", true},
      {"${HOST-NAME} ${H\xC3\xA9}", "config: unset environment variables: HOST-NAME, H\xC3\xA9", true},
      {"${A${HOST}", "config: unset environment variables: A${HOST", true},
      {"${A", "config: unterminated ${ reference", true},
      {"${B} ${HOST} ${A", "config: unterminated ${ reference", true},
  };
  // 1X and HOST-NAME are set, yet the cases report them as unset, so a name of that form is never
  // looked up.
  auto env = MapEnv({{"HOST", "example"},
                     {"Q", R"(say "hi" \o/)"},
                     {"HTML", "<a> & \xE2\x80\xA8\xE2\x80\xA9"},
                     {"CTRL", "\x01\n\t\r\x1f"},
                     {"BAD",
                      "a\xff"
                      "b"},
                     {"UTF8", "\xC3\xA9"},
                     {"EMPTY", ""},
                     {"NESTED", "${HOST}"},
                     {"1X", "set anyway"},
                     {"HOST-NAME", "x"}});
  for (const auto& c : cases) {
    // expandEnv works on any text, not only JSON; several inputs here are bare strings.
    auto got = expandEnv(c.in, env);
    if (c.fails) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.want) << c.in;
    } else {
      // got.error() is evaluated only when the assertion fails, that is, when got holds an error.
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(ExpandEnv, ValuesStayInsideTheirString) {
  auto env = MapEnv({{"HOST", "example"}, {"V", "a\"b\\\n</script>\xE2\x80\xA8\xff"}});
  // The value holds a quote, a backslash, a newline and a closing script tag, yet version comes
  // back byte for byte with only the invalid last byte replaced, so expansion keeps the value
  // inside its string.
  auto g = ParseGatewayEnv(
      R"({"version":"${V}","services":[{"name":"a","url":"http://127.0.0.1:1","routes":[{"name":"r","paths":["/x"]}]}],
          "server":{"listen":"${HOST}:8080"}})",
      env);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->version, "a\"b\\\n</script>\xE2\x80\xA8\xEF\xBF\xBD");
  EXPECT_EQ(g->server.listen, "example:8080");
}

TEST(Decode, UnknownKeysAreRefusedAtEveryDepth) {
  const std::string docs[] = {
      R"({"servers":{}})",
      R"({"server":{"tls":{"cert":"x"}}})",
      R"({"server":{"client_tls":{"ca":"x"}}})",
      R"({"identity_providers":[{"name":"p","jwks":"x"}]})",
      R"({"consumers":[{"name":"c","certificates":[{"cn":"x"}]}]})",
      service(R"("routes":[{"name":"r","path":["/x"]}])"),
      service(R"("circuit_breaker":{"threshold":1,"open_timeout":"1s"})"),
      service(R"("health_check":{"paths":"/h"})"),
      service(R"("tls":{"sni":"x"})"),
      service(R"("plugins":[{"name":"cors","config":{"origin":["*"]}}])"),
      service(R"("plugins":[{"name":"auth","config":{"auth":{"type":"jwt","secret":"x"}}}])"),
      service(R"("plugins":[{"name":"auth","conf":{}}])"),
  };
  // Only the prefix is checked: rfind from position 0 returns 0 only when the message starts with
  // it.
  for (const auto& doc : docs) EXPECT_EQ(decodeError(doc).rfind("json: unknown field \"", 0), 0u) << doc;
  // Hyphenated and camel-case spellings count as unknown keys, and the message quotes the key as
  // written.
  EXPECT_EQ(decodeError(R"({"server":{"read-header-timeout":"1s"}})"), R"(json: unknown field "read-header-timeout")");
  EXPECT_EQ(decodeError(R"({"server":{"readHeaderTimeout":"1s"}})"), R"(json: unknown field "readHeaderTimeout")");
  // A key holding an invalid byte is quoted with that byte replaced by the replacement character.
  EXPECT_EQ(decodeError("{\"x\xff\":1}"), "json: unknown field \"x\xEF\xBF\xBD\"");
}

TEST(Decode, KeysMatchWithoutRegardToCase) {
  // LISTEN, Kelvin sign for k, long s for s, and escapes that spell a key.
  Gateway g = decodeOK(R"({"SERVER":{"LISTEN":":1","Ssl_Handoff":"internal",
      "tls":{"\u212Aey_file":"k.pem","cert_FILE":"c.pem"},"\u017Fsl_handoff":"external","re\u0075se_port":true},
      "Services":[{"NAME":"a","ROUTES":[{"Name":"r"}]}]})");
  EXPECT_EQ(g.server.listen, ":1");
  // Ssl_Handoff and the long-s spelling both match ssl_handoff, so the second one in the text
  // overwrites the first.
  EXPECT_EQ(g.server.ssl_handoff, "external");  // the later spelling wins
  EXPECT_EQ(g.server.tls.key_file, "k.pem");
  EXPECT_EQ(g.server.tls.cert_file, "c.pem");
  EXPECT_TRUE(g.server.reuse_port);
  ASSERT_EQ(g.services.size(), 1u);
  EXPECT_EQ(g.services[0].routes.at(0).name, "r");
  // Map keys are free and keep their case.
  Gateway m = decodeOK(service(R"("plugins":[{"name":"x","config":{"add_headers":{"X-Any_KEY":"v","":"e"}}}])"));
  // add_headers is a map, so its keys are data: no case folding is applied, and the empty key is
  // kept.
  EXPECT_EQ(m.services[0].plugins[0].config.add_headers, (StringMap{{"X-Any_KEY", "v"}, {"", "e"}}));
}

TEST(Decode, RepeatedKeysMergeReplaceOrExtend) {
  // Two server objects and two services arrays appear; the expectations below show how each kind
  // of value combines.
  Gateway g = decodeOK(R"({
    "server": {"listen": ":1", "max_concurrency": 5, "trusted_proxies": ["10.0.0.1", "10.0.0.2"],
               "tls": {"cert_file": "c"}},
    "server": {"max_concurrency": 7, "trusted_proxies": ["10.0.0.3"], "tls": {"key_file": "k"}},
    "services": [{"name": "old"}],
    "services": [{"name": "a",
      "plugins": [{"name": "t", "config": {
          "add_headers": {"A": "1", "B": "1"}, "add_headers": {"B": "2", "C": "2"},
          "auth": {"type": "jwt", "issuer": "i"}, "auth": {"audience": "x"}}}]}]})");
  // listen comes only from the first server object and survives the second.
  EXPECT_EQ(g.server.listen, ":1");
  EXPECT_EQ(g.server.max_concurrency, 7);
  // The second trusted_proxies list replaces the first instead of appending to it.
  EXPECT_EQ(g.server.trusted_proxies, std::vector<std::string>{"10.0.0.3"});
  EXPECT_EQ(g.server.tls.cert_file, "c");
  // tls merges too: cert_file from the first copy, key_file from the second.
  EXPECT_EQ(g.server.tls.key_file, "k");
  ASSERT_EQ(g.services.size(), 1u);
  // Only the second services array counts, so the service named old is gone.
  EXPECT_EQ(g.services[0].name, "a");
  const auto& cfg = g.services[0].plugins[0].config;
  // Maps extend: A is kept, B is overwritten with 2, and C is added.
  EXPECT_EQ(cfg.add_headers, (StringMap{{"A", "1"}, {"B", "2"}, {"C", "2"}}));
  ASSERT_TRUE(cfg.auth);
  // auth is an optional object and still merges: type and issuer from the first copy, audience
  // from the second.
  EXPECT_EQ(cfg.auth->type, "jwt");
  EXPECT_EQ(cfg.auth->issuer, "i");
  EXPECT_EQ(cfg.auth->audience, "x");
}

TEST(Decode, NullLeavesScalarsAndEmptiesCollections) {
  // Each field is set and then given null, so the expectations show what null does to each kind of
  // value.
  Gateway g = decodeOK(R"({
    "version": "v1", "version": null,
    "server": {"listen": ":1", "listen": null, "max_concurrency": 3, "max_concurrency": null,
               "h2c": true, "h2c": null, "access_log": false, "access_log": null,
               "max_body_bytes": "1MB", "max_body_bytes": null,
               "trusted_proxies": ["10.0.0.1"], "trusted_proxies": null,
               "tls": {"cert_file": "c"}, "tls": null},
    "plugins": null,
    "services": [{"name": "a", "targets": [null, "http://x"],
      "plugins": [{"name": "t", "config": {"add_headers": {"A": "1"}, "add_headers": null,
        "rename_headers": {"A": null}, "auth": {"type": "jwt"}, "auth": null,
        "add_json": {"n": null}}}]}]})");
  // Null leaves plain strings, ints and bools at their earlier values.
  EXPECT_EQ(g.version, "v1");
  EXPECT_EQ(g.server.listen, ":1");
  EXPECT_EQ(g.server.max_concurrency, 3);
  EXPECT_TRUE(g.server.h2c);
  // access_log is an optional, and null resets it, unlike h2c.
  EXPECT_FALSE(g.server.access_log.has_value());
  // A ByteSize given null reads as 0, as in the ByteSizes table.
  EXPECT_EQ(g.server.max_body_bytes.bytes, 0);
  EXPECT_TRUE(g.server.trusted_proxies.empty());
  // "tls": null leaves the nested object as it was.
  EXPECT_EQ(g.server.tls.cert_file, "c");
  // A null array element becomes an empty string rather than being dropped, so indexes keep their
  // positions.
  EXPECT_EQ(g.services[0].targets, (std::vector<std::string>{"", "http://x"}));
  const auto& cfg = g.services[0].plugins[0].config;
  EXPECT_TRUE(cfg.add_headers.empty());
  // A null map value is kept under its key as an empty string.
  EXPECT_EQ(cfg.rename_headers, (StringMap{{"A", ""}}));
  EXPECT_FALSE(cfg.auth.has_value());
  // add_json keeps raw JSON text, so null is stored as the text "null".
  EXPECT_EQ(cfg.add_json.at("n").text, "null");
  // A Duration given null reads as the empty string, which is no duration.
  EXPECT_EQ(decodeError(service(R"("timeout":"5s","timeout":null)")), R"(invalid duration "")");
}

TEST(Decode, WrongTypesNameThePathAndType) {
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {"[]", "json: cannot unmarshal array into document of type Gateway"},
      {"null", "json: cannot unmarshal null into document of type Gateway"},
      {"\"x\"", "json: cannot unmarshal string into document of type Gateway"},
      {R"({"version":1})", "json: cannot unmarshal number into version of type string"},
      {R"({"server":[]})", "json: cannot unmarshal array into server of type Server"},
      {R"({"server":{"h2c":"true"}})", "json: cannot unmarshal string into server.h2c of type bool"},
      {R"({"server":{"access_log":1}})", "json: cannot unmarshal number into server.access_log of type bool"},
      {R"({"server":{"trusted_proxies":"10.0.0.1"}})",
       "json: cannot unmarshal string into server.trusted_proxies of type array of string"},
      {R"({"services":{}})", "json: cannot unmarshal object into services of type array of Service"},
      {service(R"("retries":"1")"), "json: cannot unmarshal string into services[0].retries of type int"},
      {service(R"("retries":1.5)"), "json: cannot unmarshal number 1.5 into services[0].retries of type int"},
      {service(R"("retries":1e30)"), "json: cannot unmarshal number 1e30 into services[0].retries of type int"},
      {service(R"("retries":true)"), "json: cannot unmarshal bool into services[0].retries of type int"},
      {service(R"("routes":[{"name":"r"},{"name":"s","paths":["/x",5]}])"),
       "json: cannot unmarshal number into services[0].routes[1].paths[1] of type string"},
      {service(R"("plugins":[{"name":"x","config":{"add_headers":{"X-A":1}}}])"),
       R"(json: cannot unmarshal number into services[0].plugins[0].config.add_headers["X-A"] of type string)"},
      {service(R"("plugins":[{"name":"x","config":{"rename_json":[]}}])"),
       "json: cannot unmarshal array into services[0].plugins[0].config.rename_json of type object of string"},
      {service(R"("plugins":[{"name":"x","config":{"auth":"jwt"}}])"),
       "json: cannot unmarshal string into services[0].plugins[0].config.auth of type Auth"},
      {service(R"("plugins":[{"name":"x","config":{"auth":{"require_exp":"no"}}}])"),
       "json: cannot unmarshal string into services[0].plugins[0].config.auth.require_exp of type bool"},
      {R"({"consumers":[{"name":"c","metadata":{"k":{}}}]})",
       R"(json: cannot unmarshal object into consumers[0].metadata["k"] of type string)"},
  };
  // Each message names the JSON kind, the path built from dotted names, [index] and ["key"] parts,
  // and the target type. For an int, a fractional or out-of-range number is quoted by its text, as
  // with 1.5 and 1e30.
  for (const auto& c : cases) EXPECT_EQ(decodeError(c.doc), c.want) << c.doc;
  // Whole numbers in range are integers however they are written.
  Gateway g = decodeOK(service(R"("retries":2.0,"max_concurrency":1e3,"max_conns_per_target":-0)"));
  // 2.0, 1e3 and -0 are whole and in range, so they decode as 2, 1000 and 0.
  EXPECT_EQ(g.services[0].retries, 2);
  EXPECT_EQ(g.services[0].max_concurrency, 1000);
}

TEST(Decode, InvalidUTF8BecomesReplacementCharacter) {
  // Each string, key and add_json text below holds bytes that are not valid UTF-8.
  Gateway g = decodeOK(
      "{\"version\":\"v\xff\xfe\",\"consumers\":[{\"name\":\"c\",\"metadata\":{\"k\xC0\":\"\xE2\x82\"}}],"
      "\"services\":[{\"name\":\"a\",\"plugins\":[{\"name\":\"t\",\"config\":"
      "{\"add_json\":{\"j\":[\"\xff\", 1]}}}]}]}");
  // The two invalid bytes become two replacement characters of three bytes each.
  EXPECT_EQ(g.version, "v\xEF\xBF\xBD\xEF\xBF\xBD");
  // Both bytes of the metadata value are replaced, one character each, and the key's bad byte is
  // replaced the same way.
  EXPECT_EQ(g.consumers[0].metadata, (StringMap{{"k\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"}}));
  // Inside add_json the raw text is kept, spacing included, with only the bad byte replaced.
  EXPECT_EQ(g.services[0].plugins[0].config.add_json.at("j").text, "[\"\xEF\xBF\xBD\", 1]");
}

TEST(Decode, AddJsonKeepsExactValidText) {
  Gateway g = decodeOK(service(
      R"("plugins":[{"name":"t","config":{"add_json":{"o":{ "x" : [1, 2.50, "\u00e9"] },"s":"a\"b","n":-1e3,"t":true}}}])"));
  const auto& add = g.services[0].plugins[0].config.add_json;
  EXPECT_EQ(add.at("o").text, R"({ "x" : [1, 2.50, "\u00e9"] })");
  EXPECT_EQ(add.at("s").text, R"("a\"b")");
  EXPECT_EQ(add.at("n").text, "-1e3");
  EXPECT_EQ(add.at("t").text, "true");
  std::string bad = service(R"("plugins":[{"name":"t","config":{"add_json":{"o":{"x":[1,]}}}}])");
  // The offset points at the ']' just after the stray comma, found with bad.find(",]") + 1.
  EXPECT_EQ(decodeError(bad),
            fmt::format("invalid character ']' looking for beginning of value at offset {}", bad.find(",]") + 1));
}

TEST(Decode, SyntaxErrorsComeBeforeKeyAndTypeErrors) {
  // The unknown key bogus comes first, yet the syntax error at offset 21 (the '}' after
  // "version":) is reported, so the whole text is checked for syntax before keys are matched.
  EXPECT_EQ(decodeError(R"({"bogus":1,"version":})"),
            "invalid character '}' looking for beginning of value at offset 21");
  // The type error is reported instead of the trailing " x", so trailing data is checked only
  // after decoding.
  EXPECT_EQ(decodeError(R"({"version":1} x)"), "json: cannot unmarshal number into version of type string");
}

TEST(Decode, TrailingDataAfterTheObject) {
  for (std::string_view doc : {"{} {}", "{}x", "{}\n]", "{} \"a\""}) {
    // A second value, a stray character, a bracket or a string after the object all count as
    // trailing data.
    EXPECT_EQ(decodeError(doc), "trailing data after JSON object") << doc;
  }
  // Trailing spaces, tabs, CRs and LFs are allowed.
  decodeOK("{} \r\n\t ");
  // Through ParseGatewayEnv the same error carries the "parsing config: " prefix.
  auto g = ParseGatewayEnv(std::string(kMinimal) + "\n{}", MapEnv({}));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "parsing config: trailing data after JSON object");
  ASSERT_TRUE(ParseGatewayEnv(std::string(kMinimal) + " \n\n", MapEnv({})));
}

TEST(Decode, DepthLimit) {
  std::string deep = std::string(100000, '[');
  // The 1001st '[' sits at offset 1000 and is the first level past the limit of 1000, so decoding
  // stops there instead of reading all 100000.
  EXPECT_EQ(decodeError(deep), "exceeded max nesting depth 1000 at offset 1000");
  // Under add_json the document's own levels count too: 7 levels above the value.
  auto addJson = [](size_t n) {
    return service(R"("plugins":[{"name":"t","config":{"add_json":{"v":)" + std::string(n, '[') + std::string(n, ']') +
                   "}}}]");
  };
  // 1000 - 7 = 993 brackets bring the total depth to exactly 1000, which is allowed; the stored
  // text is 993 '[' followed by 993 ']'.
  Gateway g = decodeOK(addJson(kMaxJsonDepth - 7));
  EXPECT_EQ(g.services[0].plugins[0].config.add_json.at("v").text.size(), 2 * (kMaxJsonDepth - 7));
  // One more bracket makes 1001 levels and fails.
  EXPECT_EQ(decodeError(addJson(kMaxJsonDepth - 6)).rfind("exceeded max nesting depth 1000 at offset ", 0), 0u);
}

TEST(Decode, ByteSizes) {
  struct Case {
    std::string json;
    int64_t want;
    std::string err;
  } cases[] = {
      {R"("16MB")", 16777216, ""},
      {"16777216", 16777216, ""},
      {R"("16 mib")", 16777216, ""},
      {R"("16M")", 16777216, ""},
      {R"(" 2k ")", 2048, ""},
      {R"("unlimited")", -1, ""},
      {R"("UNLIMITED")", -1, ""},
      {"-1", -1, ""},
      {"0", 0, ""},
      {"1e3", 1000, ""},
      {"null", 0, ""},
      // The limit is 2^62 bytes: 4294967296GB exactly.
      {R"("4194305GB")", (int64_t{4194305} << 30), ""},
      {R"("4294967296GB")", int64_t{1} << 62, ""},
      {R"("4611686018427387904")", 0, R"(invalid size "4611686018427387904")"},
      {"4611686018427387905", int64_t{4611686018427387905}, ""},
      {R"("4294967297GB")", 0, R"(size "4294967297GB" too large)"},
      {"-2", 0, "size must be >= 0, or -1 for unlimited"},
      {R"("1.5MB")", 0, R"(invalid size unit in "1.5MB" (use B, KB, MB or GB))"},
      {R"("1234567890123456")", 0, R"(invalid size "1234567890123456")"},
      {R"("-1")", 0, R"(invalid size "-1")"},
      {R"("")", 0, R"(invalid size "")"},
      {"1.5", 0, R"(size must be a number of bytes or a string like "16MB")"},
      {"9223372036854775808", 0, R"(size must be a number of bytes or a string like "16MB")"},
      {"true", 0, R"(size must be a number of bytes or a string like "16MB")"},
      {"[]", 0, R"(size must be a number of bytes or a string like "16MB")"},
  };
  // String forms are capped at 2^62 bytes (4294967296 << 30), while a JSON number passes up to the
  // int64 range: 4611686018427387905 is accepted and 9223372036854775808 is not. Units match in
  // any case, with or without B or i, and spaces may surround the text. A long digit string, a
  // quoted "-1" and a fractional amount with a unit are refused.
  for (const auto& c : cases) {
    std::string err;
    // The document has no services; DecodeGateway alone accepts that, unlike ParseGatewayEnv.
    Gateway g = decode(R"({"server":{"max_body_bytes":)" + c.json + "}}", err);
    EXPECT_EQ(err, c.err) << c.json;
    // When an error is expected, the record's value is not checked.
    if (c.err.empty()) {
      EXPECT_EQ(g.server.max_body_bytes.bytes, c.want) << c.json;
    }
  }
  // Every ByteSize key reads the same way.
  Gateway g = decodeOK(service(R"("max_body_bytes":"1K","routes":[{"name":"r","max_body_bytes":-1}],
      "plugins":[{"name":"t","config":{"max_json_bytes":"2MB"}}])"));
  EXPECT_EQ(g.services[0].max_body_bytes.bytes, 1024);
  EXPECT_EQ(g.services[0].routes[0].max_body_bytes.bytes, -1);
  // 2 << 20 is 2 * 1048576 = 2097152, the value of "2MB".
  EXPECT_EQ(g.services[0].plugins[0].config.max_json_bytes.bytes, 2 << 20);
}

TEST(Decode, Durations) {
  struct Case {
    std::string json;
    Duration want;
    std::string err;
  } cases[] = {
      {R"("5s")", 5s, ""},
      {R"("1m30s")", 90s, ""},
      {R"("1.5h")", 90min, ""},
      {R"("300ms")", 300ms, ""},
      {R"("0")", 0s, ""},
      {R"("-1s")", 0s, "duration must not be negative"},
      {R"("5")", 0s, R"(missing unit in duration "5")"},
      {R"("")", 0s, R"(invalid duration "")"},
      {"null", 0s, R"(invalid duration "")"},
      {"5", 0s,
       R"(duration must be a string like "5s": json: cannot unmarshal number into services[0].timeout of type string)"},
      {"true", 0s,
       R"(duration must be a string like "5s": json: cannot unmarshal bool into services[0].timeout of type string)"},
      {"{}", 0s,
       R"(duration must be a string like "5s": json: cannot unmarshal object into services[0].timeout of type string)"},
  };
  // Durations must be strings with units, and "0" is the only unitless form accepted. Negatives
  // and empty text fail, and a non-string value wraps the JSON type error that names
  // services[0].timeout.
  for (const auto& c : cases) {
    std::string err;
    Gateway g = decode(service(R"("timeout":)" + c.json), err);
    EXPECT_EQ(err, c.err) << c.json;
    if (c.err.empty()) {
      EXPECT_EQ(g.services.at(0).timeout, c.want) << c.json;
    }
  }
  // Every Duration field reads the same syntax, at several depths of the record.
  Gateway g =
      decodeOK(R"({"server":{"queue_timeout":"250ms"},"identity_providers":[{"name":"p","refresh_interval":"10m"}],
      "services":[{"name":"a","health_check":{"interval":"2s"},"circuit_breaker":{"timeout":"1m"},
      "plugins":[{"name":"x","config":{"auth":{"leeway":"45s"}}}]}]})");
  EXPECT_EQ(g.server.queue_timeout, 250ms);
  EXPECT_EQ(g.identity_providers[0].refresh_interval, 10min);
  EXPECT_EQ(g.services[0].health_check.interval, 2s);
  EXPECT_EQ(g.services[0].circuit_breaker.timeout, 1min);
  EXPECT_EQ(g.services[0].plugins[0].config.auth->leeway, 45s);
}

TEST(DurationJSON, CanonicalText) {
  // The result is JSON text with its quotes; 90s uses mixed units as 1m30s.
  EXPECT_EQ(DurationJSON(90s), "\"1m30s\"");
  EXPECT_EQ(DurationJSON(0s), "\"0s\"");
  EXPECT_EQ(DurationJSON(100ms), "\"100ms\"");
  // 1500ns prints in microseconds with a fractional part, 1.5.
  EXPECT_EQ(DurationJSON(1500ns), "\"1.5\xC2\xB5s\"");
}

TEST(ParseGatewayEnv, ErrorsByStep) {
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {"", "parsing config: unexpected end of JSON input"},
      {"  \n", "parsing config: unexpected end of JSON input"},
      {"${MISSING}", "config: unset environment variables: MISSING"},
      {"{\"version\":\"${X", "config: unterminated ${ reference"},
      {"{\"version\":", "parsing config: unexpected end of JSON input"},
      {"{\"verison\":\"1\"}", "parsing config: json: unknown field \"verison\""},
      {service(R"("timeout":"-1s")"), "parsing config: duration must not be negative"},
      {service(R"("timeout":5)"),
       R"(parsing config: duration must be a string like "5s": json: cannot unmarshal number into services[0].timeout of type string)"},
      {R"({"server":{"max_body_bytes":"1.5MB"}})",
       R"(parsing config: invalid size unit in "1.5MB" (use B, KB, MB or GB))"},
  };
  for (const auto& c : cases) {
    // Expansion errors carry only the "config: " prefix and decoding errors carry "parsing config:
    // "; an empty or whitespace-only document counts as an unexpected end of input.
    auto g = ParseGatewayEnv(c.doc, MapEnv({}));
    ASSERT_FALSE(g) << c.doc;
    EXPECT_EQ(g.error().Message(), c.want) << c.doc;
  }
  // Defaults are in place once the document is accepted; validation errors come unwrapped.
  auto g = ParseGatewayEnv(kMinimal, MapEnv({}));
  ASSERT_TRUE(g) << g.error().Message();
  ASSERT_EQ(g->services.size(), 1u);
  // paths come through as given, while listen and timeout, absent from kMinimal, take the defaults
  // :8080 and 30s.
  EXPECT_EQ(g->services[0].routes[0].paths, std::vector<std::string>{"/x"});
  EXPECT_EQ(g->server.listen, ":8080");
  EXPECT_EQ(g->services[0].timeout, 30s);
  auto invalid = ParseGatewayEnv(R"({"services":[]})", MapEnv({}));
  ASSERT_FALSE(invalid);
  // Validation runs after decoding, and its message has no step prefix.
  EXPECT_EQ(invalid.error().Message(), "at least one service is required");
}

TEST(LoadGateway, ReadsTheFileWithTheProcessEnvironment) {
  auto missing = LoadGateway("/nonexistent/gateway.json");
  ASSERT_FALSE(missing);
  // The message ends with the system's text for the failed open.
  EXPECT_EQ(missing.error().Message(), "reading config: open /nonexistent/gateway.json: No such file or directory");

  char path[] = "/tmp/vorn_reader_XXXXXX";
  // mkstemp replaces the six X characters in place, so path holds the real file name afterwards.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text =
      R"({"version":"${VORN_READER_TEST_VERSION}","services":[{"name":"a","url":"http://127.0.0.1:1","routes":[{"name":"r","paths":["/x"]}]}]})";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // The variable is set only for the first load, so the second load of the same file must fail on
  // it.
  setenv("VORN_READER_TEST_VERSION", "2024.1", 1);
  auto loaded = LoadGateway(path);
  unsetenv("VORN_READER_TEST_VERSION");
  auto unset = LoadGateway(path);
  // The file is removed before the assertions, so a failing ASSERT cannot leave it behind.
  std::remove(path);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // raw keeps the ${...} reference unexpanded; only doc has the value substituted.
  EXPECT_EQ(loaded->raw, text);  // as read, before expansion
  EXPECT_EQ(loaded->doc.version, "2024.1");
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().Message(), "config: unset environment variables: VORN_READER_TEST_VERSION");
}

TEST(Decode, ManyServices) {
  std::string doc = R"({"services":[)";
  for (int i = 0; i < 10000; ++i) {
    if (i > 0) doc += ',';
    // Doubled braces are literal braces for fmt, and {0} is the service index; each service has
    // one route with one plugin.
    doc +=
        fmt::format(R"({{"name":"s{0}","url":"http://10.0.0.1:{0}","timeout":"5s","max_body_bytes":"1MB",)"
                    R"("routes":[{{"name":"r","paths":["/s{0}/*"],"methods":["GET","POST"],)"
                    R"("plugins":[{{"name":"request-transformer","config":{{"add_headers":{{"X-S":"{0}"}}}}}}]}}]}})",
                    i);
  }
  doc += "]}";
  Gateway g = decodeOK(doc);
  ASSERT_EQ(g.services.size(), 10000u);
  // The last service's route and header value show that nothing is lost or reordered across 10000
  // entries.
  EXPECT_EQ(g.services[9999].routes[0].paths[0], "/s9999/*");
  EXPECT_EQ(g.services[9999].routes[0].plugins[0].config.add_headers.at("X-S"), "9999");
}

// Hostile input gives a clean error without exhausting the stack or memory.
TEST(Decode, GarbageFailsCleanly) {
  // A fixed seed keeps the input the same on every run.
  std::mt19937_64 rng(42);
  // 100u << 20 is 100 MiB; each rng() value fills eight bytes, low byte first.
  std::string garbage(100u << 20, '\0');
  for (size_t i = 0; i < garbage.size(); i += 8) {
    uint64_t v = rng();
    for (size_t k = 0; k < 8 && i + k < garbage.size(); ++k) garbage[i + k] = static_cast<char>(v >> (8 * k));
  }
  // Both entry points must return an error for this input; only the failure is checked, not its
  // text.
  EXPECT_FALSE(ParseGatewayEnv(garbage, MapEnv({})));
  Gateway sink;
  EXPECT_FALSE(DecodeGateway(garbage, sink));
  // The same bytes inside a string and as keys: replaced, and the document is still read.
  std::string quoted = R"({"version":")";
  for (size_t i = 0; i < (1u << 20); ++i) {
    char c = garbage[i];
    // Bytes below 0x80 become 'a', so no quote, backslash or control byte can end or break the
    // string; only high bytes remain.
    quoted.push_back(static_cast<unsigned char>(c) < 0x80 ? 'a' : c);
  }
  quoted += "\"}";
  std::string err;
  Gateway g = decode(quoted, err);
  EXPECT_EQ(err, "");
  // Each replacement takes three bytes, so the decoded version is no shorter than the 1 MiB that
  // went in.
  EXPECT_GE(g.version.size(), 1u << 20);
  EXPECT_EQ(decodeError("{\"\xff\xfe\":{}}"), "json: unknown field \"\xEF\xBF\xBD\xEF\xBF\xBD\"");
  // Balanced brackets stop at the same offset as an unbalanced run, since the limit is hit while
  // opening.
  EXPECT_EQ(decodeError(std::string(100000, '[') + std::string(100000, ']')),
            "exceeded max nesting depth 1000 at offset 1000");
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"server":)";
  // Each {"server": prefix is 10 bytes, so the 1001st opening brace starts at offset 1000 * 10 =
  // 10000.
  EXPECT_EQ(decodeError(objects), "exceeded max nesting depth 1000 at offset 10000");
}

}  // namespace
}  // namespace vorn::config
