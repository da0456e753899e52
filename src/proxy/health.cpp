// Active health checks of a pool's targets: a loop on the control executor that probes every
// target at a fixed interval and flips its `healthy` flag after a run of equal verdicts.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/random.h"
#include "proxy/control.h"
#include "proxy/pool.h"

namespace vorn::proxy {

namespace {

constexpr size_t kProbeDrain = 4096;
constexpr std::string_view kProbeAgent = "vorn-health-check";

template <typename T>
T orDefault(T v, T def) {
  return v > T{} ? v : def;
}

}  // namespace

void Pool::startHealth(const std::shared_ptr<Pool>& self) {
  if (hc_.path.empty()) return;  // no loop: `done` holds from the start
  asio::any_io_executor ex = ControlExecutor();
  health_ = std::make_shared<BackgroundTask>(ex);
  asio::co_spawn(ex, healthLoop(self, health_), asio::detached);
}

void Pool::stopHealth() {
  // The loop holds the pool only during a sweep and stops touching it once its context has
  // ended, so a stop from the control thread itself need not wait.
  if (health_) health_->Stop();
}

asio::awaitable<void> Pool::healthLoop(std::weak_ptr<Pool> weak, std::shared_ptr<BackgroundTask> run) {
  FinishOnExit fin{*run};
  http::Context& ctx = run->ctx;
  asio::any_io_executor ex = co_await asio::this_coro::executor;

  base::Duration interval, timeout;
  {
    auto p = weak.lock();
    if (!p) co_return;
    interval = orDefault(p->hc_.interval, base::Duration(std::chrono::seconds(5)));
    timeout = orDefault(p->hc_.timeout, base::Duration(std::chrono::seconds(1)));
  }
  // A random first delay keeps pools and instances from probing in step.
  if (!co_await sleepCtx(ctx, base::Duration(int64_t(base::FastRandN(uint64_t(interval.count())))))) co_return;

  auto next = http::Clock::now() + interval;
  for (;;) {
    {
      auto p = weak.lock();
      if (!p || ctx.Done()) co_return;
      http::Context sweep(ex);
      sweep.SetDeadline(http::Clock::now() + timeout);
      // The sweep ends with the loop.
      http::Context::OnDone link(ctx, [&sweep] { sweep.Cancel(); });
      if (!link) co_return;
      size_t pending = p->targets_.size();
      asio::steady_timer allDone(ex, asio::steady_timer::time_point::max());
      for (const auto& t : p->targets_) {
        asio::co_spawn(ex, probe(p, sweep, *t), [&](std::exception_ptr) {
          if (--pending == 0) allDone.cancel();
        });
      }
      while (pending > 0) {
        boost::system::error_code ec;
        co_await allDone.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ctx.Done()) co_return;
    }
    // A sweep longer than the interval is followed at once by one more; further missed
    // ticks are dropped.
    auto now = http::Clock::now();
    if (next <= now) {
      while (next <= now) next += interval;
      continue;
    }
    if (!co_await sleepCtx(ctx, next - now)) co_return;
    next += interval;
  }
}

asio::awaitable<void> Pool::probe(std::shared_ptr<Pool> p, http::Context& sweep, Target& t) {
  http::ClientRequest req;
  req.Method = "GET";
  req.Scheme = t.scheme;
  req.Host = t.hostPort;
  req.Target = joinPath(p->basePath_, p->hc_.path);
  req.Headers.Set("User-Agent", kProbeAgent);
  req.Ctx = &sweep;
  auto res = co_await p->transport_->RoundTrip(req);
  int status = 0;
  if (res) {
    std::unique_ptr<http::ClientResponse> resp = std::move(*res);
    status = resp->Status;
    if (resp->Upgraded) resp->Upgraded->Close();
    char buf[1024];
    for (size_t left = kProbeDrain; left > 0;) {
      auto n = co_await resp->BodyStream->Read(std::span<char>(buf, std::min(left, sizeof buf)));
      if (!n || *n == 0) break;
      left -= *n;
    }
    resp->BodyStream->Close();
  }
  // The pool is closing: probes cut short say nothing about the target.
  if (p->health_ && p->health_->ctx.Done()) co_return;
  const int64_t healthyAfter = orDefault<int64_t>(p->hc_.healthy_threshold, 2);
  const int64_t unhealthyAfter = orDefault<int64_t>(p->hc_.unhealthy_threshold, 3);
  if (res && status < 400) {
    t.hcOK++;
    t.hcFail = 0;
    if (!t.healthy.load(std::memory_order_relaxed) && t.hcOK >= healthyAfter) {
      t.healthy.store(true, std::memory_order_relaxed);
      p->log_.Info("target healthy", {{"target", t.host}});
    }
    co_return;
  }
  t.hcFail++;
  t.hcOK = 0;
  if (t.healthy.load(std::memory_order_relaxed) && t.hcFail >= unhealthyAfter) {
    t.healthy.store(false, std::memory_order_relaxed);
    if (!res) p->log_.Warn("target unhealthy", {{"target", t.host}, {"error", res.error()}});
    else p->log_.Warn("target unhealthy", {{"target", t.host}, {"status", status}});
  }
}

}  // namespace vorn::proxy
