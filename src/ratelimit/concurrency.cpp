// The concurrency gate. Slots are an atomic count; callers that must wait park in a FIFO
// list under a short mutex, each with its own timer on its own executor. A freed slot is
// taken for the oldest waiter by the releasing thread (under the mutex) and the waiter is
// woken by a post to its executor that cancels its timer. Whether a waiter got a slot is
// decided only under the mutex (granted, or still queued and then it leaves the line), so a
// release racing a time-out or a cancellation neither loses nor doubles a slot.
#include "ratelimit/concurrency.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn::ratelimit {

struct Concurrency::waiter final : http::Context::Watcher, std::enable_shared_from_this<waiter> {
  explicit waiter(const asio::any_io_executor& ex) : ex(ex), timer(ex) {}
  asio::any_io_executor ex;
  asio::steady_timer timer;  // the wait's time-out; cancelled early by a grant or the context
  // Guarded by the gate's mutex.
  waiter* prev = nullptr;
  waiter* next = nullptr;
  bool queued = false;

  void ContextDone() override { timer.cancel(); }
};

Concurrency::Concurrency(int64_t capacity, base::Duration wait) : cap_(capacity), wait_(wait) {}

bool Concurrency::take() {
  // seq_cst: pairs with the waiter count in Release (a waiter joins the line, then looks
  // for a free slot; a releaser frees one, then looks for waiters).
  int64_t n = inUse_.load();
  while (n < cap_)
    if (inUse_.compare_exchange_weak(n, n + 1)) return true;
  return false;
}

bool Concurrency::TryAcquire() {
  // Nobody overtakes the line: while someone waits, freed slots belong to the waiters.
  if (waiting_.load() != 0) return false;
  return take();
}

void Concurrency::Release() {
  inUse_.fetch_sub(1);
  if (waiting_.load() != 0) grantFree();
}

void Concurrency::unlink(waiter* w) {
  if (w->prev) w->prev->next = w->next;
  else head_ = w->next;
  if (w->next) w->next->prev = w->prev;
  else tail_ = w->prev;
  w->prev = w->next = nullptr;
  w->queued = false;
  waiting_.fetch_sub(1);
}

void Concurrency::grantFree() {
  for (;;) {
    std::shared_ptr<waiter> w;
    {
      std::lock_guard lk(mu_);
      if (head_ == nullptr || !take()) return;
      w = head_->shared_from_this();
      unlink(head_);  // out of the line with a slot: granted
    }
    // The waiter's timer belongs to its executor; the post keeps the waiter alive even if
    // it has already woken by itself and returned.
    asio::post(w->ex, [w] { w->timer.cancel(); });
  }
}

asio::awaitable<bool> Concurrency::Acquire(http::Context* ctx) {
  if (TryAcquire()) co_return true;
  if (wait_.count() <= 0 || (ctx != nullptr && ctx->Done())) co_return false;

  auto w = std::make_shared<waiter>(co_await asio::this_coro::executor);
  bool got = false;
  {
    std::lock_guard lk(mu_);
    got = head_ == nullptr && take();
    if (!got) {
      w->prev = tail_;
      if (tail_) tail_->next = w.get();
      else head_ = w.get();
      tail_ = w.get();
      w->queued = true;
      waiting_.fetch_add(1);
    }
  }
  if (got) co_return true;
  // A slot freed between the failed try and joining the line went to nobody: claim it now
  // (for the oldest waiter, which may be this one).
  grantFree();

  // Leaving, normally or because the frame is destroyed while parked: unregister from the
  // context and settle under the mutex. A waiter still in line leaves it without a slot;
  // one out of line was granted a slot, which is given back if nobody will use it.
  struct leave {
    Concurrency* gate;
    waiter* w;
    http::Context* ctx;
    bool watching = false;
    bool settled = false;
    bool granted = false;
    void settle() {
      settled = true;
      if (watching) ctx->RemoveWatcher(w);
      std::lock_guard lk(gate->mu_);
      granted = !w->queued;
      if (w->queued) gate->unlink(w);
    }
    ~leave() {
      if (settled) return;
      settle();
      if (granted) gate->Release();
    }
  } guard{this, w.get(), ctx};

  w->timer.expires_after(wait_);
  bool wait = true;
  if (ctx != nullptr) {
    guard.watching = ctx->AddWatcher(w.get());
    wait = guard.watching;  // false: the context ended meanwhile
  }
  if (wait) {
    boost::system::error_code ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  guard.settle();
  co_return guard.granted;
}

base::Result<std::shared_ptr<Concurrency>> NewConcurrency(int64_t capacity, base::Duration wait) {
  if (capacity < 1) return base::Failf("concurrency capacity must be at least 1, got {}", capacity);
  return std::make_shared<Concurrency>(capacity, wait);
}

}  // namespace vorn::ratelimit
