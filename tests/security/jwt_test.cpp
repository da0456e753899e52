// Token verification against keys and tokens made by PyJWT and cryptography
// (tests/security/data/make_tokens.py, run once per test run into a temporary directory).
#include "security/jwt.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/io.h"

namespace vorn::security {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every verifier's clock is pinned to this value, so offsets such as exp plus leeway can be tested
// exactly.
constexpr int64_t kNow = 1700000000;  // the generator's issue time

// Shared fixture built on the first Get(). It creates a temporary directory, runs the generator
// into it, and loads tokens.txt. The directory is removed at static destruction. Because every
// test goes through Get(), the generator runs once per process.
class TokenData {
 public:
  static TokenData& Get() {
    static TokenData d;
    return d;
  }
  // An unknown name records a failure and returns a reference to a static empty string, so the
  // caller's Verify still runs, on "".
  const std::string& Token(const std::string& name) const {
    auto it = tokens_.find(name);
    if (it == tokens_.end()) {
      ADD_FAILURE() << "no token " << name;
      static const std::string none;
      return none;
    }
    return it->second;
  }
  std::string Path(const std::string& file) const { return (dir_ / file).string(); }
  // Each newline-terminated line is one secret, in file order. Text after the last newline is not
  // taken.
  std::vector<std::string> Secrets() const {
    std::vector<std::string> out;
    auto text = base::ReadFile(Path("secrets.txt")).value_or("");
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(text.substr(start, nl - start));
    return out;
  }
  // The error_code overload keeps a failed removal from throwing during static destruction.
  ~TokenData() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  // mkdtemp rewrites the trailing X characters in place, which is why the template is a writable
  // array. Only the script's exit status, read through pclose, is checked; its output pipe is not
  // read.
  TokenData() {
    char tmpl[] = "/tmp/vorn-jwt-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string cmd =
        std::string("/usr/bin/python3 ") + VORN_SOURCE_DIR + "/tests/security/data/make_tokens.py " + dir_.string();
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (p) {
      EXPECT_EQ(pclose(p), 0) << cmd;
    }
    auto text = base::ReadFile(Path("tokens.txt")).value_or("");
    // Each line is "name token", split at the first space. A repeated name keeps its last token.
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = text.substr(start, nl - start);
      auto sp = line.find(' ');
      tokens_[line.substr(0, sp)] = line.substr(sp + 1);
    }
  }
  fs::path dir_;
  std::map<std::string, std::string> tokens_;
};

// Returns a clock that always reports sec seconds after the epoch, so verification results do not
// depend on when the test runs.
JWT::Clock fixedClock(int64_t sec) {
  return [sec] { return std::chrono::system_clock::time_point(std::chrono::seconds(sec)); };
}

// A static verifier for `alg` with the generator's keys (secrets A and B for HS algorithms).
JWT staticVerifier(const std::string& alg, const std::string& keyFile = "") {
  auto& d = TokenData::Get();
  config::Auth a;
  a.algorithm = alg;
  if (alg.starts_with("HS")) {
    a.secrets = d.Secrets();
  } else {
    static const std::map<std::string, std::string> files = {{"RS", "rsa.pem"},      {"PS", "rsa.pem"},
                                                             {"ES256", "ec256.pem"}, {"ES384", "ec384.pem"},
                                                             {"ES512", "ec521.pem"}, {"EdDSA", "ed25519.pem"}};
    // The first lookup uses the two-letter prefix, which covers RS and PS. ES and EdDSA names miss
    // it and are looked up in full. A non-empty keyFile overrides the choice.
    auto it = files.find(alg.substr(0, 2));
    if (it == files.end()) it = files.find(alg);
    a.public_key_file = d.Path(keyFile.empty() ? it->second : keyFile);
  }
  auto j = NewJWT(a);
  EXPECT_TRUE(j.has_value()) << alg << ": " << (j ? "" : j.error().Message());
  // A failed construction falls back to a default JWT, so the test keeps running with the failure
  // recorded.
  JWT v = j ? std::move(*j) : JWT();
  v.SetClock(fixedClock(kNow));
  return v;
}

