// A small HTTP server over the platform layer for the end-to-end tests: a fixed set of test
// routes, the server settings as flags, SIGTERM for a graceful shutdown and SIGHUP to reload
// the TLS certificate. It prints "listening <ip:port>" once serving; each request handled
// writes "handler <METHOD> <target>" on stderr (unless --quiet), so tests can tell whether a
// request reached the handler. Routes: /hello, /echo, /headers[/...], /status?code=N,
// /slow?ms=N, /wait-cancel, /stream?chunks=N&ms=M, /trailers, /big?bytes=N, /upgrade,
// /interim, /panic. /echo?read_deadline_ms=N and /big?write_deadline_ms=N set the
// connection deadlines through the response controller.
//
//   http_testserver [--listen ADDR] [--h2c] [--tls CERT KEY]
//                   [--client-ca FILE [--client-mode optional|require]] [--read-header-timeout DUR]
//                   [--idle-timeout DUR] [--max-header-bytes N] [--workers N] [--reuse-port]
//                   [--shutdown-after-signal DUR] [--close-connections] [--quiet]

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/x509_vfy.h>

#include "base/duration.h"
#include "http/request.h"
#include "http/server.h"
#include "http/tls.h"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace vorn;

namespace {

// A test HTTP server whose flags become ServerOptions and TLS settings. main binds a listener on
// the first worker's loop, serves it with testHandler, then blocks on a separate io_context that
// only waits for signals. testHandler::ServeHTTP dispatches on the exact path to inline branches
// or to the echo, headers and upgrade helpers, each writing through the ResponseWriter. gQuiet is
// written only while flags are parsed and is read later from the workers and the error-log
// callback. When SIGTERM or SIGINT ends the signal loop, main shuts the server down with a
// deadline and then closes it.
bool gQuiet = false;

// Flushes after every line so a test reading the pipe sees it at once. Only the handler line and
// error-log lines honour --quiet; the cancelled, trailer and error lines are always written.
void logLine(const std::string& s) {
  std::fputs((s + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// The value of a query parameter (no decoding: the tests send plain values).
std::string_view param(std::string_view query, std::string_view name) {
  // Scans '&'-separated pairs in order and returns the first exact name match. A name without '='
  // gives an empty view, as does a missing name. For "a=1&code=503" and "code": "a=1" does not
  // match, the prefix through '&' is dropped, and "code=503" yields "503".
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    size_t eq = kv.find('=');
    if (kv.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// A missing or empty value returns def. Otherwise strtoll reads the leading digits, so "12ms"
// gives 12 and "abc" gives 0, not def.
long long intParam(std::string_view query, std::string_view name, long long def) {
  std::string v(param(query, name));
  if (v.empty()) return def;
  return std::strtoll(v.c_str(), nullptr, 10);
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Sleeps unless the request's context ends first; false when it ended.
asio::awaitable<bool> sleepFor(http::Request& r, std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // The || operator races the timer against the context's Wait and cancels the loser. Index 0
  // means the timer finished first, so true means the full delay elapsed.
  auto res = co_await (t.async_wait(asio::use_awaitable) || r.Ctx->Wait());
  co_return res.index() == 0;
}

// One stateless handler shared by every connection; all per-request data lives in the Request and
// ResponseWriter arguments.
class testHandler final : public http::Handler {
 public:
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // Logged before dispatch, so /panic, /wait-cancel and unknown paths also produce the line.
    if (!gQuiet) logLine(fmt::format("handler {} {}", r.Method, r.Target));
    const std::string& p = r.Path;
    if (p == "/hello") {
      w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
      co_await w.Write("hello\n");
    } else if (p == "/echo") {
      co_await echo(w, r);
    } else if (p == "/headers" || p.starts_with("/headers/")) {
      co_await headers(w, r);
    } else if (p == "/status") {
      // Sends only a status and no body. The code defaults to 200 and is narrowed to int.
      w.WriteHeader(static_cast<int>(intParam(r.RawQuery, "code", 200)));
    } else if (p == "/slow") {
      // The default delay is 1000 ms. If the context ends first, nothing is written.
      if (co_await sleepFor(r, std::chrono::milliseconds(intParam(r.RawQuery, "ms", 1000))))
        co_await w.Write("slow done\n");
      else logLine("cancelled " + p);
    } else if (p == "/wait-cancel") {
      // Writes no response and stays suspended until the request's context ends.
      co_await r.Ctx->Wait();
      logLine("cancelled " + p);
    } else if (p == "/stream") {
      long long n = intParam(r.RawQuery, "chunks", 3);
      auto ms = std::chrono::milliseconds(intParam(r.RawQuery, "ms", 10));
      // Chunk 0 goes out at once, and each later chunk follows a cancellable sleep. Each chunk is
      // flushed separately, so chunks=3&ms=10 delivers "chunk 0", "chunk 1" and "chunk 2" about 10
      // ms apart. A failed write or flush ends the loop silently.
      for (long long i = 0; i < n; i++) {
        if (i > 0 && !co_await sleepFor(r, ms)) {
          logLine("cancelled " + p);
          co_return;
        }
        if (!co_await w.Write(fmt::format("chunk {}\n", i))) co_return;
        if (!co_await w.Flush()) co_return;
      }
    } else if (p == "/trailers") {
      // Order matters: Trailer is declared before the first Write, while X-Checksum and X-Extra
      // are set only after the Flush has sent the header block.
      w.Headers().Set("Trailer", "X-Checksum");
      co_await w.Write("body with trailers\n");
      co_await w.Flush();
      w.Headers().Set("X-Checksum", "abc123");
      w.Trailers().Set("X-Extra", "yes");
    } else if (p == "/big") {
      long long left = intParam(r.RawQuery, "bytes", 1 << 20);
      // Set before the first write, so the deadline covers the whole body. A reader that stalls
      // past it makes Write fail and logs "write error".
      if (long long ms = intParam(r.RawQuery, "write_deadline_ms", 0); ms > 0)
        w.Controller().SetWriteDeadline(http::Clock::now() + std::chrono::milliseconds(ms));
      std::string block(64 << 10, 'x');
      // Writes in 64 KiB blocks. The default 1 MiB takes 16 full writes; bytes=100000 takes 65536
      // and then 34464.
      while (left > 0) {
        size_t n = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(block.size())));
        if (auto st = co_await w.Write(std::string_view(block).substr(0, n)); !st) {
          logLine("write error " + st.error().Message());
          co_return;
        }
        left -= static_cast<long long>(n);
      }
    } else if (p == "/panic") {
      // Lets tests see how the server reacts when ServeHTTP throws.
      throw std::runtime_error("test panic");
    } else if (p == "/upgrade") {
      co_await upgrade(w, r);
    } else if (p == "/interim") {
      w.Headers().Set("Link", "</style.css>; rel=preload; as=style");
      // The 103 is flushed on its own. Link is then removed so the final 200 is sent without it.
      w.WriteHeader(103);
      co_await w.Flush();
      w.Headers().Del("Link");
      w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(200);
      co_await w.Write("interim done\n");
    } else {
      w.WriteHeader(404);
      co_await w.Write("not found\n");
    }
  }

 private:
  static asio::awaitable<void> echo(http::ResponseWriter& w, http::Request& r) {
    // Set before the first body read, so the deadline bounds reading the whole body.
    if (long long ms = intParam(r.RawQuery, "read_deadline_ms", 0); ms > 0)
      w.Controller().SetReadDeadline(http::Clock::now() + std::chrono::milliseconds(ms));
    if (auto ct = r.Headers.Get("Content-Type"); !ct.empty()) w.Headers().Set("Content-Type", ct);
    // Content-Length is copied only when the request's length is known; a negative length echoes
    // without one.
    if (r.ContentLength >= 0) w.Headers().Set("Content-Length", std::to_string(r.ContentLength));
    std::vector<char> buf(32 << 10);
    for (;;) {
      auto n = co_await r.BodyStream->Read(buf);
      if (!n) {
        logLine("body error " + n.error().Message());
        co_return;
      }
      if (*n == 0) break;
      if (!co_await w.Write(std::string_view(buf.data(), *n))) co_return;
    }
    // Trailers follow the body, so they are logged only after a read of 0 bytes; the early return
    // on a read error skips them.
    for (const auto& t : r.Trailers.Fields()) logLine(fmt::format("trailer {}: {}", t.name, t.value));
  }

  static asio::awaitable<void> headers(http::ResponseWriter& w, http::Request& r) {
    std::string hs;
    // One [name,value] pair per field, in the order Fields() yields them, so repeated names are
    // kept.
    for (const auto& f : r.Headers.Fields()) {
      if (!hs.empty()) hs += ",";
      hs += fmt::format("[{},{}]", jsonString(f.name), jsonString(f.value));
    }
    std::string tlsVersion, alpn;
    size_t peerCerts = 0;
    // On a plain connection TLS is null, so tls_version and alpn stay "" and peer_certs stays 0.
    if (r.TLS) {
      tlsVersion = r.TLS->version;
      alpn = r.TLS->alpn;
      peerCerts = r.TLS->peerCertificates.size();
    }
    std::string body = fmt::format(
        "{{\"method\":{},\"target\":{},\"path\":{},\"raw_path\":{},\"query\":{},\"has_query\":{},\"host\":{},"
        "\"proto\":{},\"scheme\":{},\"remote_addr\":{},\"content_length\":{},\"upgrade\":{},\"tls_version\":{},"
        "\"alpn\":{},\"peer_certs\":{},\"headers\":[{}]}}\n",
        jsonString(r.Method), jsonString(r.Target), jsonString(r.Path), jsonString(r.RawPath), jsonString(r.RawQuery),
        r.HasQuery ? "true" : "false", jsonString(r.Host), jsonString(r.Proto), jsonString(r.Scheme),
        jsonString(r.RemoteAddr), r.ContentLength, jsonString(r.Upgrade), jsonString(tlsVersion), jsonString(alpn),
        peerCerts, hs);
    w.Headers().Set("Content-Type", "application/json");
    co_await w.Write(body);
  }

  static asio::awaitable<void> upgrade(http::ResponseWriter& w, http::Request& r) {
    // Requests without an Upgrade header get 400 and no switch.
    if (r.Upgrade.empty()) {
      w.WriteHeader(400);
      co_await w.Write("upgrade required\n");
      co_return;
    }
    w.Headers().Set("Upgrade", "echo");
    w.Headers().Set("Connection", "Upgrade");
    w.WriteHeader(101);
    auto h = co_await w.Hijack();
    if (!h) {
      logLine("hijack failed: " + h.error().Message());
      co_return;
    }
    auto& s = *h->stream;
    // buffered holds bytes already read past the request; they are echoed first so none are lost.
    // The loop then echoes until a read or write fails and closes the stream.
    if (!h->buffered.empty() && !co_await s.Write(h->buffered)) co_return;
    char buf[4096];
    for (;;) {
      auto n = co_await s.ReadSome(buf);
      if (!n) break;
      if (!co_await s.Write(std::string_view(buf, *n))) break;
    }
    s.Close();
  }
};

[[noreturn]] void usage(const std::string& msg) {
  std::fprintf(stderr, "http_testserver: %s\n", msg.c_str());
  // Status 2, and also used for setup failures after parsing, not only for bad flags.
  std::exit(2);
}

std::chrono::nanoseconds durationFlag(const char* flag, const char* v) {
  auto d = base::ParseDuration(v);
  if (!d) usage(fmt::format("{}: {}", flag, d.error().Message()));
  return *d;
}

}  // namespace

int main(int argc, char** argv) {
  // Port 0 lets the system choose, and the bound address is printed later.
  std::string listen = "127.0.0.1:0";
  std::string certFile, keyFile, clientCA, clientMode = "optional";
  bool reusePort = false;
  bool closeConns = false;
  size_t workers = 1;
  std::chrono::nanoseconds shutdownAfter = std::chrono::seconds(5);
  http::ServerOptions opts;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // next advances i past its value so the loop skips it. --tls calls it twice to take two
    // values.
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--listen") {
      listen = next();
    } else if (a == "--h2c") {
      opts.h2c = true;
    } else if (a == "--tls") {
      certFile = next();
      keyFile = next();
    } else if (a == "--client-ca") {
      clientCA = next();
    } else if (a == "--client-mode") {
      clientMode = next();
      if (clientMode != "optional" && clientMode != "require") usage("--client-mode: optional or require");
    } else if (a == "--read-header-timeout") {
      opts.readHeaderTimeout = durationFlag("--read-header-timeout", next());
    } else if (a == "--idle-timeout") {
      opts.idleTimeout = durationFlag("--idle-timeout", next());
    } else if (a == "--max-header-bytes") {
      // Unchecked strtoull: a non-numeric value becomes 0.
      opts.maxHeaderBytes = std::strtoull(next(), nullptr, 10);
    } else if (a == "--workers") {
      workers = std::strtoull(next(), nullptr, 10);
    } else if (a == "--reuse-port") {
      reusePort = true;
    } else if (a == "--shutdown-after-signal") {
      shutdownAfter = durationFlag("--shutdown-after-signal", next());
    } else if (a == "--close-connections") {
      closeConns = true;
    } else if (a == "--quiet") {
      gQuiet = true;
    } else {
      usage("unknown flag " + a);
    }
  }
  opts.errorLog = [](std::string_view msg, const base::Error& e) {
    if (!gQuiet) logLine(fmt::format("{}: {}", msg, e.Message()));
  };

  std::shared_ptr<http::TLSServerConfig> tls;
  if (!certFile.empty()) {
    auto cfg = http::TLSServerConfig::New();
    if (!cfg) usage("tls: " + cfg.error().Message());
    auto cert = http::Certificate::Load(certFile, keyFile);
    if (!cert) usage("tls: " + cert.error().Message());
    (*cfg)->SetCertificate(*cert);
    // Client authentication is configured only inside the --tls branch, so --client-ca without
    // --tls has no effect. require is true only for "require".
    if (!clientCA.empty()) {
      X509_STORE* roots = X509_STORE_new();
      if (roots == nullptr || X509_STORE_load_file(roots, clientCA.c_str()) != 1)
        usage("--client-ca: cannot load " + clientCA);
      auto ca = std::make_shared<http::ClientAuthConfig>();
      ca->roots = roots;
      ca->require = clientMode == "require";
      if (auto st = (*cfg)->SetClientAuth(ca); !st) usage(st.error().Message());
      X509_STORE_free(roots);  // the configuration holds its own reference
    }
    // Kept in main so the SIGHUP handler replaces the certificate on the same config object the
    // server uses.
    tls = *cfg;
    opts.tls = tls;
  }

  // Signals are handled on the main thread; the workers serve.
  asio::io_context main;
  // SIGINT is handled exactly like SIGTERM.
  asio::signal_set stop(main, SIGTERM, SIGINT);
  asio::signal_set hup(main, SIGHUP);

  http::Workers pool(workers);
  testHandler handler;
  auto srv = std::make_unique<http::Server>(pool, handler, opts);
  srv->SetCloseConnections(closeConns);
  auto l = http::Listener::Listen(pool.At(0), listen, reusePort);
  if (!l) usage(fmt::format("listen {}: {}", listen, l.error().Message()));
  // Read before *l is moved into Serve. It carries the real port when 0 was requested.
  std::string bound = (*l)->Address();
  srv->Serve(std::move(*l), [](base::Error e) {
    // ErrServerClosed is the expected result of shutdown, so it is not logged.
    if (!base::Is(e, http::ErrServerClosed())) logLine("serve: " + e.Message());
  });
  // Printed only after Serve has been called, so a test can connect as soon as it reads this line.
  std::printf("listening %s\n", bound.c_str());
  std::fflush(stdout);

  // Re-arms itself after every signal, so each SIGHUP reloads. It stops when the wait is
  // cancelled. A failed load leaves the current certificate in place, and without --tls the signal
  // is only consumed.
  std::function<void()> waitHup = [&] {
    hup.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      if (tls) {
        auto cert = http::Certificate::Load(certFile, keyFile);
        if (cert) {
          tls->SetCertificate(*cert);
          logLine("certificate reloaded");
        } else {
          logLine("certificate reload failed: " + cert.error().Message());
        }
      }
      waitHup();
    });
  };
  waitHup();
  stop.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    // Cancelling hup leaves the signal loop with no pending waits, which lets main.run() return.
    hup.cancel();
  });
  main.run();

  // The deadline is now plus 5 s unless --shutdown-after-signal was given. Close runs whatever the
  // status.
  auto st = srv->Shutdown(http::Clock::now() + shutdownAfter);
  logLine(st ? "shutdown ok" : "shutdown incomplete");
  srv->Close();
  srv.reset();
  return 0;
}
