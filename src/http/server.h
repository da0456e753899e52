// The HTTP server: TCP listeners, worker event loops, per-connection protocol choice
// (HTTP/1.1, HTTP/2 over TLS by ALPN, cleartext HTTP/2 by prior knowledge), connection
// tracking and graceful shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "http/request.h"

namespace vorn::http {

class TLSServerConfig;  // tls.h

// What Serve reports when its listener was closed by Shutdown or Close.
const base::Error& ErrServerClosed();  // "http: Server closed"

// Worker event loops: one io_context per thread; connections are pinned to one worker.
class Workers {
 public:
  explicit Workers(size_t n = 0);  // 0: one per usable core
  ~Workers();                      // Stop + Join
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  size_t Size() const { return ctx_.size(); }
  asio::io_context& At(size_t i) { return *ctx_[i]; }
  asio::io_context& Next();  // round robin
  void Stop();
  void Join();

 private:
  std::vector<std::unique_ptr<asio::io_context>> ctx_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
  // keeps each io_context running while idle
  std::vector<std::shared_ptr<void>> guards_;
};

// A bound TCP listener ("host:port", ":port", "[::1]:port"; port 0 picks one). Accepted
// connections get TCP keep-alive (60 s idle, 15 s interval, 4 probes).
class Listener {
 public:
  static base::Result<std::unique_ptr<Listener>> Listen(asio::io_context& io, const std::string& address,
                                                        bool reusePort);
  asio::ip::tcp::acceptor& Acceptor() { return acceptor_; }
  uint16_t Port() const;
  std::string Address() const;  // "ip:port" actually bound
  void Close();

  explicit Listener(asio::ip::tcp::acceptor a) : acceptor_(std::move(a)) {}

 private:
  asio::ip::tcp::acceptor acceptor_;
};

// Applies the accepted-connection keep-alive settings.
void SetKeepAlive(asio::ip::tcp::socket& s, int idleSec = 60, int intervalSec = 15, int probes = 4);

// A served connection as graceful shutdown sees it. Codecs register themselves with
// Server::Track while they run and Untrack before they end.
class TrackedConn {
 public:
  virtual ~TrackedConn() = default;
  // Finish: close now when idle, else after the active request (HTTP/1.1) or after the open
  // streams (HTTP/2: GOAWAY). Called from any thread; implementations post to their executor.
  virtual void BeginShutdown() = 0;
  // Cut the connection at once. Called from any thread.
  virtual void ForceClose() = 0;

 private:
  friend class Server;
  // The server's list of tracked connections, under its lock (no allocation per connection).
  TrackedConn* trackPrev_ = nullptr;
  TrackedConn* trackNext_ = nullptr;
  bool tracked_ = false;
};

struct ServerOptions {
  std::chrono::nanoseconds readHeaderTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
  size_t maxHeaderBytes = 32768;
  // Whole-request read and write time-outs (0: none) — the admin server sets them.
  std::chrono::nanoseconds readTimeout{0};
  std::chrono::nanoseconds writeTimeout{0};
  bool h2c = false;  // cleartext HTTP/2 with prior knowledge
  // TLS when set: HTTP/1.1 or HTTP/2 by ALPN.
  std::shared_ptr<TLSServerConfig> tls;
  // HTTP/2 settings.
  uint32_t h2MaxConcurrentStreams = 250;
  uint32_t h2MaxReadFrameSize = 1 << 20;
  std::chrono::nanoseconds h2PingAfter = std::chrono::seconds(15);
  std::chrono::nanoseconds h2PingTimeout = std::chrono::seconds(15);
  std::chrono::nanoseconds h2WriteStallTimeout = std::chrono::seconds(15);
  // The server's own error messages (malformed requests, handshake failures), for a
  // debug-level log line. May be empty.
  std::function<void(std::string_view msg, const base::Error& err)> errorLog;
};

// Serves one handler on any number of listeners. Connections run on the workers.
class Server {
 public:
  Server(Workers& workers, Handler& handler, ServerOptions opts);
  ~Server();

  // Starts accepting on the listener (which the server now owns). Returns at once; the end
  // of accepting is reported through `done` (called once, from a worker thread): a fatal
  // accept error, or ErrServerClosed() after Shutdown or Close.
  void Serve(std::unique_ptr<Listener> l, std::function<void(base::Error)> done = {});

  // Stops accepting, closes idle connections, lets active requests finish; blocks until no
  // tracked connection is left or `deadline` passes. Returns an error
  // ("context deadline exceeded") when connections remained at the deadline; Close then
  // cuts them. Call from a thread that is not one of the workers (it blocks).
  base::Status Shutdown(Clock::time_point deadline);
  // Closes every listener and tracked connection at once.
  void Close();

  // While on, every response carries "Connection: close" and connections end after it.
  void SetCloseConnections(bool on) { closeConns_.store(on, std::memory_order_relaxed); }
  bool CloseConnections() const { return closeConns_.load(std::memory_order_relaxed); }

  const ServerOptions& Options() const { return opts_; }
  Handler& GetHandler() { return handler_; }

  // Connection tracking for the codecs. Track returns false when the server is already
  // shutting down (the codec then serves nothing and closes). Thread-safe. A codec calls
  // Track before its first suspension and touches the server no more after Untrack (a
  // taken-over connection is untracked when taken over). The server must outlive every
  // tracked connection: its destructor closes them and waits (bounded) for their Untrack;
  // the workers must still be running then.
  bool Track(TrackedConn* c);
  void Untrack(TrackedConn* c);
  bool ShuttingDown() const { return shuttingDown_.load(std::memory_order_acquire); }

 private:
  Workers& workers_;
  Handler& handler_;
  ServerOptions opts_;
  std::atomic<bool> closeConns_{false};
  std::atomic<bool> shuttingDown_{false};
  struct state;  // listeners, tracked connections
  std::unique_ptr<state> st_;
};

}  // namespace vorn::http