// Reads and parses a generator PEM. A failure is recorded and a default PublicKey is returned.
PublicKey key(const std::string& file) {
  auto pem = base::ReadFile(TokenData::Get().Path(file));
  auto k = parsePublicKey(pem.value_or(""));
  EXPECT_TRUE(k.has_value()) << file;
  return k.value_or(PublicKey());
}

// A key set as an identity provider holds it: keys by kid, or not loaded yet.
class TableKeys : public KeySource {
 public:
  // Public so tests can change the keys after a verifier holds this object through its shared_ptr.
  // KeySourceErrors relies on that.
  std::map<std::string, PublicKey> byKid;
  bool loaded = true;
  // The second argument is ignored. An unloaded set returns an error wrapped around
  // ErrUnavailable, which differs from the "no matching key" failure for an unknown kid.
  base::Result<PublicKey> Key(std::string_view kid, std::string_view) const override {
    if (!loaded) return base::Fail(base::Wrapf(ErrUnavailable(), "provider not ready"));
    auto it = byKid.find(std::string(kid));
    if (it == byKid.end()) return base::Failf("no matching key");
    return it->second;
  }
};

// Kids are those named in the generator's token headers. The 256-character kid maps to the RSA key
// for the kid length boundary: 256 characters is accepted and 257 is refused with "kid".
std::shared_ptr<TableKeys> generatorKeys() {
  auto k = std::make_shared<TableKeys>();
  k->byKid["rsa-1"] = key("rsa.pem");
  k->byKid["ec-ES256"] = key("ec256.pem");
  k->byKid["ec-ES384"] = key("ec384.pem");
  k->byKid["ec-ES512"] = key("ec521.pem");
  k->byKid["ed-1"] = key("ed25519.pem");
  k->byKid[std::string(256, 'k')] = key("rsa.pem");
  return k;
}

JWT sourceVerifier(std::shared_ptr<const KeySource> keys, std::vector<std::string> algs = {}) {
  auto j = NewKeySourceJWT(std::move(keys), std::move(algs), "https://issuer.test", "api", true, 0s);
  EXPECT_TRUE(j.has_value());
  JWT v = j ? std::move(*j) : JWT();
  v.SetClock(fixedClock(kNow));
  return v;
}

// Reduces a result to "ok" or to the refusal text with the 14-character "unauthorized: " prefix
// removed. It also expects every refusal to be ErrUnauthorized, so calling it on an unavailable
// error records a failure.
std::string reasonOf(const base::Result<Claims>& r) {
  if (r) return "ok";
  EXPECT_TRUE(base::Is(r.error(), ErrUnauthorized())) << r.error().Message();
  const std::string& m = r.error().Message();
  return m.starts_with("unauthorized: ") ? m.substr(14) : m;
}

// HS tokens are skipped for the key source verifier, which refuses HS algorithms with "algorithm
// not allowed".
TEST(JWT, ValidTokenOfEveryAlgorithmVerifiesStaticallyAndThroughAKeySource) {
  auto& d = TokenData::Get();
  JWT source = sourceVerifier(generatorKeys());
  for (std::string alg : {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA",
                          "HS256", "HS384", "HS512"}) {
    SCOPED_TRACE(alg);
    auto c = staticVerifier(alg).Verify(d.Token(alg));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    EXPECT_EQ(c->Subject, "alice");
    EXPECT_TRUE(c->HasScopes({"read", "write"}));
    if (!alg.starts_with("HS")) {
      EXPECT_EQ(reasonOf(source.Verify(d.Token(alg))), "ok");
    }
  }
}

