/*
 * Tests for the claims reader and its accessors. ParseClaims turns JSON text into a Claims whose
 * members are read back as raw text, rendered values, strings, booleans, numeric dates, scopes and
 * audiences, and checkTimes compares the dates with a clock and a leeway. NewClaims builds claims
 * from a consumer's name and metadata, and WithCert adds a client certificate whose pseudo-claims
 * come from a callback. Every test builds its claims through the parse helper, so a refused text
 * fails the test yet the remaining expectations still run.
 */
#include "security/claims.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509.h>

namespace vorn::security {
namespace {

using namespace std::chrono_literals;

// Fails the current test with the reader's message when the text is refused, but returns empty
// claims instead of aborting, so later checks in the same test still report.
Claims parse(std::string_view json) {
  auto c = ParseClaims(json);
  EXPECT_TRUE(c.has_value()) << json << ": " << (c ? "" : c.error().Message());
  return c.value_or(Claims());
}

TEST(Claims, ParseRefusesWhatTheReaderRefuses) {
  // A well-formed value that is not an object has its own message, which the loop below uses to
  // tell type errors apart from syntax errors.
  auto null = ParseClaims(" null ");
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(null.error().Message(), "claims must be an object");

  // Cases cover leading zeros, truncated literals, missing or extra commas and colons, bad
  // escapes, a raw tab inside a string, text after the object, bare dots and exponents, an error
  // nested two levels down, and an unclosed object.
  for (std::string_view bad : {"[1]",
                               "",
                               "nul",
                               "5",
                               "\"x\"",
                               R"({"a":01})",
                               R"({"a":tru})",
                               R"({"a":nulll})",
                               R"({"a":[1 2]})",
                               R"({"a":[1,]})",
                               R"({"a":1,})",
                               R"({"a" 1})",
                               R"({"a":"\q"})",
                               R"({"a":"\u12"})",
                               "{\"a\":\"x\ty\"}",
                               R"({"a":1} x)",
                               R"({"a":1}{})",
                               R"({"a":{"b" 1}})",
                               R"({"a":{"b":-}})",
                               R"({"a":1.})",
                               R"({"a":.5})",
                               R"({"a":1e})",
                               R"({"a":[{"b":[tru]}]})",
                               R"({"a":1)"}) {
    auto c = ParseClaims(bad);
    EXPECT_FALSE(c.has_value()) << bad;
    if (!c) {
      // Every case, the bare scalars included, must fail with some message other than the
      // non-object one.
      EXPECT_NE(c.error().Message(), "claims must be an object") << bad;
    }
  }
}

TEST(Claims, MembersAreReadAsTheGatewaysJSONReads) {
  // The later of repeated names wins; names are compared decoded and exactly.
  Claims c = parse(R"({"sub":"a","\u0073ub":"b","Role":"x","n":1e400,"big":123456789012345678901234567890})");
  // The escaped name decodes to "sub", so the second member replaces the first and also sets the
  // subject.
  EXPECT_EQ(c.Subject, "b");
  EXPECT_EQ(c.String("sub"), "b");
  // Lookup compares names exactly: "Role" does not answer for "role".
  EXPECT_FALSE(c.Has("role"));
  // Numbers render from their source text, so 1e400, beyond a double's range, and a 30-digit
  // integer come back unchanged.
  EXPECT_EQ(c.Value("n"), "1e400");
  EXPECT_EQ(c.Value("big"), "123456789012345678901234567890");

  // A lone surrogate escape and invalid UTF-8 both become U+FFFD.
  Claims u = parse("{\"a\":\"x\\ud800y\",\"b\":\"\xff\",\"c\":\"\\ud83d\\ude00\"}");
  // Only the unpaired surrogate is replaced; the x and y around it stay.
  EXPECT_EQ(u.String("a"), "x\xef\xbf\xbdy");
  EXPECT_EQ(u.String("b"), "\xef\xbf\xbd");
  // A valid surrogate pair joins into one four-byte UTF-8 character.
  EXPECT_EQ(u.String("c"), "\xf0\x9f\x98\x80");

  // A numeric "sub" leaves the subject empty but renders as written.
  Claims n = parse(R"({"sub":42.0})");
  EXPECT_EQ(n.Subject, "");
  EXPECT_EQ(n.Value("sub"), "42.0");

  Claims b = parse(R"({"t":true,"s":"true","f":false})");
  EXPECT_TRUE(b.Bool("t"));
  EXPECT_FALSE(b.Bool("s"));
  EXPECT_FALSE(b.Bool("f"));
  EXPECT_FALSE(b.Bool("missing"));
  // Bool is true only for a JSON true, never for the string "true", and String gives empty for a
  // member that is not a string.
  EXPECT_EQ(b.String("t"), "");
}

TEST(Claims, ValueRendering) {
  Claims c = parse(R"({
    "s": "a\"b\u00e9", "num": 1.50, "exp1": 1e3, "one": 1.0, "neg": -0, "t": true, "f": false,
    "nul": null, "mixed": ["a", 1, true], "withNull": ["a", null], "empty": [ ],
    "nested": [["a"]], "inObj": [{"a":1}], "obj": {"a": 1}, "cert_cn": "from-token",
    "spaced" : [ "x" , 2 ]
  })");
  struct {
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {"s", "a\"b\xc3\xa9"},
      {"num", "1.50"},
      {"exp1", "1e3"},
      {"one", "1.0"},
      {"neg", "-0"},
      {"t", "true"},
      {"f", "false"},
      {"nul", std::nullopt},
      {"mixed", "a,1,true"},
      {"withNull", std::nullopt},
      {"empty", ""},
      {"nested", std::nullopt},
      {"inObj", std::nullopt},
      {"obj", std::nullopt},
      {"missing", std::nullopt},
      {"cert_cn", "from-token"},
      {"spaced", "x,2"},
      {"sub", std::nullopt},
  };
  // Value gives nullopt for null, objects, missing names and arrays holding a null or a nested
  // array or object; scalar arrays join with commas and no spaces, numbers keep their written form
  // such as 1.50 or -0, and "sub" is absent because this text has no subject.
  for (const auto& tc : cases) EXPECT_EQ(c.Value(tc.name), tc.want) << tc.name;
}

// Pseudo-claim callback for WithCert: answers only cert_cn, reading the subject's common name into
// a 256-byte buffer; a length of zero or below means no such name, so the claim is absent.
std::optional<std::string> certCN(X509* cert, std::string_view name) {
  if (name != "cert_cn") return std::nullopt;
  char buf[256];
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

TEST(Claims, NewClaimsAndCertificatePseudoClaims) {
  config::StringMap meta{{"sub", "ignored"}, {"team", "a\"b\\c"}, {"tier", "gold"}};
  // The non-empty subject overrides the metadata's "sub"; metadata values are kept as JSON
  // strings, so Raw shows the quote and backslash escaped while Value gives them back decoded.
  Claims c = NewClaims("alice", &meta);
  EXPECT_EQ(c.Subject, "alice");
  EXPECT_EQ(c.String("sub"), "alice");
  EXPECT_EQ(c.Value("team"), "a\"b\\c");
  EXPECT_EQ(c.Raw("team"), R"("a\"b\\c")");
  EXPECT_TRUE(c.Has("tier"));

  // With an empty subject the metadata's own "sub" is kept.
  Claims keep = NewClaims("", &meta);
  EXPECT_EQ(keep.String("sub"), "ignored");
  Claims bare = NewClaims("bob", nullptr);
  EXPECT_EQ(bare.Value("sub"), "bob");
  EXPECT_FALSE(bare.Has("team"));

  // A subject without a "sub" member still renders for "sub".
  Claims consumer = parse(R"({"x":1})");
  consumer.Subject = "svc";
  EXPECT_EQ(consumer.Value("sub"), "svc");

  std::shared_ptr<X509> cert(X509_new(), X509_free);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("client.test"), -1, -1, 0);
  // The callback's answer replaces the token's cert_cn, and cert_dns, which the callback does not
  // answer, has no value even though the token carries it.
  Claims withCert = WithCert(parse(R"({"cert_cn":"from-token","cert_dns":"x"})"), cert, certCN);
  EXPECT_EQ(withCert.Cert(), cert.get());
  EXPECT_EQ(withCert.Value("cert_cn"), "client.test");
  EXPECT_EQ(withCert.Value("cert_dns"), std::nullopt);  // the certificate decides, not raw
}

TEST(Claims, NumericDates) {
  Claims c = parse(R"({"n":1700000000.25,"s":"1700000000","se":"1e3","sbad":"12x","t":true,
    "nul":null,"neg":-1,"big":1e12,"zero":0,"max":1e11,"over":100000000000.5,"arr":[1]})");
  struct {
    std::string name;
    std::optional<Instant> want;
  } cases[] = {
      {"n", Instant{1700000000, 250000000}},
      {"s", Instant{1700000000, 0}},
      {"se", Instant{1000, 0}},
      {"sbad", std::nullopt},
      {"t", std::nullopt},
      {"nul", std::nullopt},
      {"neg", std::nullopt},
      {"big", std::nullopt},
      {"zero", Instant{0, 0}},
      {"max", Instant{100000000000, 0}},
      {"over", std::nullopt},
      {"arr", std::nullopt},
      {"missing", std::nullopt},
  };
  // Time takes numbers and numeric strings and keeps fractions as nanoseconds (.25 becomes
  // 250000000); it refuses booleans, null, arrays, negatives and anything above 1e11 seconds, so
  // 1e11 passes while 100000000000.5 and 1e12 fail.
  for (const auto& tc : cases) EXPECT_EQ(c.Time(tc.name), tc.want) << tc.name;
}

