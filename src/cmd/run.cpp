// The run path: process settings, logging, soft memory limit, the configuration, the metrics
// registry, the gateway, the stop signals and the API document, in the start-up order; the
// server lifecycle runs until a stop signal and decides the exit status.
#include <csignal>
#include <memory>
#include <stop_token>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "build_info.h"
#include "cmd/commands.h"
#include "cmd/memlimit.h"
#include "config/config.h"
#include "config/watch.h"
#include "docs/docs.h"
#include "gateway/gateway.h"
#include "gateway/server.h"
#include "obs/async_writer.h"
#include "obs/log.h"

namespace vorn::cmd {

namespace asio = boost::asio;

namespace {

// Closes the log writer when Run ends, whatever the exit path. Declared before every other
// object of the run so that it is destroyed last: all lines logged until then are written.
class writerCloser {
 public:
  explicit writerCloser(std::shared_ptr<obs::AsyncWriter> w) : w_(std::move(w)) {}
  ~writerCloser() { w_->Close(); }
  writerCloser(const writerCloser&) = delete;
  writerCloser& operator=(const writerCloser&) = delete;

 private:
  std::shared_ptr<obs::AsyncWriter> w_;
};

// SIGINT, SIGTERM and SIGHUP on a thread of their own for the life of the object: the first
// SIGINT or SIGTERM requests the stop, later ones are caught and ignored; every SIGHUP is a
// reload request (merged while one is pending). When the object ends, SIGHUP goes back to
// being ignored, as it is before the subscription.
class signalSubscription {
 public:
  signalSubscription(std::stop_source& stop, config::Hangups& hangups)
      : stop_(stop), hangups_(hangups), set_(io_, SIGINT, SIGTERM, SIGHUP) {
    arm();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~signalSubscription() {
    asio::post(io_, [this] { set_.cancel(); });
    thread_.join();
    std::signal(SIGHUP, SIG_IGN);
  }
  signalSubscription(const signalSubscription&) = delete;
  signalSubscription& operator=(const signalSubscription&) = delete;

 private:
  void arm() {
    set_.async_wait([this](const boost::system::error_code& ec, int sig) {
      if (ec) return;
      if (sig == SIGHUP) {
        hangups_.Notify();
      } else {
        stop_.request_stop();
      }
      arm();
    });
  }

  std::stop_source& stop_;
  config::Hangups& hangups_;
  asio::io_context io_;
  asio::signal_set set_;
  std::thread thread_;
};

}  // namespace

int run() {
  // A SIGHUP before the reload watcher listens must not end the process (its default).
  std::signal(SIGHUP, SIG_IGN);
  // Until the process settings are known, log lines go synchronously to standard error.
  const obs::Logger boot(std::make_shared<base::FdWriter>(2), obs::LevelInfo);
  const auto [proc, envErr] = config::LoadProcess(config::OSEnv());
  if (!envErr.Empty()) {
    boot.Error("invalid environment", {{"error", envErr}});
    return 1;
  }

  auto writer = obs::AsyncWriter::NewAsyncWriter(std::make_shared<base::FdWriter>(1), kLogWriterLimit);
  const writerCloser closeWriter(writer);

  const obs::Logger log(writer, proc.LogLevel);
  obs::SetDefault(log);
  log.Info("vorn starting", {{"version", buildinfo::kVersion}});

  ApplySoftMemoryLimit(log);

  auto loaded = config::LoadGateway(proc.ConfigPath);
  if (!loaded) {
    log.Error("invalid gateway config", {{"path", proc.ConfigPath}, {"error", loaded.error()}});
    return 1;
  }

  // The registry, with the writer's count of dropped lines.
  auto metrics = obs::NewMetrics();
  metrics->Gauge([writer] { return static_cast<double>(writer->Dropped()); }, "vorn_log_lines_dropped");

  // The gateway and its first generation.
  auto cfg = std::make_shared<const config::Gateway>(std::move(loaded->doc));
  auto gw = gateway::Gateway::New(cfg, log, metrics);
  if (!gw) {
    log.Error("building gateway", {{"error", gw.error()}});
    return 1;
  }

  // The first SIGINT or SIGTERM stops the run; later ones are swallowed until the
  // subscription is released, so they cannot cut the drain short.
  std::stop_source stop;
  config::Hangups hangups;
  const signalSubscription signals(stop, hangups);

  // The API document (served when DOCS is on, rebuilt on every reload).
  std::shared_ptr<docs::Server> docsSrv = docs::New();
  docsSrv->Rebuild(*cfg);

  // Serve until a stop signal; the exit status follows the run's outcome.
  gateway::Server srv(std::move(*gw), proc, log, docsSrv);
  srv.Hangups = &hangups;
  if (auto st = srv.Run(stop.get_token()); !st) {
    log.Error("server failed", {{"error", st.error()}});
    return 1;
  }
  return 0;
}

}  // namespace vorn::cmd