TEST(JWT, PublicKeyFileFormsAndConstructionErrors) {
  auto& d = TokenData::Get();
  for (std::string file : {"rsa.pem", "rsa_pkcs1.pem", "rsa_cert.pem"}) {
    EXPECT_EQ(reasonOf(staticVerifier("RS256", file).Verify(d.Token("RS256"))), "ok") << file;
  }
  // Key problems are found at construction, not at Verify: RSA size, curve mismatch, wrong key
  // family, a private-key PEM, or no PEM block. Messages are compared in full.
  struct {
    std::string alg, file, message;
  } cases[] = {
      {"RS256", "rsa1024.pem", "jwt: RSA keys must be at least 2048 bits"},
      {"ES384", "ec256.pem", "jwt: EC key curve does not match ES384"},
      {"ES256", "rsa.pem", "jwt: RSA key cannot be used with ES256"},
      {"RS256", "ed25519.pem", "jwt: Ed25519 key cannot be used with RS256"},
      {"PS256", "ec256.pem", "jwt: EC key curve does not match PS256"},
      {"RS256", "rsa_private.pem", "jwt public key: unsupported PEM type \"PRIVATE KEY\""},
      {"RS256", "secrets.txt", "jwt public key: no PEM block found"},
  };
  for (const auto& c : cases) {
    config::Auth a;
    a.algorithm = c.alg;
    a.public_key_file = d.Path(c.file);
    auto j = NewJWT(a);
    ASSERT_FALSE(j.has_value()) << c.file;
    EXPECT_EQ(j.error().Message(), c.message);
  }
  // Only the prefix is checked, because the rest of the message comes from reading the file.
  config::Auth a;
  a.algorithm = "RS256";
  a.public_key_file = d.Path("missing.pem");
  auto j = NewJWT(a);
  ASSERT_FALSE(j.has_value());
  EXPECT_TRUE(j.error().Message().starts_with("jwt public key: ")) << j.error().Message();
}

// A static verifier remembers tokens whose signature held; what depends on the
// moment of use still runs every time, and other bytes are verified afresh.
TEST(JWT, RememberedTokensAreStillCheckedOnEveryUse) {
  auto& d = TokenData::Get();
  JWT v = staticVerifier("ES256");
  ASSERT_EQ(reasonOf(v.Verify(d.Token("ES256"))), "ok");
  // A year later the remembered token is still refused as expired, so exp is checked again on each
  // use.
  v.SetClock(fixedClock(kNow + 86400 * 365));
  EXPECT_EQ(reasonOf(v.Verify(d.Token("ES256"))), "expired");
  v.SetClock(fixedClock(kNow));
  EXPECT_EQ(reasonOf(v.Verify(d.Token("ES256"))), "ok");
  // Different bytes under the same header are verified afresh and fail at the signature.
  EXPECT_EQ(reasonOf(v.Verify(d.Token("ES256-zero"))), "signature");
  // A token remembered with the wrong issuer stays refused.
  config::Auth a;
  a.algorithm = "ES256";
  a.public_key_file = d.Path("ec256.pem");
  a.issuer = "https://someone-else.test";
  auto strict = NewJWT(a);
  ASSERT_TRUE(strict.has_value());
  strict->SetClock(fixedClock(kNow));
  EXPECT_EQ(reasonOf(strict->Verify(d.Token("ES256"))), "issuer");
  // Repeating the call shows that a token refused for its issuer is refused again on the next use.
  EXPECT_EQ(reasonOf(strict->Verify(d.Token("ES256"))), "issuer");
}

