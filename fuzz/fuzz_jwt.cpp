// Fuzz target: bearer tokens through the three verifier modes the gateway builds: shared HMAC
// secrets (HS256), one static EC P-256 key (ES256, loaded from its PEM file as configured),
// and a key source serving a fixed RSA 2048 key and the EC key by kid. The clock is fixed at
// the seeds' issue time, so that valid seeds get through every check to the claims.
// Keys and seed tokens: fuzz/keys/ and fuzz/make_seeds.py.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "config/types.h"
#include "fuzz_util.h"
#include "security/jwt.h"

using namespace vorn;
using namespace vorn::security;

namespace {

constexpr std::string_view kECPub = R"(-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEF5LcjW3PHjtW0wNfR5qvj8fZVeuE
ff7jYDyBmFxIO32/S+AIaMR7KwjXdou8/b2qTku91utl4+pwGGJRnX6dtQ==
-----END PUBLIC KEY-----
)";
constexpr std::string_view kRSAPub = R"(-----BEGIN PUBLIC KEY-----
MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA7DF2cJn8BchsuJqH/FWh
i2i/PRkuneNsWKFaxkX0iHtIFSbilTLkMPP2sMjze7lpo9cb1Bnt2OgKGcDr8Bmv
czpk9CU22n37a1jMhNN6hWY/fFsK4ndN3OvAH97Zy8TBTP0moZHsWXmvVv3/m8Tt
DL9opDViA/u+Wt4notWEWixtl+cGtOiQEprXSRTjdQH8mgdpmKn1mA3YS0uTGIbu
CqpwZy0sR1LSxKdm7qe9i6/1ukxCpE5e19H+/vMLx6psUp1a1nlRO2a0IcamKpdu
LYbHHsg7s6vDItclxWE8FFoXX2IFSmFS0zaGLY59VM8zgCjB3/eQ4a9I7J6mB10B
jQIDAQAB
-----END PUBLIC KEY-----
)";

constexpr int64_t kNow = 1700000000;

class fixedKeys : public KeySource {
 public:
  fixedKeys(PublicKey rsa, PublicKey ec) : rsa_(std::move(rsa)), ec_(std::move(ec)) {}
  base::Result<PublicKey> Key(std::string_view kid, std::string_view) const override {
    if (kid == "rsa-1") return rsa_;
    if (kid == "ec-1") return ec_;
    return base::Failf("no key for kid");
  }

 private:
  PublicKey rsa_, ec_;
};

struct verifiers {
  JWT hmac, ec, source;
};

JWT must(base::Result<JWT> j, const char* what) {
  if (!j) {
    std::fprintf(stderr, "fuzz_jwt: %s: %s\n", what, j.error().Message().c_str());
    std::abort();
  }
  j->SetClock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); });
  return std::move(*j);
}

PublicKey mustKey(std::string_view pem) {
  auto k = parsePublicKey(pem);
  if (!k) {
    std::fprintf(stderr, "fuzz_jwt: key: %s\n", k.error().Message().c_str());
    std::abort();
  }
  return *k;
}

verifiers* setup() {
  auto* v = new verifiers;
  config::Auth hs;
  hs.type = "jwt";
  hs.algorithm = "HS256";
  hs.secrets = {"fuzz-secret-one-0123456789abcdef", "fuzz-secret-two-0123456789abcdef"};
  hs.issuer = "https://issuer.test";
  hs.audience = "api";
  v->hmac = must(NewJWT(hs), "hmac verifier");

  // The static key mode reads its key from a file: write one for the constructor only.
  char path[] = "/tmp/vorn-fuzz-ec-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, kECPub.data(), kECPub.size()) != static_cast<ssize_t>(kECPub.size())) std::abort();
  close(fd);
  config::Auth es;
  es.type = "jwt";
  es.algorithm = "ES256";
  es.public_key_file = path;
  es.require_exp = false;
  v->ec = must(NewJWT(es), "ec verifier");
  unlink(path);

  auto keys = std::make_shared<fixedKeys>(mustKey(kRSAPub), mustKey(kECPub));
  v->source =
      must(NewKeySourceJWT(keys, {}, "https://issuer.test", "", true, std::chrono::seconds(0)), "key source verifier");
  return v;
}

void readClaims(const Claims& c) {
  (void)c.Scopes();
  (void)c.Audiences();
  (void)c.Value("sub");
  (void)c.Value("roles");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static verifiers* v = setup();
  // FUZZ_JWT_VERBOSE=1 prints each verifier's answer (for checking new seeds).
  static const bool verbose = std::getenv("FUZZ_JWT_VERBOSE") != nullptr;
  std::string_view token(reinterpret_cast<const char*>(data), size);
  for (const JWT* j : {&v->hmac, &v->ec, &v->source}) {
    auto c = j->Verify(token);
    if (verbose) std::fprintf(stderr, "  %s\n", c ? ("ok: " + c->Subject).c_str() : c.error().Message().c_str());
    if (c) {
      readClaims(*c);
    } else {
      FUZZ_CHECK(base::Is(c.error(), ErrUnauthorized()));
    }
  }
  return 0;
}
