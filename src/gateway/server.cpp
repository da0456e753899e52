// The server lifecycle: start order (certificate, public listener, admin listener, serving
// tasks, reload task), the wait, and the stop order (reload task, drain flag, drain delay,
// public server, admin server, pools and providers).
#include "gateway/server.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "base/io.h"
#include "base/strings.h"
#include "config/config.h"
#include "docs/docs.h"
#include "http/server.h"

namespace vorn::gateway {

namespace {

// The serving tasks' outcomes: room for one entry per listener, so posting never blocks.
class servingQueue {
 public:
  void Post(base::Error e) {
    {
      std::lock_guard lk(mu_);
      if (errs_.size() < 2) errs_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  void Cancel() {
    {
      std::lock_guard lk(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }
  // Blocks until a cancellation or an entry; returns the entry, if any.
  std::optional<base::Error> Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return cancelled_ || !errs_.empty(); });
    if (!errs_.empty()) return errs_.front();
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Error> errs_;
  bool cancelled_ = false;
};

// The server's own error messages, at debug.
std::function<void(std::string_view, const base::Error&)> debugLog(const obs::Logger& log) {
  if (!log.Enabled(obs::LevelDebug)) return {};
  return [log](std::string_view msg, const base::Error& err) { log.Debug(msg, {{"error", err}}); };
}

}  // namespace

std::string shownAddress(const std::string& configured, const std::string& bound) {
  if (configured.ends_with(":0") && !bound.empty()) return bound;
  return configured;
}

Server::Server(std::unique_ptr<Gateway> g, config::Process proc, obs::Logger log, std::shared_ptr<docs::Server> docs)
    : G(std::move(g)), Proc(std::move(proc)), Log(std::move(log)), Docs(std::move(docs)) {}

Server::~Server() = default;

base::Status Server::loadCert(const std::string& certFile, const std::string& keyFile) {
  auto c = http::Certificate::Load(certFile, keyFile);
  if (!c) return base::Fail(base::Wrapf(c.error(), "tls"));
  cert_.store(*c);
  if (auto b = baseTLS_.load()) b->SetCertificate(*c);
  return {};
}

base::Result<std::shared_ptr<http::TLSServerConfig>> Server::tlsConfig() {
  std::vector<std::string> dropped;
  auto cfg = http::TLSServerConfig::New(&dropped);
  if (!cfg) return base::Fail(cfg.error());
  if (!dropped.empty())
    Log.Debug("tls: key-exchange groups not supported by the TLS library", {{"groups", base::Join(dropped, ",")}});
  (*cfg)->SetCertificate(cert_.load());
  return cfg;
}

void Server::updateClientTLS(const std::shared_ptr<http::TLSServerConfig>& base) {
  baseTLS_.store(base);
  if (!base) return;
  // The per-handshake client-certificate configuration comes from the current generation's
  // verifier; a generation without client certificates leaves the base configuration alone.
  auto certs = G->ClientCerts();
  if (!certs) {
    (void)base->SetClientAuth(nullptr);
    return;
  }
  auto cfg = std::make_shared<http::ClientAuthConfig>();
  cfg->roots = certs->Pool();
  cfg->require = certs->Mode() == "require";
  // The verifier lives as long as the configuration that calls it.
  cfg->verifyConnection = [certs](const http::TLSState& st) { return certs->VerifyConnection(st); };
  if (auto st = base->SetClientAuth(std::move(cfg)); !st) {
    // Only an allocation failure gets here; the previous client-certificate settings stay.
    Log.Error("client certificate settings not replaced", {{"error", st.error()}});
  }
}

std::string restartOnly(const config::Server& s) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}", s.listen, s.ssl_handoff, s.h2c ? "true" : "false",
                     s.reuse_port ? "true" : "false", base::FormatDuration(s.read_header_timeout),
                     base::FormatDuration(s.idle_timeout), s.max_header_bytes);
}