// A static verifier answers "algorithm mismatch" for a token signed with a different algorithm. A
// key source verifier answers "algorithm not allowed" for algorithms outside its list, and with an
// empty list it still refuses none and HS.
TEST(JWT, RefusalsNameTheirReason) {
  auto& d = TokenData::Get();
  auto keys = generatorKeys();
  // Every name used in the table is inserted above, so operator[] never default-constructs a
  // verifier.
  std::map<std::string, JWT> verifiers;
  for (std::string alg : {"HS256", "RS256", "PS256", "ES256"}) verifiers[alg] = staticVerifier(alg);
  verifiers["source"] = sourceVerifier(keys);
  verifiers["source-ES256"] = sourceVerifier(keys, {"ES256"});
  struct {
    std::string token, verifier, reason;
  } cases[] = {
      {"none", "HS256", "algorithm mismatch"},
      {"none", "source", "algorithm not allowed"},
      {"HS256-rsa-pem-secret", "RS256", "algorithm mismatch"},
      {"HS256-rsa-pem-secret", "source", "algorithm not allowed"},
      {"HS256", "source", "algorithm not allowed"},
      {"RS256", "source-ES256", "algorithm not allowed"},
      {"RS256-kid-257", "source", "kid"},
      {"HS256-kid-rsa", "RS256", "algorithm mismatch"},
      {"ES256-der", "ES256", "signature"},
      {"ES256-zero", "ES256", "signature"},
      {"ES256-63", "ES256", "signature"},
      {"ES256-65", "ES256", "signature"},
      {"ES256-s-order", "ES256", "signature"},
      {"ES256-der", "source", "signature"},
      {"PS256-salt-0", "PS256", "signature"},
      {"PS256-salt-max", "PS256", "signature"},
      {"PS256-salt-max", "source", "signature"},
      {"HS256-truncated", "HS256", "signature"},
      {"HS256-empty-sig", "HS256", "signature"},
      {"RS256", "PS256", "algorithm mismatch"},
      {"hdr-crit-empty", "HS256", "unsupported header parameter"},
      {"hdr-jwk-null", "HS256", "unsupported header parameter"},
      {"hdr-b64-false", "HS256", "unsupported header parameter"},
      {"hdr-jku-url", "HS256", "unsupported header parameter"},
      {"hdr-x5u-url", "HS256", "unsupported header parameter"},
      {"hdr-JKU-upper", "HS256", "unsupported header parameter"},
      {"hdr-jwk-kelvin", "HS256", "unsupported header parameter"},
      {"hdr-typ-other", "HS256", "typ"},
      {"hdr-typ-number", "HS256", "header json"},
      {"hdr-array", "HS256", "header json"},
      {"hdr-trailing", "HS256", "header json"},
      {"payload-padded", "HS256", "payload encoding"},
      {"payload-not-json", "HS256", "payload json"},
      {"payload-null", "HS256", "payload json"},
      {"payload-expired", "HS256", "expired"},
      {"payload-no-exp", "HS256", "exp required"},
      {"payload-other-iss", "HS256", "ok"},  // the static verifier checks no issuer
      {"payload-aud-mixed", "HS256", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reasonOf(verifiers[c.verifier].Verify(d.Token(c.token))), c.reason) << c.token << " at " << c.verifier;
  }
}

TEST(JWT, AcceptedHeaderFormsAndSecretRotation) {
  auto& d = TokenData::Get();
  JWT hs = staticVerifier("HS256");
  for (std::string name : {"hdr-jku-empty", "hdr-typ-JWT", "hdr-typ-AT+JWT", "hdr-typ-app", "hdr-alg-later-wins",
                           "hdr-alg-null", "hdr-kid-257", "HS256-secret-b", "payload-aud-list"}) {
    EXPECT_EQ(reasonOf(hs.Verify(d.Token(name))), "ok") << name;
  }
  // A 256-character kid goes through the key source lookup and verifies.
  EXPECT_EQ(reasonOf(sourceVerifier(generatorKeys()).Verify(d.Token("RS256-kid-256"))), "ok");

  // Only secret A configured: B's token no longer verifies.
  config::Auth a;
  a.algorithm = "HS256";
  // Index 0 is secret A, the first line of secrets.txt.
  a.secrets = {d.Secrets()[0]};
  auto onlyA = NewJWT(a);
  ASSERT_TRUE(onlyA.has_value());
  onlyA->SetClock(fixedClock(kNow));
  EXPECT_EQ(reasonOf(onlyA->Verify(d.Token("HS256-secret-b"))), "signature");
  EXPECT_EQ(reasonOf(onlyA->Verify(d.Token("HS256"))), "ok");
}

TEST(JWT, IssuerAudienceAndLeewayOfAKeySourceVerifier) {
  auto& d = TokenData::Get();
  auto keys = generatorKeys();
  JWT v = sourceVerifier(keys);
  EXPECT_EQ(reasonOf(v.Verify(d.Token("ES256"))), "ok");
  auto other = NewKeySourceJWT(keys, {}, "https://other.test", "api", true, 0s);
  other->SetClock(fixedClock(kNow));
  // The issuer is compared with the token's iss and refused on a difference.
  EXPECT_EQ(reasonOf(other->Verify(d.Token("ES256"))), "issuer");
  auto web = NewKeySourceJWT(keys, {}, "", "web", true, 0s);
  web->SetClock(fixedClock(kNow));
  // With an empty issuer only the audience differs here, and the reason reported is "audience".
  EXPECT_EQ(reasonOf(web->Verify(d.Token("ES256"))), "audience");
  // exp is an hour after issue; the default leeway is 30 s.
  v.SetClock(fixedClock(kNow + 3600 + 29));
  EXPECT_EQ(reasonOf(v.Verify(d.Token("ES256"))), "ok");
  // At exactly 30 seconds past exp the token is refused, so the leeway bound is exclusive.
  v.SetClock(fixedClock(kNow + 3600 + 30));
  EXPECT_EQ(reasonOf(v.Verify(d.Token("ES256"))), "expired");
}

