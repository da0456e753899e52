// Key set documents: which keys are used, which are skipped and why, the document-level
// refusals, the lookup rules; and the verified-token memory of key-source verifiers, which
// must stop accepting a token once its key has rotated away.
#include "identity/jwks.h"

#include <atomic>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "base/strings.h"
#include "identity/introspect.h"

namespace vorn::identity {
namespace {

using namespace std::chrono_literals;

// A fresh key's public numbers, base64url (no padding).
struct ecPoint {
  std::string x, y;
  EVP_PKEY* priv = nullptr;
};

// Every JWK number in these tests goes through this unpadded base64url encoding.
std::string b64u(std::string_view raw) { return base::Base64Encode(raw, true, false); }

// Reads a named big-number parameter of k, such as the RSA modulus or exponent, as big-endian
// bytes. BN_num_bytes sizes the string, so the result has no leading zero bytes.
std::string bnParam(EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(k, name, &bn);
  std::string out(BN_num_bytes(bn), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// Generates a fresh RSA key of the given size and returns only its public numbers as one JWK
// object. extra is pasted in verbatim before the closing brace, so it must start with a comma,
// e.g. ,"alg":"RS256".
std::string rsaJWK(int bits, std::string_view kid, std::string_view extra = "") {
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned>(bits));
  std::string out =
      fmt::format(R"({{"kty":"RSA","kid":"{}","n":"{}","e":"{}"{}}})", kid, b64u(bnParam(k, OSSL_PKEY_PARAM_RSA_N)),
                  b64u(bnParam(k, OSSL_PKEY_PARAM_RSA_E)), extra);
  EVP_PKEY_free(k);
  return out;
}

// The uncompressed P-256 point is 65 bytes: one prefix byte, then 32 bytes of x and 32 of y, hence
// the offsets 1 and 33. trimX drops that many leading bytes of x, so trimX 1 yields a 31-byte
// coordinate the parser must refuse.
std::string ecJWK(std::string_view kid, std::string_view extra = "", size_t trimX = 0) {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  unsigned char pt[65];
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &len);
  std::string x(reinterpret_cast<char*>(pt + 1), 32), y(reinterpret_cast<char*>(pt + 33), 32);
  EVP_PKEY_free(k);
  return fmt::format(R"({{"kty":"EC","crv":"P-256","kid":"{}","x":"{}","y":"{}"{}}})", kid, b64u(x.substr(trimX)),
                     b64u(y), extra);
}

// Wraps JWK objects in a {"keys":[...]} document; an empty vector gives {"keys":[]}.
std::string doc(const std::vector<std::string>& keys) { return "{\"keys\":[" + base::Join(keys, ",") + "]}"; }

// Each of the nine skipped entries is refused for one reason: use "enc", key_ops without verify, a
// symmetric key, a 31-byte x, an alg other than ES256 on P-256, a point not on the curve, a
// 1024-bit modulus, a tiny modulus, and a kty that is not a string. None of them fails the whole
// document.
TEST(ParseJWKS, SkipsUnusableKeysAndCountsThem) {
  std::string rsa = rsaJWK(2048, "r1");
  const std::vector<std::string> skippedKeys = {
      ecJWK("enc", R"(,"use":"enc")"),
      ecJWK("ops", R"(,"key_ops":["encrypt"])"),
      R"({"kty":"oct","kid":"sym","k":"c2VjcmV0"})",
      ecJWK("short-x", "", 1),
      ecJWK("wrong-alg", R"(,"alg":"ES384")"),
      R"({"kty":"EC","crv":"P-256","kid":"off-curve","x":")" + b64u(std::string(32, '\1')) + R"(","y":")" +
          b64u(std::string(32, '\2')) + "\"}",
      rsaJWK(1024, "small"),
      R"({"kty":"RSA","kid":"e1","n":"AQAB","e":"AQ"})",
      R"({"kty":42})",
  };
  // The two usable keys come after all skipped ones, so a refused entry must not stop the reading
  // of later entries.
  std::vector<std::string> all = skippedKeys;
  all.push_back(rsa);
  all.push_back(ecJWK("e1", R"(,"use":"sig","key_ops":["verify"])"));
  size_t skipped = 0;
  // The skip count comes back through the pointer, while size() counts only kept keys: 2 here
  // against 9 skipped.
  auto set = parseJWKS(doc(all), &skipped);
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(set->size(), 2u);
  EXPECT_EQ(skipped, skippedKeys.size());
  EXPECT_NE(set->lookup("r1", "RS256"), nullptr);
  EXPECT_NE(set->lookup("r1", "PS256"), nullptr);  // no "alg": any algorithm the key fits
  EXPECT_EQ(set->lookup("r1", "ES256"), nullptr);
  EXPECT_NE(set->lookup("e1", "ES256"), nullptr);  // the RSA key of the same kid was skipped
  EXPECT_EQ(set->lookup("nope", "ES256"), nullptr);
  // An empty kid matches any kid, and only e1 fits ES256, so the lookup finds it.
  EXPECT_NE(set->lookup("", "ES256"), nullptr);  // one fitting key: no ambiguity
}

// Each case is built to fail a single check. A case with only Kty and Use set shows that use is
// checked before any curve or point field is needed.
TEST(PublicKey, EachCheckGivesItsError) {
  struct tc {
    jwk k;
    std::string want;
  };
  // 256 bytes whose first byte 0xc1 has its top bit set: exactly 2048 bits with no leading zero.
  const std::string n2048 = b64u(std::string(1, '\xc1') + std::string(255, '\x01'));
  // Beyond the key-field checks, the RSA cases cover a modulus with a leading zero byte, two
  // one-byte exponents and a five-byte one, a 2049-byte modulus, and a 128-byte modulus, whose
  // message changes when the key declares alg RS256.
  std::vector<tc> cases = {
      {{.Kty = "EC", .Use = "enc"}, "not a signing key"},
      {{.Kty = "EC", .KeyOps = {"sign"}}, "key_ops excludes verify"},
      {{.Kty = "EC", .Kid = std::string(257, 'k')}, "kid too long"},
      {{.Kty = "oct"}, "unsupported kty"},
      {{.Kty = "EC", .Crv = "P-192"}, "unsupported curve"},
      {{.Kty = "EC", .Crv = "P-256", .X = b64u(std::string(31, '\1')), .Y = b64u(std::string(32, '\1'))}, "bad point"},
      {{.Kty = "OKP", .Crv = "X25519", .X = b64u(std::string(32, '\1'))}, "unsupported OKP key"},
      {{.Kty = "RSA", .N = b64u(std::string("\0\xc1", 2) + std::string(255, '\1')), .E = "AQAB"}, "bad modulus"},
      {{.Kty = "RSA", .N = n2048, .E = "AQ"}, "bad exponent"},
      {{.Kty = "RSA", .N = n2048, .E = "Ag"}, "bad exponent"},
      {{.Kty = "RSA", .N = n2048, .E = b64u(std::string("\1\0\0\0\1", 5))}, "bad exponent"},
      {{.Kty = "RSA", .N = b64u(std::string(2049, '\x81')), .E = "AQAB"}, "modulus too large"},
      {{.Kty = "RSA", .N = b64u(std::string(128, '\x81')), .E = "AQAB"}, "RSA key under 2048 bits"},
      {{.Kty = "RSA", .Alg = "RS256", .N = b64u(std::string(128, '\x81')), .E = "AQAB"},
       "RSA keys must be at least 2048 bits"},
  };
  // SCOPED_TRACE tags any failure with the expected message, and ASSERT_FALSE stops before error()
  // would be read from a success.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto k = publicKey(c.k);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().Message(), c.want);
  }
  // The common exponent 65537 and trailing padding are accepted.
  auto ok = publicKey({.Kty = "RSA", .N = n2048 + "==", .E = "AQAB="});
  EXPECT_TRUE(ok) << ok.error().Message();
}

