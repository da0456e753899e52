// Token verification per algorithm, each next to the plain OpenSSL check of the same
// signature with the key already loaded (the floor the verifier adds its work to), and the
// claim readers a route uses for claim headers and scopes.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "jwt_fixture.h"

namespace {

using vorn::benchfx::Case;
using vorn::benchfx::fixture;
using vorn::benchfx::kSecret;

// A static verifier (secrets or a public key) answers a token it has verified before from its memory
// (SHA-256 of the token, then the time checks): the cost of every request after a token's first.
void BM_JWTVerify(benchmark::State& state, const char* alg) {
  Case& c = fixture(alg);
  for (auto _ : state) {
    auto claims = c.verifier.Verify(c.token);
    benchmark::DoNotOptimize(claims);
  }
}

// The same key behind a key source, which never remembers a token: the full verification,
// as a token's first request costs.
class oneKey final : public vorn::security::KeySource {
 public:
  explicit oneKey(vorn::security::PublicKey k) : k_(std::move(k)) {}
  vorn::base::Result<vorn::security::PublicKey> Key(std::string_view, std::string_view) const override { return k_; }

 private:
  vorn::security::PublicKey k_;
};

void BM_JWTVerifyFirstSight(benchmark::State& state, const char* alg) {
  Case& c = fixture(alg);
  EVP_PKEY_up_ref(c.key);
  auto v = vorn::security::NewKeySourceJWT(std::make_shared<oneKey>(vorn::security::PublicKey::Adopt(c.key)), {}, "",
                                           "", true, {});
  if (!v || !v->Verify(c.token)) std::abort();
  for (auto _ : state) {
    auto claims = v->Verify(c.token);
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK_CAPTURE(BM_JWTVerifyFirstSight, RS256, "RS256");
BENCHMARK_CAPTURE(BM_JWTVerifyFirstSight, ES256, "ES256");
BENCHMARK_CAPTURE(BM_JWTVerifyFirstSight, EdDSA, "EdDSA");

// The floor: the same signature checked by OpenSSL directly, key loaded, no parsing.
void BM_OpenSSLVerify(benchmark::State& state, const char* alg) {
  Case& c = fixture(alg);
  std::string_view a(alg);
  const auto* in = reinterpret_cast<const unsigned char*>(c.input.data());
  const auto* sig = reinterpret_cast<const unsigned char*>(c.osslSig.data());
  if (a == "HS256") {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* keyed = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(keyed, reinterpret_cast<const unsigned char*>(kSecret.data()), kSecret.size(), params);
    for (auto _ : state) {
      EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(keyed);
      unsigned char out[EVP_MAX_MD_SIZE];
      size_t len = 0;
      EVP_MAC_update(ctx, in, c.input.size());
      EVP_MAC_final(ctx, out, &len, sizeof out);
      benchmark::DoNotOptimize(CRYPTO_memcmp(out, sig, len));
      EVP_MAC_CTX_free(ctx);
    }
    EVP_MAC_CTX_free(keyed);
    EVP_MAC_free(mac);
    return;
  }
  EVP_MD* md = a == "EdDSA" ? nullptr : EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestVerifyInit_ex(ctx, &pctx, md ? EVP_MD_get0_name(md) : nullptr, nullptr, nullptr, c.key, nullptr);
    if (a == "PS256") {
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    int ok = EVP_DigestVerify(ctx, sig, c.osslSig.size(), in, c.input.size());
    if (ok != 1) state.SkipWithError("floor verify failed");
    benchmark::DoNotOptimize(ok);
    EVP_MD_CTX_free(ctx);
  }
  EVP_MD_free(md);
}

BENCHMARK_CAPTURE(BM_JWTVerify, HS256, "HS256");
BENCHMARK_CAPTURE(BM_OpenSSLVerify, HS256, "HS256");
BENCHMARK_CAPTURE(BM_JWTVerify, RS256, "RS256");
BENCHMARK_CAPTURE(BM_OpenSSLVerify, RS256, "RS256");
BENCHMARK_CAPTURE(BM_JWTVerify, PS256, "PS256");
BENCHMARK_CAPTURE(BM_OpenSSLVerify, PS256, "PS256");
BENCHMARK_CAPTURE(BM_JWTVerify, ES256, "ES256");
BENCHMARK_CAPTURE(BM_OpenSSLVerify, ES256, "ES256");
BENCHMARK_CAPTURE(BM_JWTVerify, EdDSA, "EdDSA");
BENCHMARK_CAPTURE(BM_OpenSSLVerify, EdDSA, "EdDSA");

// Claim headers and scopes as a route reads them from a verified token.
void BM_ClaimsValue(benchmark::State& state) {
  Case& c = fixture("HS256");
  auto claims = c.verifier.Verify(c.token);
  for (auto _ : state) {
    benchmark::DoNotOptimize(claims->Value("email"));
    benchmark::DoNotOptimize(claims->Value("tenant"));
    benchmark::DoNotOptimize(claims->Value("aud"));
  }
  state.SetLabel("3 values");
}
BENCHMARK(BM_ClaimsValue);

void BM_ClaimsHasScopes(benchmark::State& state) {
  Case& c = fixture("HS256");
  auto claims = c.verifier.Verify(c.token);
  std::vector<std::string> want{"read", "profile"};
  for (auto _ : state) benchmark::DoNotOptimize(claims->HasScopes(want));
}
BENCHMARK(BM_ClaimsHasScopes);

}  // namespace
