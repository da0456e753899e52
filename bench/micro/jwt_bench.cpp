// Token verification per algorithm, each next to the plain OpenSSL check of the same
// signature with the key already loaded (the floor the verifier adds its work to), and the
// claim readers a route uses for claim headers and scopes.
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "base/strings.h"
#include "security/jwt.h"

namespace {

using vorn::security::JWT;

const std::string kSecret(48, 's');

std::string b64(std::string_view s) { return vorn::base::Base64Encode(s, true, false); }

std::string signingInput(std::string_view alg) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::string header = fmt::format(R"({{"alg":"{}","typ":"JWT","kid":"key-2024-01"}})", alg);
  std::string payload = fmt::format(
      R"({{"iss":"https://issuer.example.com","sub":"user-1234567890","aud":["api","web"],)"
      R"("exp":{},"iat":{},"scope":"read write profile","email":"user@example.com","tenant":42}})",
      now + 86400, now);
  return b64(header) + "." + b64(payload);
}

EVP_PKEY* keygen(const char* type, const char* param) {
  if (std::string_view(type) == "RSA") return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  if (std::string_view(type) == "EC") return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", param);
  return EVP_PKEY_Q_keygen(nullptr, nullptr, type);
}

// One algorithm's fixture: key, token, raw signature and the OpenSSL form of it.
struct Case {
  EVP_PKEY* key = nullptr;
  std::string input, sig, osslSig, token, pemPath;
  JWT verifier;
};

std::string rawSign(EVP_PKEY* key, std::string_view alg, std::string_view input) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  const char* md = alg == "EdDSA" ? nullptr : alg.ends_with("384") ? "SHA384" : alg.ends_with("512") ? "SHA512" : "SHA256";
  EVP_DigestSignInit_ex(ctx, &pctx, md, nullptr, nullptr, key, nullptr);
  if (alg.starts_with("PS")) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  size_t len = 0;
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

// r||s of a DER ECDSA signature (P-256).
std::string derToRaw(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(s), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(s), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(s);
  return raw;
}

Case& fixture(const std::string& alg) {
  static std::map<std::string, Case> cases;
  auto it = cases.find(alg);
  if (it != cases.end()) return it->second;
  Case& c = cases[alg];
  c.input = signingInput(alg);
  vorn::config::Auth auth;
  auth.algorithm = alg;
  if (alg == "HS256") {
    auth.secrets = {kSecret};
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t len = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, kSecret.data(), kSecret.size(),
              reinterpret_cast<const unsigned char*>(c.input.data()), c.input.size(), mac, sizeof mac, &len);
    c.sig = c.osslSig = std::string(reinterpret_cast<char*>(mac), len);
  } else {
    c.key = alg == "ES256" ? keygen("EC", "P-256") : alg == "EdDSA" ? keygen("ED25519", nullptr) : keygen("RSA", nullptr);
    c.osslSig = rawSign(c.key, alg, c.input);
    c.sig = alg == "ES256" ? derToRaw(c.osslSig) : c.osslSig;
    char path[] = "/tmp/vorn-jwt-bench-XXXXXX";
    int fd = mkstemp(path);
    FILE* f = fdopen(fd, "w");
    PEM_write_PUBKEY(f, c.key);
    fclose(f);
    c.pemPath = path;
    auth.public_key_file = path;
  }
  c.token = c.input + "." + b64(c.sig);
  auto v = vorn::security::NewJWT(auth);
  if (!c.pemPath.empty()) unlink(c.pemPath.c_str());
  if (!v) {
    fprintf(stderr, "%s: %s\n", alg.c_str(), v.error().Message().c_str());
    std::abort();
  }
  c.verifier = std::move(*v);
  if (!c.verifier.Verify(c.token)) std::abort();
  return c;
}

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
  auto v = vorn::security::NewKeySourceJWT(
      std::make_shared<oneKey>(vorn::security::PublicKey::Adopt(c.key)), {}, "", "", true, {});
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
