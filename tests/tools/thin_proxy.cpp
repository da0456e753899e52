// A thin reverse proxy over the platform layer: every request goes through one ReverseProxy
// to one upstream, over one shared Transport with 128 KiB pooled copy buffers. The
// end-to-end tests and the load comparison use it to measure the engine and the transport
// without the gateway's pipeline. It prints "listening <ip:port>" once serving; each failed
// request writes "proxy error: <text>" on stderr and answers {"error":"<text>"} with 502, or
// 504 for a time-out. SIGINT and SIGTERM stop it gracefully.
//
//   thin_proxy --upstream HOST:PORT [--upstream-tls [--upstream-ca FILE]] [--listen ADDR]
//              [--workers N] [--h2c] [--tls CERT KEY] [--response-header-timeout DUR] [--quiet]

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "base/duration.h"
#include "base/strings.h"
#include "http/client.h"
#include "http/reverse_proxy.h"
#include "http/server.h"
#include "http/tls.h"

namespace asio = boost::asio;
using namespace vorn;

namespace {

bool gQuiet = false;

void logLine(const std::string& s) {
  std::fputs((s + "\n").c_str(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void usage(const std::string& msg) {
  std::fprintf(stderr, "thin_proxy: %s\n", msg.c_str());
  std::exit(2);
}

// Fixed-size copy buffers shared by every worker; a short lock around the free list.
class simpleBuffers final : public http::BufferPool {
 public:
  explicit simpleBuffers(size_t size) : size_(size) {}
  std::vector<char> Get() override {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        std::vector<char> b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::vector<char>(size_);
  }
  void Put(std::vector<char> buf) override {
    if (buf.capacity() < size_) return;
    buf.resize(size_);
    std::lock_guard lk(mu_);
    free_.push_back(std::move(buf));
  }

 private:
  const size_t size_;
  std::mutex mu_;
  std::vector<std::vector<char>> free_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  std::string upstream, upstreamCA, certFile, keyFile;
  bool upstreamTLS = false;
  size_t workers = 1;
  std::chrono::nanoseconds headerTimeout = std::chrono::seconds(30);
  http::ServerOptions opts;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--listen") {
      listen = next();
    } else if (a == "--upstream") {
      upstream = next();
    } else if (a == "--upstream-tls") {
      upstreamTLS = true;
    } else if (a == "--upstream-ca") {
      upstreamCA = next();
    } else if (a == "--workers") {
      workers = std::strtoull(next(), nullptr, 10);
    } else if (a == "--h2c") {
      opts.h2c = true;
    } else if (a == "--tls") {
      certFile = next();
      keyFile = next();
    } else if (a == "--response-header-timeout") {
      auto d = base::ParseDuration(next());
      if (!d) usage("--response-header-timeout: " + d.error().Message());
      headerTimeout = *d;
    } else if (a == "--quiet") {
      gQuiet = true;
    } else {
      usage("unknown flag " + a);
    }
  }
  if (upstream.empty()) usage("--upstream is required");
  opts.errorLog = [](std::string_view msg, const base::Error& e) {
    if (!gQuiet) logLine(fmt::format("{}: {}", msg, e.Message()));
  };

  if (!certFile.empty()) {
    auto cfg = http::TLSServerConfig::New();
    if (!cfg) usage("tls: " + cfg.error().Message());
    auto cert = http::Certificate::Load(certFile, keyFile);
    if (!cert) usage("tls: " + cert.error().Message());
    (*cfg)->SetCertificate(*cert);
    opts.tls = *cfg;
  }

  // The workers outlive the transport: its connections belong to their event loops.
  http::Workers pool(workers);
  http::TransportOptions topts;
  topts.connectTimeout = std::chrono::seconds(2);
  topts.responseHeaderTimeout = headerTimeout;
  topts.maxIdleConnsPerTarget = 256;
  if (upstreamTLS) {
    http::TLSClientOptions copts;
    copts.rootCAFile = upstreamCA;
    auto c = http::TLSClientConfig::New(copts);
    if (!c) usage("upstream tls: " + c.error().Message());
    topts.tls = *c;
  }
  auto transport = http::Transport::New(topts);
  if (!transport) usage("transport: " + transport.error().Message());

  http::ReverseProxy rp;
  const std::string scheme = upstreamTLS ? "https" : "http";
  rp.Director = [&](http::ClientRequest& out, http::Request&) {
    out.Scheme = scheme;
    out.Host = upstream;
  };
  rp.Transport = *transport;
  rp.Buffers = std::make_shared<simpleBuffers>(128 << 10);
  rp.ErrorHandler = [](http::ResponseWriter& w, http::Request&, base::Error err) -> asio::awaitable<void> {
    logLine("proxy error: " + err.Message());
    std::string body = fmt::format("{{\"error\":{}}}\n", base::Quote(err.Message()));
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(http::IsTimeout(err) ? 504 : 502);
    co_await w.Write(body);
  };

  asio::io_context main;
  asio::signal_set stop(main, SIGTERM, SIGINT);

  auto srv = std::make_unique<http::Server>(pool, rp, opts);
  auto l = http::Listener::Listen(pool.At(0), listen, false);
  if (!l) usage(fmt::format("listen {}: {}", listen, l.error().Message()));
  std::string bound = (*l)->Address();
  srv->Serve(std::move(*l), [](base::Error e) {
    if (!base::Is(e, http::ErrServerClosed())) logLine("serve: " + e.Message());
  });
  std::printf("listening %s\n", bound.c_str());
  std::fflush(stdout);

  stop.async_wait([](const boost::system::error_code&, int) {});
  main.run();

  auto st = srv->Shutdown(http::Clock::now() + std::chrono::seconds(5));
  if (!gQuiet) logLine(st ? "shutdown ok" : "shutdown incomplete");
  srv->Close();
  srv.reset();
  (*transport)->Close();
  return 0;
}