std::pair<config::Digest, std::vector<std::string>> Server::reload() {
  const auto prevCfg = G->Config();
  const config::Server& prev = prevCfg->server;
  const std::string& path = Proc.ConfigPath;

  // The document's bytes as this attempt reads them, then the files it names, fingerprinted
  // before anything below reads them: a file that changes while the attempt runs differs
  // at the next tick and is reloaded then.
  config::Fingerprinter fp;
  auto raw = base::ReadFile(path);
  fp.AddContent(path, raw ? std::optional<std::string_view>(*raw) : std::nullopt);
  base::Result<config::Gateway> doc =
      raw ? config::ParseGatewayEnv(*raw, config::OSEnv())
          : base::Result<config::Gateway>(base::Fail(base::Wrapf(raw.error(), "reading config")));
  std::vector<std::string> files = config::watchedFiles(path, doc ? *doc : *prevCfg);
  for (size_t i = 1; i < files.size(); ++i) fp.Add(files[i]);
  const config::Digest digest = fp.Done();

  base::Status st = doc ? base::Status{} : base::Status(base::Fail(doc.error()));
  std::shared_ptr<const config::Gateway> next;
  if (st && doc->server.ssl_handoff == "internal") st = loadCert(doc->server.tls.cert_file, doc->server.tls.key_file);
  if (st) {
    next = std::make_shared<const config::Gateway>(std::move(*doc));
    st = G->Reload(next);
  }
  if (st && prev.ssl_handoff == "internal" && next->server.ssl_handoff == "internal") updateClientTLS(baseTLS_.load());
  if (!st) {
    if (reloadFail_) reloadFail_->fetch_add(1, std::memory_order_relaxed);
    Log.Error("config reload rejected, keeping current config", {{"error", st.error()}});
    return {digest, std::move(files)};
  }
  if (Docs) Docs->Rebuild(*next);
  if (reloadOK_) reloadOK_->fetch_add(1, std::memory_order_relaxed);
  if (restartOnly(prev) != restartOnly(next->server))
    Log.Warn(
        "listener settings changed; restart required for listen, ssl_handoff, h2c, reuse_port, read_header_timeout, "
        "idle_timeout, max_header_bytes");
  Log.Info("config reloaded", {{"services", next->services.size()}});
  return {digest, std::move(files)};
}

void Server::startReloadWatcher(std::stop_token stop) {
  auto cfg = G->Config();
  std::vector<std::string> files = config::watchedFiles(Proc.ConfigPath, *cfg);
  watcher_ = std::thread([this, stop, files = std::move(files)] {
    config::Watch(stop, Proc.ReloadInterval, Hangups, [&files] { return files; }, [this] { return reload(); });
  });
}

void Server::joinReloadWatcher() {
  if (watcher_.joinable()) watcher_.join();
}

