// Swapping generations: pools carried over by fingerprint, replaced pools closed after the
// retirement delay, and their gauge series removed only where no live pool took them over.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../obs/recording_sink.h"
#include "config/config.h"
#include "gateway/gateway.h"

namespace vorn::gateway {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const config::Gateway> parse(const std::string& text) {
  auto g = config::ParseGatewayEnv(text, config::MapEnv({}));
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().Message());
  return std::make_shared<const config::Gateway>(g ? std::move(*g) : config::Gateway{});
}

std::string doc(const std::string& targets, int retries, const std::string& route = "all") {
  return R"({"services":[{"name":"app","targets":[)" + targets + R"(],"retries":)" + std::to_string(retries) +
         R"(,"routes":[{"name":")" + route + R"(","paths":["/"]}]}]})";
}

std::string exposition(obs::Metrics& m) {
  obs::testing::RecordingSink sink;
  m.WritePrometheus(sink);
  return sink.All();
}

bool hasHealthy(obs::Metrics& m, const std::string& target) {
  return exposition(m).find("vorn_upstream_healthy{service=\"app\",target=\"" + target + "\"}") != std::string::npos;
}

TEST(Reload, PoolsCarryOverOrRetireAfterTheDelay) {
  auto metrics = obs::NewMetrics();
  auto g =
      Gateway::New(parse(doc(R"("http://127.0.0.1:9","http://127.0.0.1:10")", 1)), obs::Logger::Discard(), metrics);
  ASSERT_TRUE(g.has_value());
  Gateway& gw = **g;
  gw.SetRetireDelay(100ms);
  auto first = gw.Current()->pools.at("app");

  // A route-only change keeps the very same pool.
  ASSERT_TRUE(gw.Reload(parse(doc(R"("http://127.0.0.1:9","http://127.0.0.1:10")", 1, "renamed"))));
  EXPECT_EQ(gw.Current()->pools.at("app"), first);

  // A changed service replaces it; one target stays, one goes. The old pool serves on until
  // its retirement time, then closes; the live pool's series of the kept target survive.
  ASSERT_TRUE(gw.Reload(parse(doc(R"("http://127.0.0.1:9")", 2))));
  auto second = gw.Current()->pools.at("app");
  EXPECT_NE(second, first);
  EXPECT_FALSE(first->Closed());
  EXPECT_TRUE(hasHealthy(*metrics, "127.0.0.1:10"));
  for (int i = 0; i < 200 && !first->Closed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(first->Closed());
  EXPECT_FALSE(second->Closed());
  EXPECT_FALSE(hasHealthy(*metrics, "127.0.0.1:10")) << "the retired pool's own series go";
  EXPECT_TRUE(hasHealthy(*metrics, "127.0.0.1:9")) << "the series the live pool owns stay";

  // A document that does not compile changes nothing.
  auto bad = std::make_shared<config::Gateway>(*gw.Current()->cfg);
  bad->services[0].tls.ca_file = "/nonexistent/ca.pem";
  EXPECT_FALSE(gw.Reload(bad));
  EXPECT_EQ(gw.Current()->pools.at("app"), second);

  // Shutdown closes what waits for retirement at once.
  gw.SetRetireDelay(1h);
  ASSERT_TRUE(gw.Reload(parse(doc(R"("http://127.0.0.1:11")", 2))));
  auto third = gw.Current()->pools.at("app");
  EXPECT_FALSE(second->Closed());
  gw.Close();
  EXPECT_TRUE(second->Closed());
  EXPECT_TRUE(third->Closed());
}

}  // namespace
}  // namespace vorn::gateway
