// Route authentication per request: identifyNow of the bearer-JWT adapter (HS256 and ES256
// tokens, one required scope) and of the API-key adapter (a consumer's key among 100
// consumers, a key of the route itself, a wrong key), on a request with the headers an API
// client sends; then a route's whole authenticate (lockout check, adapter, identity and claim
// headers) run as the coroutine it is. The adapters drop the credential header on success
// (as a route without "forward" does), so each iteration puts it back:
// BM_AuthHeaderRestore is that share, to subtract.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "gateway/auth.h"
#include "gateway/gateway.h"
#include "gateway/request.h"
#include "gateway/route.h"
#include "jwt_fixture.h"
#include "mem_writer.h"
#include "security/consumers.h"

namespace {

namespace asio = boost::asio;
using namespace vorn;
using benchfx::memWriter;
using gateway::authResult;

constexpr int kConsumers = 100;

std::string consumerKey(int i) { return fmt::format("ck_live_{:032x}", 0x9e3779b97f4a7c15ULL * (i + 1)); }
const std::string kRouteKey = "rk_route_0123456789abcdefghijklmnopqrstuv";
const std::string kWrongKey = "ck_live_00000000000000000000000000000bad";

// A GET from an API client, with the credential last (where curl -H and most SDKs put it).
http::Request apiRequest(std::string_view credHeader, std::string_view credValue) {
  http::Request r;
  r.Method = "GET";
  r.Target = r.RawPath = r.Path = "/v1/orders/12345";
  r.Host = "api.example.com";
  r.Proto = "HTTP/1.1";
  r.RemoteAddr = "10.1.2.3:40000";
  r.ContentLength = 0;
  r.Headers.Add("Host", "api.example.com");
  r.Headers.Add("User-Agent", "example-sdk/3.4.1 (linux; x86_64) python/3.11");
  r.Headers.Add("Accept", "application/json");
  r.Headers.Add("Accept-Encoding", "gzip, deflate, br");
  r.Headers.Add("Accept-Language", "en-US,en;q=0.9");
  r.Headers.Add("Traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  r.Headers.Add("X-Request-Id", "01HZX3M1Q0Y5K2B7C9D4E6F8GH");
  r.Headers.Add("Connection", "keep-alive");
  r.Headers.Add(credHeader, credValue);
  return r;
}

// The credential header again after a successful identification removed it.
void restore(http::Request& r, std::string_view name, std::string_view value) {
  if (!r.Headers.Has(name)) r.Headers.Add(name, value);
}

// A successful identification's removal of the bearer header, and the loop's restore.
void dropAndRestore(http::Request& r, std::string_view value) {
  r.Headers.Del("Authorization");
  restore(r, "Authorization", value);
}

std::string bearer(const std::string& alg) { return "Bearer " + benchfx::fixture(alg).token; }

std::shared_ptr<const gateway::jwtAuth> jwtAdapter(const std::string& alg) {
  return std::make_shared<const gateway::jwtAuth>(benchfx::fixture(alg).verifier, std::vector<std::string>{"read"},
                                                  false);
}

// 100 consumers with one key each in two groups; the route admits the group "mobile" (the
// even ones) and holds one key of its own.
std::shared_ptr<const gateway::apiKeyAuth> apiKeyAdapter() {
  std::vector<config::Consumer> list;
  for (int i = 0; i < kConsumers; ++i) {
    config::Consumer c;
    c.name = fmt::format("consumer-{}", i);
    c.groups = {i % 2 == 0 ? "mobile" : "partners"};
    c.api_keys = {consumerKey(i)};
    c.metadata = {{"tier", "gold"}, {"region", "eu-west-1"}};
    list.push_back(std::move(c));
  }
  auto consumers = security::NewConsumers(list);
  config::Auth a;
  a.type = "apikey";
  a.keys = {kRouteKey};
  a.consumer_groups = {"mobile"};
  return std::make_shared<const gateway::apiKeyAuth>(security::NewAPIKeys(consumers, a),
                                                     consumers->Admission(a.consumers, a.consumer_groups), false);
}

template <typename Adapter>
void identify(benchmark::State& state, const Adapter& a, std::string_view header, const std::string& value,
              authResult want) {
  http::Request r = apiRequest(header, value);
  memWriter w;
  if (a.identifyNow(w, r).result != want) {
    state.SkipWithError("unexpected authentication result");
    return;
  }
  for (auto _ : state) {
    restore(r, header, value);
    gateway::identity id = a.identifyNow(w, r);
    benchmark::DoNotOptimize(id);
  }
}

void BM_AuthJWTIdentify(benchmark::State& state, const char* alg) {
  identify(state, *jwtAdapter(alg), "Authorization", bearer(alg), authResult::authOK);
}
BENCHMARK_CAPTURE(BM_AuthJWTIdentify, HS256, "HS256");
BENCHMARK_CAPTURE(BM_AuthJWTIdentify, ES256, "ES256");

void BM_AuthAPIKeyIdentify(benchmark::State& state, int which) {
  static auto adapter = apiKeyAdapter();
  switch (which) {
    case 0: identify(state, *adapter, "X-Api-Key", consumerKey(42), authResult::authOK); break;
    case 1: identify(state, *adapter, "X-Api-Key", kRouteKey, authResult::authOK); break;
    default: identify(state, *adapter, "X-Api-Key", kWrongKey, authResult::authInvalid); break;
  }
}
BENCHMARK_CAPTURE(BM_AuthAPIKeyIdentify, consumer_key, 0);
BENCHMARK_CAPTURE(BM_AuthAPIKeyIdentify, route_key, 1);
BENCHMARK_CAPTURE(BM_AuthAPIKeyIdentify, wrong_key, 2);

// What the loops above spend putting the credential back (a Del and an Add).
void BM_AuthHeaderRestore(benchmark::State& state) {
  const std::string value = bearer("ES256");
  http::Request r = apiRequest("Authorization", value);
  for (auto _ : state) {
    dropAndRestore(r, value);
    benchmark::DoNotOptimize(r.Headers.Size());
  }
}
BENCHMARK(BM_AuthHeaderRestore);

class dropWriter : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view p) override { return p.size(); }
};