TEST(ParseJWKS, RefusesWholeDocuments) {
  // 101 copies of one key trip the count limit before any per-key check. The remaining cases all
  // end with no kept key: keys missing, null, empty, or holding only a refused key.
  std::vector<std::string> many(101, ecJWK("same"));
  const std::pair<std::string, std::string> cases[] = {
      {doc(many), "jwks: more than 100 keys"},
      {"{}", "jwks: no usable signing keys"},
      {R"({"keys":null})", "jwks: no usable signing keys"},
      {R"({"keys":[]})", "jwks: no usable signing keys"},
      {doc({rsaJWK(1024, "a")}), "jwks: no usable signing keys"},
  };
  for (const auto& [d, want] : cases) {
    // A null pointer for the skip counter is accepted.
    auto s = parseJWKS(d, nullptr);
    ASSERT_FALSE(s) << want;
    EXPECT_EQ(s.error().Message(), want);
  }
  // Input that is not JSON, has the wrong shape, or has text after the object is refused, and each
  // message begins with "jwks: ".
  for (std::string_view bad : {"[]", "not json", R"({"keys":"x"})", R"({"keys":[1]} x)"}) {
    auto s = parseJWKS(bad, nullptr);
    ASSERT_FALSE(s) << bad;
    EXPECT_TRUE(s.error().Message().starts_with("jwks: ")) << s.error().Message();
  }
}

TEST(KeySet, AmbiguityAndKeyAlgorithm) {
  // Both keys have an empty kid; only the first pins alg RS256.
  auto two = parseJWKS(doc({rsaJWK(2048, "", R"(,"alg":"RS256")"), rsaJWK(2048, "")}), nullptr);
  ASSERT_TRUE(two);
  // Both keys fit RS256 under an empty kid, so lookup returns nullptr rather than choosing one.
  EXPECT_EQ(two->lookup("", "RS256"), nullptr);  // two fit: ambiguous
  // The key pinned to RS256 does not fit PS256, which leaves a single candidate.
  EXPECT_NE(two->lookup("", "PS256"), nullptr);  // only the key without "alg" fits PS256
}

