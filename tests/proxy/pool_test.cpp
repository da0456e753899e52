// A pool's error answers: written by the writer the pool was made with, each pool its own.
#include "proxy/pool.h"

#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "http/server.h"

namespace vorn::proxy {
namespace {

// Sends one GET to the pool served on `port` and returns the whole answer.
std::string get(uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  std::string req = "GET /x HTTP/1.1\r\nHost: front\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req));
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

TEST(PoolErrors, EachPoolAnswersWithTheWriterItWasGiven) {
  http::Workers workers(1);
  // A target nobody listens on: bind a port, then let it go.
  std::string dead;
  {
    auto l = http::Listener::Listen(workers.At(0), "127.0.0.1:0", false);
    ASSERT_TRUE(l.has_value());
    dead = (*l)->Address();
    (*l)->Close();
  }
  config::Service svc;
  svc.name = "svc";
  svc.targets = {"http://" + dead};

  ErrorWriter custom = [](http::ResponseWriter& w, int status, std::string_view message) -> asio::awaitable<void> {
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)co_await w.Write("{\"custom\":\"" + std::string(message) + "\"}");
  };
  struct tc {
    const char* name;
    ErrorWriter writer;
    const char* contentType;
    const char* body;
  };
  const tc cases[] = {
      {"given", custom, "application/json", "{\"custom\":\"bad gateway\"}"},
      {"none given", {}, "text/plain; charset=utf-8", "bad gateway\n"},
  };
  // Both pools exist at once: one's writer is not the other's.
  std::vector<std::shared_ptr<Pool>> pools;
  for (const auto& c : cases) {
    auto p = NewPool(obs::NewMetrics(), obs::Logger(), NewBuffers(131072), svc, c.writer);
    ASSERT_TRUE(p.has_value()) << c.name;
    pools.push_back(*p);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    http::Server srv(workers, *pools[i], http::ServerOptions{});
    auto l = http::Listener::Listen(workers.At(0), "127.0.0.1:0", false);
    ASSERT_TRUE(l.has_value());
    uint16_t port = (*l)->Port();
    srv.Serve(std::move(*l));
    std::string got = get(port);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 502 ")) << got;
    EXPECT_NE(got.find(std::string("Content-Type: ") + cases[i].contentType + "\r\n"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with(std::string("\r\n\r\n") + cases[i].body)) << got;
    (void)srv.Shutdown(http::Clock::now() + std::chrono::seconds(2));
    srv.Close();
  }
  for (auto& p : pools) p->Close();
}

}  // namespace
}  // namespace vorn::proxy