// route::authenticate as the pipeline calls it: a route with the generation's lockout and one
// claim header ("email" to "X-User-Email"), on the coroutine loop.
void authenticate(benchmark::State& state, std::shared_ptr<const gateway::authenticator> adapter,
                  std::string_view header, const std::string& value) {
  gateway::Gateway gw(obs::Logger(std::make_shared<dropWriter>(), obs::LevelInfo), obs::NewMetrics());
  gateway::route rt;
  rt.g = &gw;
  rt.name = "api/orders";
  rt.auth = std::move(adapter);
  rt.claimHeaders = {{"email", "X-User-Email"}};
  rt.strip = std::make_shared<gateway::stripList>();
  rt.lockout = gateway::newLockout();
  gateway::reqState st;
  st.client = base::ParseAddr("10.1.2.3").value();
  http::Request r = apiRequest(header, value);
  memWriter w;
  asio::io_context io;
  bool ok = false;
  auto once = [&] {
    restore(r, header, value);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { ok = co_await rt.authenticate(w, r, st); }, asio::detached);
    io.restart();
    io.run();
  };
  once();
  if (!ok) {
    state.SkipWithError("route refused the credential");
    return;
  }
  for (auto _ : state) once();
}

void BM_AuthRouteAuthenticate(benchmark::State& state, int which) {
  static auto keys = apiKeyAdapter();
  switch (which) {
    case 0: authenticate(state, jwtAdapter("HS256"), "Authorization", bearer("HS256")); break;
    case 1: authenticate(state, jwtAdapter("ES256"), "Authorization", bearer("ES256")); break;
    default: authenticate(state, keys, "X-Api-Key", consumerKey(42)); break;
  }
}
BENCHMARK_CAPTURE(BM_AuthRouteAuthenticate, jwt_HS256, 0);
BENCHMARK_CAPTURE(BM_AuthRouteAuthenticate, jwt_ES256, 1);
BENCHMARK_CAPTURE(BM_AuthRouteAuthenticate, apikey_consumer, 2);

// The coroutine run and header restore that BM_AuthRouteAuthenticate adds around the work.
void BM_AuthRouteScaffolding(benchmark::State& state) {
  const std::string value = bearer("ES256");
  http::Request r = apiRequest("Authorization", value);
  asio::io_context io;
  for (auto _ : state) {
    dropAndRestore(r, value);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_return; }, asio::detached);
    io.restart();
    io.run();
  }
}
BENCHMARK(BM_AuthRouteScaffolding);

}  // namespace