// A key source whose keys the test swaps.
class swappable final : public security::KeySource {
 public:
  // An atomic shared_ptr lets the test replace the whole key set with one store while the verifier
  // loads it.
  std::atomic<std::shared_ptr<const keySet>> set;
  // Returns a copy of the matching key, or an error when no set is stored or lookup finds nothing.
  base::Result<security::PublicKey> Key(std::string_view kid, std::string_view alg) const override {
    auto s = set.load();
    if (const auto* k = s ? s->lookup(kid, alg) : nullptr) return *k;
    return base::Failf("no matching key");
  }
};

// Signs a real ES256 token with a fresh key, then swaps the key set under the verifier to show
// that a remembered verification holds only while the key that checked it is still served.
TEST(KeySourceJWT, RememberedTokenStopsWhenItsKeyRotatesAway) {
  EVP_PKEY* priv = EVP_EC_gen("P-256");
  unsigned char pt[65];
  size_t len = 0;
  // Same point layout as in ecJWK: one prefix byte, x at offset 1, y at offset 33.
  EVP_PKEY_get_octet_string_param(priv, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &len);
  std::string jwkText = fmt::format(R"({{"kty":"EC","crv":"P-256","kid":"k1","x":"{}","y":"{}"}})",
                                    b64u(std::string(reinterpret_cast<char*>(pt + 1), 32)),
                                    b64u(std::string(reinterpret_cast<char*>(pt + 33), 32)));
  // An ES256 token signed with priv.
  std::string head = b64u(R"({"alg":"ES256","kid":"k1"})");
  // An exp far in the future, so the token cannot expire while the test runs.
  std::string body = b64u(R"({"sub":"a","exp":99999999999})");
  std::string input = head + "." + body;
  unsigned char der[128];
  size_t derLen = sizeof der;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // OpenSSL produces a DER-encoded ECDSA signature, whereas an ES256 JWS carries r and s as two
  // fixed 32-byte big-endian halves; the lines below convert one to the other.
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, priv);
  EVP_DigestSign(md, der, &derLen, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(md);
  const unsigned char* p = der;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen));
  std::string rs(64, '\0');
  // BN_bn2binpad left-pads with zeros, so a short r or s still fills all 32 bytes of its half.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(rs.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(rs.data() + 32), 32);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(priv);
  std::string token = input + "." + b64u(rs);

  auto src = std::make_shared<swappable>();
  src->set.store(std::make_shared<const keySet>(*parseJWKS(doc({jwkText}), nullptr)));
  auto v = security::NewKeySourceJWT(src, {}, "", "", true, 0s);
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->Verify(token));
  ASSERT_TRUE(v->Verify(token));  // remembered
  // The same key published again (a new key object) still verifies, by checking anew.
  src->set.store(std::make_shared<const keySet>(*parseJWKS(doc({jwkText}), nullptr)));
  ASSERT_TRUE(v->Verify(token));
  // Rotated away: the remembered token is no longer accepted.
  src->set.store(std::make_shared<const keySet>(*parseJWKS(doc({ecJWK("k2")}), nullptr)));
  auto r = v->Verify(token);
  ASSERT_FALSE(r);
  // The refusal is classified as ErrUnauthorized, tested with base::Is.
  EXPECT_TRUE(base::Is(r.error(), security::ErrUnauthorized()));
  // Another key under the same kid: refused as well (the signature does not match it).
  src->set.store(std::make_shared<const keySet>(*parseJWKS(doc({ecJWK("k1")}), nullptr)));
  EXPECT_FALSE(v->Verify(token));
}

TEST(IntrospectShard, EvictionDropsStaleThenTrimsBelowBound) {
  // 4096 entries, 100 of them expired one second ago. Eviction removes those and then trims
  // further, leaving 3071 entries, all still valid.
  introspectShard s;
  auto now = std::chrono::system_clock::now();
  for (uint32_t i = 0; i < 4096; i++) {
    security::Digest d{};
    // Copying the index into a zeroed digest gives every entry a distinct key.
    std::memcpy(d.data(), &i, sizeof i);
    s.entries[d].until = i < 100 ? now - 1s : now + 1min;
  }
  s.evict(now);
  EXPECT_EQ(s.entries.size(), 3071u);
  for (const auto& [d, e] : s.entries) EXPECT_GT(e.until, now);
  introspectShard few;
  for (uint32_t i = 0; i < 10; i++) {
    security::Digest d{};
    std::memcpy(d.data(), &i, sizeof i);
    // An "until" equal to now counts as stale, so 3 entries go and 7 stay; with only 10 entries
    // nothing is trimmed.
    few.entries[d].until = i < 3 ? now : now + 1s;  // "until" at now is stale
  }
  few.evict(now);
  EXPECT_EQ(few.entries.size(), 7u);
}

}  // namespace
}  // namespace vorn::identity
