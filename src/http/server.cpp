// Workers, listeners, the accept loops and the per-connection protocol choice, connection
// tracking and graceful shutdown.
#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "http/h1.h"
#include "http/h2.h"
#include "http/tls.h"

namespace vorn::http {

const base::Error& ErrServerClosed() {
  static const base::Error e = base::Error::Sentinel("http: Server closed");
  return e;
}

// ---- Workers ----

namespace {

size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

}  // namespace

Workers::Workers(size_t n) {
  if (n == 0) n = usableCores();
  for (size_t i = 0; i < n; i++) {
    // One thread runs each context: the hint lets Asio skip some locking.
    ctx_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(
        std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(ctx_.back()->get_executor()));
  }
  for (size_t i = 0; i < n; i++) threads_.emplace_back([c = ctx_[i].get()] { c->run(); });
}

Workers::~Workers() {
  Stop();
  Join();
}

asio::io_context& Workers::Next() { return *ctx_[next_.fetch_add(1, std::memory_order_relaxed) % ctx_.size()]; }

void Workers::Stop() {
  guards_.clear();
  for (auto& c : ctx_) c->stop();
}

void Workers::Join() {
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

// ---- Listener ----

namespace {

struct hostPort {
  std::string host;
  uint16_t port = 0;
};

base::Result<hostPort> splitHostPort(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return base::Failf("address {}: missing port in address", address);
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return base::Failf("address {}: missing ']' in address", address);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return base::Failf("address {}: too many colons in address", address);
  }
  if (port.empty() || port.size() > 5) return base::Failf("address {}: invalid port", address);
  unsigned p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return base::Failf("address {}: invalid port", address);
    p = p * 10 + static_cast<unsigned>(c - '0');
  }
  if (p > 65535) return base::Failf("address {}: invalid port", address);
  return hostPort{host, static_cast<uint16_t>(p)};
}

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

base::Error sysError(std::string_view op, const boost::system::error_code& ec) {
  return base::Errorf("{}: {}", op, ec.message());
}

// The accepted-connection keep-alive settings (SetKeepAlive's defaults).
constexpr int kKeepAliveIdle = 60, kKeepAliveInterval = 15, kKeepAliveProbes = 4;

void setKeepAlive(int fd, int idleSec, int intervalSec, int probes) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSec, sizeof idleSec);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSec, sizeof intervalSec);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

}  // namespace

