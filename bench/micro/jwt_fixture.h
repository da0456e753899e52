// Signed tokens for the benchmarks: a key (or secret) per algorithm, one token over a
// realistic header and claim set (expiry a day ahead), the raw signature in both the token's
// and OpenSSL's form, and a verifier built from the same key as a route would build it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "base/strings.h"
#include "security/jwt.h"

namespace vorn::benchfx {

using vorn::security::JWT;

// The HS256 key: the verifier's only secret, the token's MAC key and the floor's HMAC key, so all
// three use the same 48 bytes.
inline const std::string kSecret(48, 's');

inline std::string b64(std::string_view s) { return vorn::base::Base64Encode(s, true, false); }

inline std::string signingInput(std::string_view alg) {
  // Issued now and expiring 86,400 s later, read once when an algorithm's fixture is built, so the
  // token stays valid for a day of run time.
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string header = fmt::format(R"({{"alg":"{}","typ":"JWT","kid":"key-2024-01"}})", alg);
  std::string payload =
      fmt::format(R"({{"iss":"https://issuer.example.com","sub":"user-1234567890","aud":["api","web"],)"
                  R"("exp":{},"iat":{},"scope":"read write profile","email":"user@example.com","tenant":42}})",
                  now + 86400, now);
  return b64(header) + "." + b64(payload);
}

// RSA is always 2048 bits and ignores param; EC takes param as the curve name; any other type,
// ED25519 here, is generated by name alone.
inline EVP_PKEY* keygen(const char* type, const char* param) {
  if (std::string_view(type) == "RSA") return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  if (std::string_view(type) == "EC") return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", param);
  return EVP_PKEY_Q_keygen(nullptr, nullptr, type);
}

// One algorithm's fixture: key, token, raw signature and the OpenSSL form of it.
struct Case {
  EVP_PKEY* key = nullptr;
  // sig is the signature as the token carries it, osslSig as OpenSSL makes and checks it; they
  // differ only for ES256. pemPath stays empty for HS256.
  std::string input, sig, osslSig, token, pemPath;
  JWT verifier;
};

inline std::string rawSign(EVP_PKEY* key, std::string_view alg, std::string_view input) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // EdDSA takes no digest because Ed25519 hashes the message itself; RS256, PS256 and ES256 all
  // fall through to SHA256.
  const char* md = alg == "EdDSA"         ? nullptr
                   : alg.ends_with("384") ? "SHA384"
                   : alg.ends_with("512") ? "SHA512"
                                          : "SHA256";
  EVP_DigestSignInit_ex(ctx, &pctx, md, nullptr, nullptr, key, nullptr);
  if (alg.starts_with("PS")) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  size_t len = 0;
  // The first call, without a buffer, reports the largest size; the second writes the signature
  // and stores the real length, which resize trims to, since a DER ECDSA signature can be shorter.
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

// r||s of a DER ECDSA signature (P-256).
inline std::string derToRaw(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  // r and s are left-padded to 32 bytes each, so a value that encodes in 31 bytes still sits at
  // its fixed offset in the 64-byte result.
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(s), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(s), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(s);
  return raw;
}

inline Case& fixture(const std::string& alg) {
  // Built once per algorithm; std::map keeps element references valid across later inserts, so
  // references already held by benchmarks stay good.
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
    c.key = alg == "ES256"   ? keygen("EC", "P-256")
            : alg == "EdDSA" ? keygen("ED25519", nullptr)
                             : keygen("RSA", nullptr);
    c.osslSig = rawSign(c.key, alg, c.input);
    // The token needs r||s while OpenSSL works with DER, so only the token's copy is converted.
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
  // The key file is removed as soon as NewJWT returns, whether or not it succeeded.
  if (!c.pemPath.empty()) unlink(c.pemPath.c_str());
  if (!v) {
    fprintf(stderr, "%s: %s\n", alg.c_str(), v.error().Message().c_str());
    std::abort();
  }
  c.verifier = std::move(*v);
  // A bad fixture aborts rather than timing failures; this first Verify also lets the static
  // verifier remember the token, so BM_JWTVerify times the remembered path.
  if (!c.verifier.Verify(c.token)) std::abort();
  return c;
}

}  // namespace vorn::benchfx
