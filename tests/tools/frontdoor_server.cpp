// The front door over a fixed generation whose handler answers from a small table, served
// on real connections for the end-to-end tests of the front door (request ids, trace
// context, early refusals, the concurrency gate, draining, the access log, metrics).
//
//   frontdoor_server [--listen ADDR] [--max-concurrency N] [--queue-timeout DUR]
//                    [--body-idle DUR] [--max-duration DUR] [--access-log on|off]
//                    [--trusted-proxies CIDR,CIDR] [--client-ip-header NAME]
//                    [--cert-header NAME] [--workers N]
//
// Prints "listening ip:port" on stdout, then the JSON log lines (access log included).
// SIGUSR1 turns draining on; SIGINT/SIGTERM stop.
//
// Table: /ok (200 "hello"), /echo (the body back), /slow?ms=N (waits N ms or until the
// request ends), /panic (throws), /panic-after-write (200 "partial", then throws), /abort
// (the server's abort signal after "partial"), /interim (100, then 201 "created"),
// /upstream-error (records an upstream outcome, answers 502 "bad gateway"), /client-gone
// (499), /route/NAME (answers 200 as route NAME), /metrics (the exposition), anything else
// 404 "not found".
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/duration.h"
#include "base/io.h"
#include "base/strings.h"
#include "gateway/gateway.h"
#include "http/server.h"
#include "obs/async_writer.h"
#include "ratelimit/concurrency.h"
#include "security/filters.h"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace vorn;

namespace {

// Reports a bad command line on stderr and exits with status 2.
[[noreturn]] void usage(const std::string& msg) {
  std::fprintf(stderr, "frontdoor_server: %s\n", msg.c_str());
  std::exit(2);
}

// Scans '&'-separated pairs for an exact name followed by '='. For example, "a=1&ms=250" with "ms"
// gives 250. A pair without '=' never matches, a missing name gives def, and a non-numeric value
// gives 0 through strtoll.
long long intParam(std::string_view query, std::string_view name, long long def) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    size_t eq = kv.find('=');
    if (kv.substr(0, eq) == name && eq != std::string_view::npos)
      return std::strtoll(std::string(kv.substr(eq + 1)).c_str(), nullptr, 10);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return def;
}

// Collects everything written into one string, so the metrics exposition can be sent as a single
// body.
class stringWriter : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view p) override {
    out += p;
    return p.size();
  }
  std::string out;
};