base::Status Server::Run(std::stop_token stop) {
  // The listener settings, fixed for the life of the run.
  const auto cfg = G->Config();
  const config::Server& ss = cfg->server;
  const bool internalTLS = ss.ssl_handoff == "internal";

  // Reload counters.
  reloadOK_ = G->MetricsRegistry().Counter("vorn_config_reloads_total", {"result", "success"});
  reloadFail_ = G->MetricsRegistry().Counter("vorn_config_reloads_total", {"result", "failure"});

  // The certificate, before any listener is opened.
  if (internalTLS) {
    if (auto st = loadCert(ss.tls.cert_file, ss.tls.key_file); !st) return st;
  }

  http::Workers workers(0);

  // The listeners; a refused admin address releases the public one again.
  auto pub = http::Listener::Listen(workers.At(0), ss.listen, ss.reuse_port);
  if (!pub) return base::Fail(base::Wrapf(pub.error(), fmt::format("listen {}", ss.listen)));
  auto adm = http::Listener::Listen(workers.At(0), Proc.AdminAddr, false);
  if (!adm) {
    (*pub)->Close();
    return base::Fail(base::Wrapf(adm.error(), fmt::format("listen admin {}", Proc.AdminAddr)));
  }
  const std::string pubShown = shownAddress(ss.listen, (*pub)->Address());
  const std::string admShown = shownAddress(Proc.AdminAddr, (*adm)->Address());

  // The public server.
  http::ServerOptions po;
  po.readHeaderTimeout = ss.read_header_timeout;
  po.idleTimeout = ss.idle_timeout;
  po.maxHeaderBytes = static_cast<size_t>(ss.max_header_bytes);
  po.h2c = ss.h2c && !internalTLS;
  po.h2MaxConcurrentStreams = 250;
  po.h2MaxReadFrameSize = 1 << 20;
  po.h2PingAfter = std::chrono::seconds(15);
  po.h2PingTimeout = std::chrono::seconds(15);
  po.h2WriteStallTimeout = ss.body_idle_timeout;
  po.errorLog = debugLog(Log);
  if (internalTLS) {
    auto base = tlsConfig();
    if (!base) {
      (*pub)->Close();
      (*adm)->Close();
      return base::Fail(base.error());
    }
    po.tls = *base;
    updateClientTLS(*base);
  }
  // Declared before the servers: their serving tasks post to it until they are destroyed.
  servingQueue q;
  auto publicSrv = std::make_unique<http::Server>(workers, *G, std::move(po));

  // The admin server.
  auto admin = adminHandler();
  http::ServerOptions ao;
  ao.readHeaderTimeout = kAdminReadHeaderTimeout;
  ao.readTimeout = kAdminReadTimeout;
  ao.writeTimeout = kAdminWriteTimeout;
  ao.idleTimeout = kAdminIdleTimeout;
  ao.maxHeaderBytes = kAdminMaxHeaderBytes;
  ao.errorLog = debugLog(Log);
  auto adminSrv = std::make_unique<http::Server>(workers, *admin, std::move(ao));

  // The serving tasks post what ends them.
  publicSrv->Serve(std::move(*pub), [&q](base::Error e) { q.Post(std::move(e)); });
  adminSrv->Serve(std::move(*adm), [&q](base::Error e) { q.Post(std::move(e)); });

  Log.Info("vorn started", {{"listen", pubShown},
                            {"admin", admShown},
                            {"ssl_handoff", ss.ssl_handoff},
                            {"h2c", ss.h2c},
                            {"services", cfg->services.size()}});

  // The reload task, with its own cancellation derived from the run's.
  std::stop_source reloadStop;
  std::stop_callback reloadFollows(stop, [&reloadStop] { reloadStop.request_stop(); });
  startReloadWatcher(reloadStop.get_token());

  // Wait for the stop request or a serving task's end; a server's own "closed" report is
  // not a failure.
  base::Status result;
  {
    std::stop_callback onStop(stop, [&q] { q.Cancel(); });
    if (auto e = q.Wait(); e && !base::Is(*e, http::ErrServerClosed())) result = base::Fail(*e);
  }

  // Stop the reload task, then drain: not ready, "Connection: close" on every answer.
  reloadStop.request_stop();
  Log.Info("draining", {{"delay", Proc.DrainDelay}});
  G->SetDraining();
  publicSrv->SetCloseConnections(true);

  // Give load balancers time to see the instance as not ready (not after a failure).
  if (result && Proc.DrainDelay.count() > 0) std::this_thread::sleep_for(Proc.DrainDelay);

  // Graceful shutdown of both servers within one deadline; the admin outcome is ignored.
  const auto deadline = http::Clock::now() + Proc.ShutdownTimeout;
  if (auto st = publicSrv->Shutdown(deadline); !st) {
    Log.Warn("public shutdown incomplete, closing", {{"error", st.error()}});
    publicSrv->Close();
  }
  if (auto st = adminSrv->Shutdown(deadline); !st) adminSrv->Close();
  // The servers wait for their connections to unwind; upgraded connections are not theirs.
  publicSrv.reset();
  adminSrv.reset();

  // No reload may start a generation after this point; then the pools and providers of the
  // current generation (and those waiting for retirement) stop their background work.
  joinReloadWatcher();
  G->Close();
  Log.Info("vorn stopped");
  return result;
}

}  // namespace vorn::gateway
