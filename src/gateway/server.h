// The server lifecycle: the public listener (the front door, with TLS terminated here when
// "ssl_handoff" is "internal"), the admin listener (health, readiness, metrics, profiling,
// the API document), the wait for a stop request or a listener failure, and the drain and
// shutdown sequence with its log lines.
//
// Threads: Run is called once, from the main thread, and blocks until shutdown is over.
// Requests run on the worker threads Run starts (one per usable core). loadCert and
// updateClientTLS may be called by the reload task while Run serves; handshakes read the
// certificate and the client-certificate configuration through atomic pointers.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/process.h"
#include "config/watch.h"
#include "gateway/gateway.h"
#include "http/request.h"
#include "http/tls.h"
#include "obs/log.h"
#include "obs/metrics.h"

namespace vorn::docs {
class Server;
}

namespace vorn::gateway {

// Admin HTTP server settings (fixed).
inline constexpr auto kAdminReadHeaderTimeout = std::chrono::seconds(5);
inline constexpr auto kAdminReadTimeout = std::chrono::seconds(10);
inline constexpr auto kAdminWriteTimeout = std::chrono::seconds(60);
inline constexpr auto kAdminIdleTimeout = std::chrono::seconds(60);
inline constexpr size_t kAdminMaxHeaderBytes = 16384;

class Server {
 public:
  // `docs` may be null (no API document). The server owns the gateway from here on.
  Server(std::unique_ptr<Gateway> g, config::Process proc, obs::Logger log, std::shared_ptr<docs::Server> docs);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listeners and serves until `stop` is requested or a listener fails, then
  // drains and shuts down. Returns an error when the start failed ("tls: ...",
  // "listen ADDR: ...", "listen admin ADDR: ...") or a listener failed while serving; an
  // orderly stop returns success, even when the public shutdown had to cut connections.
  base::Status Run(std::stop_token stop);

  // Loads a PEM certificate chain and its key and makes it the served certificate; the next
  // handshake presents it. Errors read "tls: ...". Any thread.
  base::Status loadCert(const std::string& certFile, const std::string& keyFile);

  // The public listener's base TLS configuration: TLS 1.2 minimum, the TLS 1.2 suites and
  // key-exchange groups by preference, ALPN h2 then http/1.1, the served certificate chosen
  // per handshake. Group names the TLS library does not know are dropped (logged at debug).
  base::Result<std::shared_ptr<http::TLSServerConfig>> tlsConfig();

  // Keeps `base` and rebuilds the client-certificate configuration that handshakes use
  // from the current generation. Any thread (start-up, then the reload task).
  void updateClientTLS(const std::shared_ptr<http::TLSServerConfig>& base);

  // One reload attempt: load and validate the document, load the certificate, compile and
  // swap the generation, rebuild the client-certificate settings and the API document;
  // reports through logs and counters only. Returns the fingerprint of the files the
  // attempt read (taken before reading them; the document's own bytes as read) and their
  // list, for the watcher. Called by the watcher's thread only.
  std::pair<config::Digest, std::vector<std::string>> reload();

  // Where SIGHUP requests arrive (owned by the caller; may stay null: no SIGHUP reloads).
  config::Hangups* Hangups = nullptr;

  // The admin listener's handler (router built once, at the call).
  std::unique_ptr<http::Handler> adminHandler();

  // The reload counters ("vorn_config_reloads_total", result success / failure), registered
  // by Run; null before.
  const obs::CounterRef& ReloadOK() const { return reloadOK_; }
  const obs::CounterRef& ReloadFail() const { return reloadFail_; }

  std::unique_ptr<Gateway> G;
  const config::Process Proc;
  const obs::Logger Log;
  const std::shared_ptr<docs::Server> Docs;

 private:
  // Starts the reload task on a thread of its own; it ends when `stop` fires and is joined
  // by joinReloadWatcher.
  void startReloadWatcher(std::stop_token stop);
  void joinReloadWatcher();

  std::atomic<std::shared_ptr<const http::Certificate>> cert_;
  std::atomic<std::shared_ptr<http::TLSServerConfig>> baseTLS_;  // set by updateClientTLS
  obs::CounterRef reloadOK_, reloadFail_;
  std::thread watcher_;
};

// The listener settings a running server cannot take over, as one comparable text.
std::string restartOnly(const config::Server& s);

// The address shown in the log for a listener: the configured text, except that a port of
// 0 (chosen by the system) shows the address actually bound.
std::string shownAddress(const std::string& configured, const std::string& bound);

}  // namespace vorn::gateway
