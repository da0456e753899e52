// Sealed session cookies: sealing and opening a typical session (subject, expiry, two claims,
// no tokens) and one carrying access and refresh tokens, beside a bare AES-256-GCM encryption
// and decryption of the same number of bytes through OpenSSL's EVP interface, so the cost of
// the framing (nonce draw, base64url, JSON) can be read off the difference.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "identity/session.h"

namespace {

using namespace vorn;

std::string typicalSession(bool tokens) {
  identity::session s;
  s.Sub = "248289761001";
  s.Exp = 1893456000;
  s.Claims = {{"email", "jane.doe@example.com"}, {"name", "Jane Doe"}};
  if (tokens) {
    s.AT = std::string(900, 'a');
    s.ATExp = 1893452400;
    s.RT = std::string(300, 'r');
  }
  return identity::encodeSession(s);
}

const identity::sealer& theSealer() {
  static const identity::sealer s =
      *identity::sealer::newSealer({std::string(32, 'k'), std::string(32, 'o')}, "session");
  return s;
}

void BM_SessionSeal(benchmark::State& st) {
  auto json = typicalSession(st.range(0) != 0);
  for (auto _ : st) benchmark::DoNotOptimize(theSealer().seal(json, "__Host-vorn_session"));
  st.SetLabel(std::to_string(json.size()) + " B");
}
BENCHMARK(BM_SessionSeal)->Arg(0)->Arg(1);

// Opening also decodes the JSON, as every request on a session route does.
void BM_SessionOpen(benchmark::State& st) {
  auto json = typicalSession(st.range(0) != 0);
  auto v = theSealer().seal(json, "__Host-vorn_session");
  for (auto _ : st) {
    auto pt = theSealer().open(v, "__Host-vorn_session");
    benchmark::DoNotOptimize(identity::decodeSession(*pt));
  }
  st.SetLabel(std::to_string(json.size()) + " B");
}
BENCHMARK(BM_SessionOpen)->Arg(0)->Arg(1);

// The bare cipher: one context per call, like the sealer, same plaintext size, fixed nonce.
void BM_BareGCM(benchmark::State& st) {
  auto json = typicalSession(st.range(0) != 0);
  unsigned char key[32] = {1}, iv[12] = {2}, tag[16];
  std::string out(json.size(), '\0');
  const std::string_view ad = "__Host-vorn_session";
  for (auto _ : st) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(c, nullptr, &n, reinterpret_cast<const unsigned char*>(ad.data()), int(ad.size()));
    EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(json.data()), int(json.size()));
    EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(c);
    benchmark::DoNotOptimize(tag);
  }
  st.SetLabel(std::to_string(json.size()) + " B");
}
BENCHMARK(BM_BareGCM)->Arg(0)->Arg(1);

}  // namespace
