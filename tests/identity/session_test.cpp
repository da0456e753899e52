// Sealed cookies: what opens and what does not (tampering, truncation, other names and
// purposes, removed secrets, rotation), the chunk layout and its stale tails, the stripping
// of the gateway's cookies from upstream requests, and the session and token answer formats.
#include "identity/session.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace vorn::identity {
namespace {

using namespace std::chrono_literals;

// Two distinct 32-byte secrets, an old one and a new one.
const std::string kOld(32, 'o'), kNew(32, 'n');

// Builds a sealer from the secret list and purpose, defaulting to "session", and records a test
// failure if construction is refused.
sealer mk(std::vector<std::string> secrets, std::string_view purpose = "session") {
  auto s = sealer::newSealer(secrets, purpose);
  EXPECT_TRUE(s.has_value());
  return *s;
}

// The cookie name and the purpose are bound into the seal, so the same value fails to open under
// another name or with a sealer made for another purpose.
TEST(Sealer, OpensOnlyWhatItSealedUnderTheSameName) {
  auto s = mk({kOld});
  auto v = s.seal("hello", "c");
  ASSERT_EQ(s.open(v, "c").value(), "hello");
  EXPECT_NE(s.seal("hello", "c"), v) << "every seal draws a fresh nonce";
  EXPECT_FALSE(s.open(v, "other").has_value()) << "a value copied under another cookie name";
  EXPECT_FALSE(mk({kOld}, "login").open(v, "c").has_value()) << "another purpose";

  // Every single-byte change of the raw value, truncation, and garbage.
  auto raw = *base::Base64Decode(v, true, false);
  // Flips the low bit of each byte in turn, covering every position, and each change must fail
  // with "cannot open value".
  for (size_t i = 0; i < raw.size(); i++) {
    auto t = raw;
    t[i] ^= 1;
    EXPECT_EQ(s.open(base::Base64Encode(t, true, false), "c").error().Message(), "cannot open value") << i;
  }
  // 27 bytes gives "short value", a message of its own, while a value one byte short of the full
  // length is merely refused.
  EXPECT_EQ(s.open(base::Base64Encode(raw.substr(0, 27), true, false), "c").error().Message(), "short value");
  EXPECT_FALSE(s.open(base::Base64Encode(raw.substr(0, raw.size() - 1), true, false), "c").has_value());
  EXPECT_FALSE(s.open("not base64!", "c").has_value());
  EXPECT_FALSE(s.open("", "c").has_value());
  // An empty secret list is refused at construction.
  EXPECT_EQ(sealer::newSealer({}, "session").error().Message(), "no session secrets");
}

// The first secret seals and every listed secret opens. old seals v, and both opens it; both
// reseals under kNew, which fresh opens and old cannot; fresh, lacking kOld, cannot open v.
TEST(Sealer, RotationFirstSealsEveryOpensRemovedStopsOpening) {
  auto old = mk({kOld});
  auto both = mk({kNew, kOld});
  auto fresh = mk({kNew});
  auto v = old.seal("s", "c");
  ASSERT_TRUE(both.open(v, "c").has_value()) << "an older secret still opens";
  auto resealed = both.seal("s", "c");
  EXPECT_TRUE(fresh.open(resealed, "c").has_value()) << "the first secret seals";
  EXPECT_FALSE(old.open(resealed, "c").has_value());
  EXPECT_FALSE(fresh.open(v, "c").has_value()) << "a removed secret no longer opens";
}

// Each string becomes its own Cookie header line, so tests can spread pieces across several lines.
http::Request withCookies(std::vector<std::string> lines) {
  http::Request r;
  for (auto& l : lines) r.Headers.Add("Cookie", l);
  return r;
}

// Collects every Set-Cookie value in order.
std::vector<std::string> setCookies(const http::Header& h) {
  std::vector<std::string> out;
  for (auto v : h.Values("Set-Cookie")) out.emplace_back(v);
  return out;
}

// Each chunk holds up to 3800 bytes: 3801 needs two, 19000 is exactly five, and 19001 would need a
// sixth and is refused with nothing written. Chunk 0 keeps the base name and later ones take the
// suffix _1, _2 and so on. An empty domain means no Domain attribute.
TEST(Chunks, SizesAndNames) {
  cookieTemplate t{"__Host-s", ""};
  http::Request none;
  struct tc {
    size_t len;
    int chunks;  // -1: too large
  };
  for (auto c : {tc{1, 1}, tc{3800, 1}, tc{3801, 2}, tc{19000, 5}, tc{19001, -1}}) {
    http::Header h;
    auto st = writeChunked(h, none, std::string(c.len, 'x'), t, 60);
    if (c.chunks < 0) {
      EXPECT_EQ(st.error().Message(), "session too large for cookies");
      EXPECT_TRUE(h.Empty()) << "nothing written";
      continue;
    }
    ASSERT_TRUE(st.has_value());
    auto sc = setCookies(h);
    ASSERT_EQ(int(sc.size()), c.chunks) << c.len;
    EXPECT_TRUE(sc[0].starts_with("__Host-s=x"));
    if (c.chunks > 1) {
      EXPECT_TRUE(sc[1].starts_with("__Host-s_1=x"));
    }
    EXPECT_NE(sc[0].find("; Path=/; Max-Age=60; Secure; HttpOnly; SameSite=Lax"), std::string::npos) << sc[0];
  }
  // A non-empty domain in the template adds Domain= between Path and Max-Age.
  EXPECT_EQ(setCookie({"__Secure-s", "example.com"}, "__Secure-s", "v", 5),
            "__Secure-s=v; Path=/; Domain=example.com; Max-Age=5; Secure; HttpOnly; SameSite=Lax");
}

// Reading joins S, S_1 and S_2 across Cookie lines. "new" fits one chunk, so S_1 and S_2, which
// the request carries, are deleted with an empty value and Max-Age=0.
TEST(Chunks, RewriteDeletesOnlyCarriedStaleTailAndReadStopsAtGap) {
  cookieTemplate t{"S", ""};
  auto r = withCookies({"S=aa; S_1=bb", "S_2=cc; other=1"});
  EXPECT_EQ(readChunked(r, "S").value(), "aabbcc");
  http::Header h;
  ASSERT_TRUE(writeChunked(h, r, "new", t, 60).has_value());
  auto sc = setCookies(h);
  ASSERT_EQ(sc.size(), 3u);
  EXPECT_TRUE(sc[0].starts_with("S=new;"));
  EXPECT_TRUE(sc[1].starts_with("S_1=; Path=/; Max-Age=0"));
  EXPECT_TRUE(sc[2].starts_with("S_2=; Path=/; Max-Age=0"));

  auto gap = withCookies({"S=aa; S_2=cc"});
  EXPECT_EQ(readChunked(gap, "S").value(), "aa") << "chunks after a missing one are ignored";
  // With a duplicated base name the first occurrence wins.
  auto dup = withCookies({"S=first; S=second"});
  EXPECT_EQ(readChunked(dup, "S").value(), "first");
  // An empty value is an error, not an empty session.
  EXPECT_FALSE(readChunked(withCookies({"S="}), "S").has_value());

  http::Header cleared;
  // Clearing deletes only what the request carries, S and S_2 here, and not the missing S_1.
  clearChunked(cleared, gap, t);
  EXPECT_EQ(setCookies(cleared).size(), 2u);
}

// Pieces whose names start with the prefix go, including the _1 chunk. What remains of the edited
// lines comes back as one Cookie header, "a=1; b=2", with the spacing redone and empty pieces
// dropped.
TEST(StripCookies, RemovesOnlyPrefixedPiecesAndKeepsUntouchedHeaders) {
  std::vector<std::string> prefixes{"__Host-vorn_session"};
  auto r = withCookies({"a=1;  __Host-vorn_session=x", "__Host-vorn_session_1=y;b=2;;"});
  StripCookies(r, prefixes);
  ASSERT_EQ(r.Headers.Values("Cookie").size(), 1u);
  EXPECT_EQ(r.Headers.Get("Cookie"), "a=1; b=2");

  // A name that only starts with the prefix, like the login cookie, is stripped too; with nothing
  // left, the Cookie header is removed.
  auto login = withCookies({"__Host-vorn_session-login-abc=z"});
  StripCookies(login, prefixes);
  EXPECT_FALSE(login.Headers.Has("Cookie"));

  // Lines with nothing to strip stay byte for byte, spacing and separate headers included.
  auto untouched = withCookies({"a=1;   b=2", "c=3"});
  StripCookies(untouched, prefixes);
  ASSERT_EQ(untouched.Headers.Values("Cookie").size(), 2u);
  EXPECT_EQ(untouched.Headers.Values("Cookie")[0], "a=1;   b=2");
}

TEST(Formats, SessionAndLoginStateRoundTripAndRejects) {
  session s{1, "alice", 1700000000, {{"email", "a@x\"y"}}, "at", 1700000300, "rt"};
  auto back = decodeSession(encodeSession(s)).value();
  EXPECT_EQ(back.Sub, "alice");
  EXPECT_EQ(back.Exp, 1700000000);
  EXPECT_EQ(back.Claims.at("email"), "a@x\"y");
  EXPECT_EQ(back.AT, "at");
  EXPECT_EQ(back.ATExp, 1700000300);
  EXPECT_EQ(back.RT, "rt");
  // Empty AT and RT, zero ATExp and no claims are left out, giving this minimal form.
  EXPECT_EQ(encodeSession(session{1, "b", 5, {}, "", 0, ""}), R"({"v":1,"sub":"b","exp":5})");
  // Refused: empty input, an array, a string version, a non-string claim value, and text after the
  // object.
  for (auto bad : {"", "[]", R"({"v":"1"})", R"({"v":1,"c":{"a":1}})", R"({"v":1} x)"}) {
    EXPECT_FALSE(decodeSession(bad).has_value()) << bad;
  }
  loginState l{"st", "no", "ve", "/a?b", 99};
  auto lb = decodeLoginState(encodeLoginState(l)).value();
  EXPECT_EQ(lb.State, "st");
  EXPECT_EQ(lb.Nonce, "no");
  EXPECT_EQ(lb.Verifier, "ve");
  EXPECT_EQ(lb.ReturnTo, "/a?b");
  EXPECT_EQ(lb.Exp, 99);
}

TEST(Formats, TokenResponseLifetime) {
  struct tc {
    std::string json;
    base::Duration want;
  };
  // expires_in may be a number or a numeric string; zero, negative, missing or non-numeric values
  // fall back to 5 minutes, and 100000 seconds is capped at 24 hours.
  for (const auto& c : std::vector<tc>{{R"({"expires_in":3600})", 1h},
                                       {R"({"expires_in":"3600"})", 1h},
                                       {R"({"expires_in":0})", 5min},
                                       {R"({"expires_in":-5})", 5min},
                                       {R"({})", 5min},
                                       {R"({"expires_in":"soon"})", 5min},
                                       {R"({"expires_in":100000})", 24h}}) {
    auto t = parseTokenResponse(c.json);
    ASSERT_TRUE(t.has_value()) << c.json;
    EXPECT_EQ(t->lifetime(), c.want) << c.json;
  }
  // A null refresh_token reads as empty and an unknown field such as x is ignored.
  auto t =
      parseTokenResponse(R"({"access_token":"A","token_type":"Bearer","refresh_token":null,"id_token":"I","x":[1]})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->AccessToken, "A");
  EXPECT_EQ(t->TokenType, "Bearer");
  EXPECT_EQ(t->RefreshToken, "");
  EXPECT_EQ(t->IDToken, "I");
}

}  // namespace
}  // namespace vorn::identity