TEST(Claims, TimeChecksAtTheLeewayBoundaries) {
  const Instant now{1700000000, 0};
  struct {
    std::string json;
    bool requireExp;
    std::string want;  // "" passes
  } cases[] = {
      {R"({"exp":1699999970})", true, "expired"},  // exp + leeway == now
      {R"({"exp":1699999970.5})", true, ""},
      {R"({"exp":1699999971})", true, ""},
      {R"({"exp":"1699999971"})", true, ""},
      {R"({"exp":true})", true, "expired"},
      {R"({"exp":null})", false, "expired"},
      {R"({"exp":0})", true, "expired"},
      {R"({"exp":-1})", true, "expired"},
      {R"({"exp":1e12})", true, "expired"},
      {R"({})", true, "exp required"},
      {R"({})", false, ""},
      {R"({"nbf":1700000030})", false, ""},  // nbf == now + leeway
      {R"({"nbf":1700000031})", false, "not yet valid"},
      {R"({"nbf":"soon"})", false, "not yet valid"},
      {R"({"iat":1700000030})", false, ""},
      {R"({"iat":1700000031})", false, "issued in the future"},
      {R"({"exp":1,"nbf":1700000031,"iat":1700000031})", true, "expired"},
      {R"({"exp":1800000000,"nbf":1700000031,"iat":1700000031})", true, "not yet valid"},
  };
  // With now at 1700000000 and 30s leeway, exp 1699999970 plus 30 equals now and fails, so exp
  // must lie strictly after now minus the leeway, while nbf and iat pass at exactly now plus 30. A
  // value that is not a valid date fails even when exp is not required, and the two mixed cases
  // show exp is tested before nbf, and nbf before iat.
  for (const auto& tc : cases) {
    auto st = parse(tc.json).checkTimes(now, 30s, tc.requireExp);
    EXPECT_EQ(st ? "" : st.error().Message(), tc.want) << tc.json;
  }
}