// The key set is changed after the verifier is built. A missing kid reports "key: " followed by
// the source's message, and a key of the wrong type reports that it does not fit the algorithm.
TEST(JWT, KeySourceErrors) {
  auto& d = TokenData::Get();
  auto keys = generatorKeys();
  JWT v = sourceVerifier(keys);
  keys->byKid.erase("rsa-1");
  EXPECT_EQ(reasonOf(v.Verify(d.Token("RS256"))), "key: no matching key");
  keys->byKid["rsa-1"] = key("ec256.pem");
  EXPECT_EQ(reasonOf(v.Verify(d.Token("RS256"))), "key does not fit algorithm");

  // An unavailable provider is reported as ErrUnavailable and not as ErrUnauthorized, so reasonOf
  // is bypassed here and the wrapped message is checked directly.
  keys->loaded = false;
  auto r = v.Verify(d.Token("RS256"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrUnavailable()));
  EXPECT_FALSE(base::Is(r.error(), ErrUnauthorized()));
  EXPECT_EQ(r.error().Message(), "provider not ready: authentication unavailable");
  // Structural refusals come before the key lookup.
  EXPECT_EQ(reasonOf(v.Verify(d.Token("HS256"))), "algorithm not allowed");
}

// Token length is checked first: 16385 characters is refused outright, while 16384 gets through to
// the shape check. Exactly three dot-separated parts are required. Base64url padding and '+' are
// refused. A well-encoded empty signature is refused only when the MAC is compared.
TEST(JWT, TokenShapeAndEncoding) {
  auto& d = TokenData::Get();
  JWT hs = staticVerifier("HS256");
  const std::string& good = d.Token("HS256");
  // The last character of the 32-byte MAC carries two unused bits: setting one is refused.
  std::string sigBits = good;
  sigBits.back() = static_cast<char>(sigBits.back() + 1);
  // A 25-byte header ends in a character with four unused bits.
  std::string crit = d.Token("hdr-crit-empty");
  std::string headBits = crit;
  headBits[crit.find('.') - 1] = static_cast<char>(headBits[crit.find('.') - 1] + 1);
  struct {
    std::string token, reason;
  } cases[] = {
      {"", "token length"},
      {std::string(16385, 'a'), "token length"},
      {std::string(16384, 'a'), "malformed"},
      {"a.b", "malformed"},
      {"a.b.c.d", "malformed"},
      {"a.b.c.d.e", "malformed"},
      {"..", "header json"},
      {"eyJhbGciOiJIUzI1NiJ9=.e30.", "header encoding"},
      {"eyJhbGciOiJIUzI1NiJ9+.e30.", "header encoding"},
      {headBits, "header encoding"},
      {good + "=", "signature encoding"},
      {sigBits, "signature encoding"},
      {"eyJhbGciOiJIUzI1NiJ9.e30.", "signature"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reasonOf(hs.Verify(c.token)), c.reason) << c.token.substr(0, 60);
  }
}

// Four threads share the same two verifiers by reference, and each thread takes the RS or HS token
// by the parity of t. Every iteration also checks a refusal, so state kept between calls is
// exercised by concurrent accepts and refusals.
TEST(JWT, ConcurrentVerifiesShareOneVerifier) {
  auto& d = TokenData::Get();
  JWT rs = staticVerifier("RS256");
  JWT hs = staticVerifier("HS256");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        bool ok = t % 2 ? hs.Verify(d.Token("HS256")).has_value() : rs.Verify(d.Token("RS256")).has_value();
        bool refused = !hs.Verify(d.Token("hdr-typ-other")).has_value();
        // Counted atomically so that failures can be asserted once, after all threads join.
        if (!ok || !refused) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vorn::security