base::Result<std::unique_ptr<Listener>> Listener::Listen(asio::io_context& io, const std::string& address,
                                                         bool reusePort) {
  auto hp = splitHostPort(address);
  if (!hp) return base::Fail(hp.error());
  boost::system::error_code ec;
  asio::ip::tcp::endpoint ep;
  bool dualStack = false;
  if (hp->host.empty()) {
    ep = asio::ip::tcp::endpoint(asio::ip::address_v6::any(), hp->port);
    dualStack = true;
  } else {
    auto a = asio::ip::make_address(hp->host, ec);
    if (ec) {
      asio::ip::tcp::resolver r(io);
      auto res = r.resolve(hp->host, "", ec);
      if (ec || res.empty()) return base::Failf("lookup {}: {}", hp->host, ec ? ec.message() : "no such host");
      // Prefer IPv4 for names, as most resolvers list localhost both ways.
      a = res.begin()->endpoint().address();
      for (const auto& e : res)
        if (e.endpoint().address().is_v4()) {
          a = e.endpoint().address();
          break;
        }
    }
    ep = asio::ip::tcp::endpoint(a, hp->port);
  }

  asio::ip::tcp::acceptor acc(io);
  acc.open(ep.protocol(), ec);
  if (ec && dualStack) {  // no IPv6 on this host: all IPv4 interfaces
    ep = asio::ip::tcp::endpoint(asio::ip::address_v4::any(), hp->port);
    dualStack = false;
    acc.open(ep.protocol(), ec);
  }
  if (ec) return base::Fail(sysError("socket", ec));
  if (dualStack) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (reusePort) {
    int one = 1;
    if (::setsockopt(acc.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
      return base::Fail(
          sysError("setsockopt SO_REUSEPORT", boost::system::error_code(errno, boost::system::system_category())));
  }
  acc.bind(ep, ec);
  if (ec) return base::Fail(sysError("bind", ec));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(sysError("listen", ec));
  // Accepted sockets inherit these from the listening socket (Linux copies the socket's
  // options on accept), which saves five system calls per connection.
  int one = 1;
  ::setsockopt(acc.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setKeepAlive(acc.native_handle(), kKeepAliveIdle, kKeepAliveInterval, kKeepAliveProbes);
  return std::make_unique<Listener>(std::move(acc));
}

uint16_t Listener::Port() const {
  boost::system::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::string Listener::Address() const {
  boost::system::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}

void Listener::Close() {
  boost::system::error_code ec;
  acceptor_.close(ec);
}

void SetKeepAlive(asio::ip::tcp::socket& s, int idleSec, int intervalSec, int probes) {
  setKeepAlive(s.native_handle(), idleSec, intervalSec, probes);
}

// ---- Server ----

struct Server::state {
  std::mutex mu;
  std::condition_variable cv;                        // signalled when a connection or accept loop ends
  std::vector<std::shared_ptr<Listener>> listeners;  // shared with posted closes and accept loops
  TrackedConn* conns = nullptr;                      // the tracked connections, linked through themselves
  size_t acceptLoops = 0;
};

Server::Server(Workers& workers, Handler& handler, ServerOptions opts)
    : workers_(workers), handler_(handler), opts_(std::move(opts)), st_(std::make_unique<state>()) {}

Server::~Server() {
  Close();
  // Wait for the accept loops and connections to let go of this server (taken-over
  // connections no longer refer to it). The workers must still be running; the bound keeps
  // a stopped pool from hanging the exit.
  std::unique_lock lk(st_->mu);
  st_->cv.wait_for(lk, std::chrono::seconds(5), [&] { return st_->acceptLoops == 0 && st_->conns == nullptr; });
}

bool Server::Track(TrackedConn* c) {
  std::lock_guard lk(st_->mu);
  if (ShuttingDown()) return false;
  if (!c->tracked_) {
    c->tracked_ = true;
    c->trackPrev_ = nullptr;
    c->trackNext_ = st_->conns;
    if (st_->conns != nullptr) st_->conns->trackPrev_ = c;
    st_->conns = c;
  }
  return true;
}

void Server::Untrack(TrackedConn* c) {
  std::lock_guard lk(st_->mu);
  if (c->tracked_) {
    c->tracked_ = false;
    if (c->trackPrev_ != nullptr) c->trackPrev_->trackNext_ = c->trackNext_;
    else st_->conns = c->trackNext_;
    if (c->trackNext_ != nullptr) c->trackNext_->trackPrev_ = c->trackPrev_;
    c->trackPrev_ = c->trackNext_ = nullptr;
  }
  st_->cv.notify_all();
}

namespace {

bool temporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec == asio::error::connection_reset;
}

// Reads until the bytes either hold the whole cleartext HTTP/2 preface or part from it.
asio::awaitable<base::Status> peekPreface(Stream& s, std::string& got, std::chrono::nanoseconds timeout) {
  struct watch {
    bool active = true;
    bool expired = false;
  };
  auto w = std::make_shared<watch>();
  asio::steady_timer t(s.Executor());
  t.expires_after(timeout);
  t.async_wait([&s, w](const boost::system::error_code& ec) {
    if (!ec && w->active) {
      w->expired = true;
      s.Cancel();
    }
  });
  char buf[64];
  base::Status res;
  while (got.size() < kH2Preface.size() && kH2Preface.starts_with(got)) {
    auto n = co_await s.ReadSome(std::span<char>(buf, std::min(sizeof buf, kH2Preface.size() - got.size())));
    if (!n) {
      res = base::Fail(w->expired ? base::Error::New("i/o timeout") : n.error());
      break;
    }
    got.append(buf, *n);
  }
  w->active = false;
  t.cancel();
  co_return res;
}

}  // namespace

namespace {

// A connection before its codec runs (TLS handshake, cleartext preface peek): tracked so
// that shutdown does not miss it and Close can cut it.
class pendingConn final : public TrackedConn, public std::enable_shared_from_this<pendingConn> {
 public:
  explicit pendingConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  void BeginShutdown() override { ForceClose(); }  // no request yet: idle
  void ForceClose() override {
    asio::post(ex_, [self = shared_from_this()] {
      self->closed_ = true;
      if (self->stream_) self->stream_->Close();
    });
  }
  void Attach(Stream* s) { stream_ = s; }
  bool Closed() const { return closed_; }

 private:
  asio::any_io_executor ex_;
  Stream* stream_ = nullptr;
  bool closed_ = false;
};

asio::awaitable<void> serveConn(Server& srv, asio::ip::tcp::socket sock, asio::ip::tcp::endpoint peer) {
  const ServerOptions& o = srv.Options();
  auto pending = std::make_shared<pendingConn>(sock.get_executor());
  if (!srv.Track(pending.get())) co_return;  // shutting down: the socket closes here
  std::unique_ptr<Stream> s;
  std::string pre;
  bool h2 = false;
  if (o.tls) {
    auto ts = co_await AcceptTLS(std::move(sock), o.tls, o.readHeaderTimeout, &peer);
    if (!ts) {
      if (o.errorLog) o.errorLog("http: TLS handshake error", ts.error());
      srv.Untrack(pending.get());
      co_return;
    }
    s = std::move(*ts);
    const TLSState* t = s->TLS();
    h2 = t && t->alpn == "h2";
  } else {
    s = NewTCPStream(std::move(sock), &peer);
    if (o.h2c) {
      pending->Attach(s.get());
      auto st = co_await peekPreface(*s, pre, o.readHeaderTimeout);
      pending->Attach(nullptr);
      // A client that sent nothing is simply closed; one that sent part of a request and
      // went quiet still gets the HTTP/1.1 codec's answer.
      if (!st && pre.empty()) {
        srv.Untrack(pending.get());
        co_return;
      }
      h2 = pre == kH2Preface;
    }
  }
  bool closed = pending->Closed();
  srv.Untrack(pending.get());
  if (closed) co_return;
  // The codecs Track themselves before their first suspension, so no shutdown slips
  // between the two.
  if (h2) co_await ServeH2(srv, std::move(s), std::move(pre));
  else co_await ServeH1(srv, std::move(s), std::move(pre));
}

}  // namespace

void Server::Serve(std::unique_ptr<Listener> l, std::function<void(base::Error)> done) {
  std::shared_ptr<Listener> lp(std::move(l));
  {
    std::lock_guard lk(st_->mu);
    st_->listeners.push_back(lp);
    st_->acceptLoops++;
  }
  auto loop = [](Server* srv, std::shared_ptr<Listener> lp,
                 std::function<void(base::Error)> done) -> asio::awaitable<void> {
    auto& acc = lp->Acceptor();
    std::chrono::milliseconds backoff{0};
    base::Error result;
    for (;;) {
      boost::system::error_code ec;
      asio::io_context& target = srv->workers_.Next();
      // accept() reports the peer, so the stream needs no getpeername.
      asio::ip::tcp::endpoint peer;
      asio::ip::tcp::socket sock =
          co_await acc.async_accept(target, peer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (srv->ShuttingDown() || !acc.is_open()) {
          result = ErrServerClosed();
          break;
        }
        if (temporaryAcceptError(ec)) {
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(backoff * 2, std::chrono::milliseconds(1000));
          if (srv->opts_.errorLog) srv->opts_.errorLog("http: Accept error; retrying", sysError("accept", ec));
          asio::steady_timer t(acc.get_executor(), backoff);
          co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          continue;
        }
        result = sysError("accept", ec);
        break;
      }
      backoff = std::chrono::milliseconds(0);
      // TCP_NODELAY and keep-alive come from the listening socket (see Listen).
      asio::co_spawn(target, serveConn(*srv, std::move(sock), peer), asio::detached);
    }
    if (done) done(result);
    std::lock_guard lk(srv->st_->mu);
    srv->st_->acceptLoops--;
    srv->st_->cv.notify_all();
  };
  asio::co_spawn(lp->Acceptor().get_executor(), loop(this, lp, std::move(done)), asio::detached);
}

namespace {

void closeListeners(std::vector<std::shared_ptr<Listener>>& ls) {
  for (auto& l : ls) {
    // Acceptors are not thread-safe: close on their own executor.
    asio::post(l->Acceptor().get_executor(), [l] { l->Close(); });
  }
}

}  // namespace

base::Status Server::Shutdown(Clock::time_point deadline) {
  std::vector<TrackedConn*> conns;
  {
    std::lock_guard lk(st_->mu);
    shuttingDown_.store(true, std::memory_order_release);
    closeListeners(st_->listeners);
    for (TrackedConn* c = st_->conns; c != nullptr; c = c->trackNext_) conns.push_back(c);
    // BeginShutdown posts to the connection's executor, so calling it under the lock is
    // safe and keeps the pointers valid (Untrack needs the same lock).
    for (auto* c : conns) c->BeginShutdown();
  }
  std::unique_lock lk(st_->mu);
  bool ok = st_->cv.wait_until(lk, deadline, [&] { return st_->conns == nullptr; });
  if (!ok) return base::Fail(ErrDeadlineExceeded());
  return {};
}

void Server::Close() {
  std::lock_guard lk(st_->mu);
  shuttingDown_.store(true, std::memory_order_release);
  closeListeners(st_->listeners);
  for (TrackedConn* c = st_->conns; c != nullptr; c = c->trackNext_) c->ForceClose();
}

}  // namespace vorn::http
