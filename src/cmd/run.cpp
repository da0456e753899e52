// The run path: process settings, logging, soft memory limit and the configuration, in the
// start-up order; the server lifecycle takes over from the loaded configuration.
#include <memory>

#include "build_info.h"
#include "cmd/commands.h"
#include "cmd/memlimit.h"
#include "config/config.h"
#include "obs/async_writer.h"
#include "obs/log.h"

namespace vorn::cmd {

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

}  // namespace

int run() {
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

  // The metrics registry (with the "vorn_log_lines_dropped" gauge over writer->Dropped()),
  // the gateway build, the SIGINT/SIGTERM subscription (released before the writer closes),
  // the API document and the server run continue from here.
  log.Info("configuration loaded", {{"path", proc.ConfigPath},
                                    {"services", loaded->doc.services.size()},
                                    {"routes", loaded->doc.RouteCount()}});
  return 0;
}

}  // namespace vorn::cmd
