// Identity providers on the request path: a key lookup in a published key set (by kid among
// ten keys, and without a kid among one), a provider-backed ES256 verification of a token seen
// before (the remembered-token hit that re-checks the key is still current) beside the same hit
// of a static-key verifier, and a cached introspection verdict (digest, shard lock, map hit).
#include <atomic>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <openssl/core_names.h>

#include "identity/introspect.h"
#include "identity/jwks.h"
#include "jwt_fixture.h"

namespace {

using namespace vorn;
namespace asio = boost::asio;

std::string ecJWK(EVP_PKEY* k, std::string_view kid) {
  unsigned char pt[65];
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &len);
  return fmt::format(R"({{"kty":"EC","crv":"P-256","use":"sig","alg":"ES256","kid":"{}","x":"{}","y":"{}"}})", kid,
                     benchfx::b64(std::string(reinterpret_cast<char*>(pt + 1), 32)),
                     benchfx::b64(std::string(reinterpret_cast<char*>(pt + 33), 32)));
}

// Ten keys, the fixture's ES256 key ("key-2024-01") last.
identity::keySet& tenKeys() {
  static identity::keySet set = [] {
    std::string doc = "{\"keys\":[";
    for (int i = 0; i < 9; i++) {
      EVP_PKEY* k = benchfx::keygen("EC", "P-256");
      doc += ecJWK(k, fmt::format("key-2023-{:02}", i)) + ",";
      EVP_PKEY_free(k);
    }
    doc += ecJWK(benchfx::fixture("ES256").key, "key-2024-01") + "]}";
    return *identity::parseJWKS(doc, nullptr);
  }();
  return set;
}

// A provider's key source as the verifier sees it: an atomically published key set.
class publishedKeys final : public security::KeySource {
 public:
  std::atomic<std::shared_ptr<const identity::keySet>> set{std::make_shared<const identity::keySet>(tenKeys())};
  base::Result<security::PublicKey> Key(std::string_view kid, std::string_view alg) const override {
    auto s = set.load(std::memory_order_acquire);
    if (const auto* k = s->lookup(kid, alg)) return *k;
    return base::Failf("no matching key");
  }
};

void BM_KeySetLookupByKid(benchmark::State& state) {
  auto& set = tenKeys();
  for (auto _ : state) benchmark::DoNotOptimize(set.lookup("key-2024-01", "ES256"));
}
BENCHMARK(BM_KeySetLookupByKid);

void BM_KeySourceKey(benchmark::State& state) {
  publishedKeys src;
  for (auto _ : state) benchmark::DoNotOptimize(src.Key("key-2024-01", "ES256"));
}
BENCHMARK(BM_KeySourceKey);

void BM_VerifyRemembered(benchmark::State& state, bool keySource) {
  auto& c = benchfx::fixture("ES256");
  security::JWT v = c.verifier;
  if (keySource) {
    auto ks = security::NewKeySourceJWT(std::make_shared<publishedKeys>(), {"ES256"}, "", "", true, {});
    v = std::move(*ks);
  }
  if (!v.Verify(c.token)) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(v.Verify(c.token));
}
BENCHMARK_CAPTURE(BM_VerifyRemembered, StaticKey, false);
BENCHMARK_CAPTURE(BM_VerifyRemembered, ProviderKeys, true);

void BM_IntrospectCachedHit(benchmark::State& state) {
  auto in = identity::NewIntrospector(nullptr, std::chrono::minutes(10), "");
  const std::string token = "opaque-access-token-0123456789abcdefghijklmnopqrstuvwxyz";
  auto d = security::SHA256Digest(token);
  auto& e = in->shardOf(d).entries[d];
  e.active = true;
  e.claims = *security::ParseClaims(R"({"active":true,"sub":"svc-7","scope":"read write","exp":99999999999})");
  e.until = std::chrono::system_clock::now() + std::chrono::hours(1);
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          auto r = co_await in->Introspect(nullptr, token);
          if (!r) std::abort();
          benchmark::DoNotOptimize(r);
        }
      },
      asio::detached);
  io.run();
}
BENCHMARK(BM_IntrospectCachedHit);

}  // namespace