TEST(Claims, ScopesAndAudiences) {
  using L = std::vector<std::string>;
  struct {
    std::string json;
    L scopes, audiences;
  } cases[] = {
      {R"({"scope":"a  b\tc","aud":"api"})", {"a", "b", "c"}, {"api"}},
      {"{\"scope\":\"x\xe3\x80\x80y\\u00a0z\",\"aud\":\"\"}", {"x", "y", "z"}, {""}},
      {R"({"scope":"","scp":["one"],"aud":["api","web"]})", {"one"}, {"api", "web"}},
      {R"({"scope":["a"],"scp":"b c","aud":["api",5]})", {"b", "c"}, {}},
      {R"({"scp":["a",1],"aud":null})", {}, {}},
      {R"({"scope":"   ","scp":"q","aud":7})", {}, {}},
      {R"({"scp":[],"aud":[]})", {}, {}},
  };
  // A non-empty "scope" string is split on any whitespace, Unicode spaces included, and is used
  // even when it holds only spaces; an empty or non-string "scope" falls back to "scp", a string
  // or an array. A list holding any non-string item yields nothing, and a single "aud" string,
  // even an empty one, is one audience.
  for (const auto& tc : cases) {
    Claims c = parse(tc.json);
    EXPECT_EQ(c.Scopes(), tc.scopes) << tc.json;
    EXPECT_EQ(c.Audiences(), tc.audiences) << tc.json;
    for (const auto& a : tc.audiences) EXPECT_TRUE(c.AudienceContains(a)) << tc.json;
    EXPECT_FALSE(c.AudienceContains("nobody")) << tc.json;
  }
  Claims c = parse(R"({"scope":"read write admin"})");
  // HasScopes needs every requested scope, compared exactly; repeats are fine, and an empty
  // request passes even for empty claims.
  EXPECT_TRUE(c.HasScopes({}));
  EXPECT_TRUE(c.HasScopes({"write", "read", "read"}));
  EXPECT_FALSE(c.HasScopes({"read", "Write"}));
  EXPECT_FALSE(c.HasScopes({"delete"}));
  EXPECT_TRUE(Claims().HasScopes({}));
  EXPECT_FALSE(Claims().HasScopes({"read"}));
}

}  // namespace
}  // namespace vorn::security