class tableHandler final : public http::Handler {
 public:
  // Holds a reference to main's pointer variable, so the handler can be built before that pointer
  // is assigned, as long as it is set before the first request.
  explicit tableHandler(gateway::Gateway*& gw) : gw_(gw) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // The per-request gateway state may be null, so every route that records into it checks it
    // first.
    gateway::reqState* st = gateway::stateOf(w);
    std::string_view p = r.Path;
    if (p == "/ok") {
      if (st) st->route = "svc/ok";
      (void)co_await w.Write("hello");
    } else if (p == "/echo") {
      if (st) st->route = "svc/echo";
      std::string body;
      char buf[16384];
      for (;;) {
        // Reads until the stream reports an error or a zero-length read, then echoes whatever
        // arrived.
        auto n = co_await r.BodyStream->Read(buf);
        if (!n || *n == 0) break;
        body.append(buf, *n);
      }
      (void)co_await w.Write(body);
    } else if (p == "/slow") {
      asio::steady_timer t(co_await asio::this_coro::executor,
                           std::chrono::milliseconds(intParam(r.RawQuery, "ms", 1000)));
      // Whichever finishes first ends the wait: the timer or the request's context. A cancelled
      // request still reaches the write, whose result is ignored.
      co_await (t.async_wait(asio::use_awaitable) || r.Ctx->Wait());
      (void)co_await w.Write("slow");
    } else if (p == "/panic") {
      throw std::runtime_error("boom");
    } else if (p == "/panic-after-write") {
      // Headers and the partial body are flushed before the failure, so the client has already
      // received a 200 when the handler throws.
      w.WriteHeader(200);
      (void)co_await w.Write("partial");
      (void)co_await w.Flush();
      throw std::runtime_error("late boom");
    } else if (p == "/abort") {
      w.WriteHeader(200);
      (void)co_await w.Write("partial");
      (void)co_await w.Flush();
      w.Abort();
    } else if (p == "/interim") {
      // A 100 response first and then the final 201, exercising the interim response path.
      w.WriteHeader(100);
      w.WriteHeader(201);
      (void)co_await w.Write("created");
    } else if (p == "/upstream-error") {
      if (st) {
        st->route = "svc/up";
        // Records an upstream outcome so the access log and metrics have target, retries and error
        // to report.
        st->up.Target = "127.0.0.1:9";
        st->up.Retries = 2;
        st->up.Err = base::Error::New("dial tcp 127.0.0.1:9: connection refused");
      }
      co_await gateway::writeError(w, st, 502, "bad gateway");
    } else if (p == "/client-gone") {
      if (st) st->up.Err = http::ErrCanceled();
      co_await gateway::writeError(w, st, 499, "client closed request");
    } else if (p.starts_with("/route/")) {
      // The route name is everything after the seven characters of "/route/".
      if (st) st->route = std::string(p.substr(7));
      (void)co_await w.Write("routed");
    } else if (p == "/metrics") {
      stringWriter sw;
      gw_->MetricsRegistry().WritePrometheus(sw);
      w.Headers().Set("Content-Type", "text/plain; version=0.0.4");
      (void)co_await w.Write(sw.out);
    } else {
      // Counts the miss before answering 404.
      gw_->Counters().notFound->fetch_add(1, std::memory_order_relaxed);
      co_await gateway::writeError(w, st, 404, "not found");
    }
  }

 private:
  gateway::Gateway*& gw_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0", trusted, ipHeader, certHeader;
  long long maxConc = 0;
  // By default there is no queue timeout and no maximum duration, and the body idle limit is 30 s.
  base::Duration queueTimeout{0}, bodyIdle{std::chrono::seconds(30)}, maxDuration{0};
  bool accessLog = true;
  size_t workers = 2;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the following argument as the flag's value, and exits through usage when there is
    // none.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    auto dur = [&](const std::string& v) {
      auto d = base::ParseDuration(v);
      if (!d) usage(a + ": " + d.error().Message());
      return *d;
    };
    if (a == "--listen") listen = next();
    else if (a == "--max-concurrency") maxConc = std::stoll(next());
    else if (a == "--queue-timeout") queueTimeout = dur(next());
    else if (a == "--body-idle") bodyIdle = dur(next());
    else if (a == "--max-duration") maxDuration = dur(next());
    else if (a == "--access-log") accessLog = next() == "on";
    else if (a == "--trusted-proxies") trusted = next();
    else if (a == "--client-ip-header") ipHeader = next();
    else if (a == "--cert-header") certHeader = next();
    else if (a == "--workers") workers = std::stoul(next());
    else usage("unknown flag " + a);
  }

  // Log lines and the listening line go through the same asynchronous writer to stdout, with an 8
  // MiB buffer, so they appear in the order they were written.
  auto out = obs::AsyncWriter::NewAsyncWriter(std::make_shared<base::FdWriter>(1), 8 << 20);
  obs::Logger log(out, obs::LevelInfo);
  auto metrics = obs::NewMetrics();
  gateway::Gateway* gwp = nullptr;
  gateway::Gateway gw(log, metrics);
  gwp = &gw;

  auto gen = std::make_shared<gateway::compiled>();
  gen->handler = std::make_shared<tableHandler>(gwp);
  std::vector<std::string> prefixes;
  // Splits on commas and skips empty pieces, so "a,,b" gives a and b, and an empty string gives no
  // prefixes.
  for (size_t pos = 0; pos < trusted.size();) {
    size_t comma = trusted.find(',', pos);
    if (comma == std::string::npos) comma = trusted.size();
    if (comma > pos) prefixes.push_back(trusted.substr(pos, comma - pos));
    pos = comma + 1;
  }
  auto cip = security::NewClientIP(prefixes, ipHeader);
  if (!cip) usage(cip.error().Message());
  gen->clientIP = std::move(*cip);
  gen->certHeader = certHeader.empty() ? "" : base::CanonicalHeaderKey(certHeader);
  // The concurrency gate is built only for a positive limit, so 0 leaves it off.
  if (maxConc > 0) {
    auto c = ratelimit::NewConcurrency(maxConc, queueTimeout);
    if (!c) usage(c.error().Message());
    gen->conc = *c;
  }
  gen->bodyIdle = bodyIdle;
  gen->maxDuration = maxDuration;
  gen->accessLog = accessLog;
  gen->metrics = metrics;
  // Route statistics are registered up front for the fixed route names the table uses.
  for (const char* name : {"svc/ok", "svc/echo", "svc/up", "_unmatched"}) gen->stats[name] = metrics->Route(name);
  // Installs the prepared generation, which the gateway uses to serve requests.
  gw.Swap(gen);

  asio::io_context main;
  asio::signal_set stop(main, SIGTERM, SIGINT);
  asio::signal_set usr(main, SIGUSR1);
  http::Workers pool(workers);
  http::ServerOptions opts;
  auto srv = std::make_unique<http::Server>(pool, gw, opts);
  // Port 0 lets the system pick a free port; Address reports the port actually bound, which the
  // ready line carries.
  auto l = http::Listener::Listen(pool.At(0), listen, false);
  if (!l) usage(fmt::format("listen {}: {}", listen, l.error().Message()));
  std::string bound = (*l)->Address();
  srv->Serve(std::move(*l));
  std::string ready = "listening " + bound + "\n";
  (void)out->Write(ready);

  // Re-arms itself after each SIGUSR1, so every signal turns draining on and closes connections. A
  // cancelled wait returns without re-arming.
  std::function<void()> waitUsr = [&] {
    usr.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      gw.SetDraining();
      srv->SetCloseConnections(true);
      waitUsr();
    });
  };
  waitUsr();
  // On SIGINT or SIGTERM, cancelling the SIGUSR1 wait leaves the loop with no pending work, so run
  // returns.
  stop.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) usr.cancel();
  });
  main.run();
  (void)srv->Shutdown(http::Clock::now() + std::chrono::seconds(2));
  srv->Close();
  srv.reset();
  out->Close();
  return 0;
}
