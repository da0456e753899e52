// The request context. Waiters sleep on a steady_timer that never expires by itself;
// ending the context cancels that timer on the context's executor. A second timer carries
// the deadline. Handlers posted from other threads hold only a weak token, so a context
// destroyed in the meantime is never touched.
#include "http/context.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn::http {

const base::Error& ErrCanceled() {
  static const base::Error e = base::Error::Sentinel("context canceled");
  return e;
}

const base::Error& ErrDeadlineExceeded() {
  static const base::Error e = base::Error::Sentinel("context deadline exceeded");
  return e;
}

Context::Context(asio::any_io_executor ex) : ex_(std::move(ex)) {}

Context::~Context() = default;

void Context::Cancel(base::Error reason) {
  {
    std::lock_guard lk(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    if (reason.Empty()) err_ = ErrCanceled();
    else err_ = std::move(reason);
    done_.store(true);  // seq_cst: pairs with the waiter count below
  }
  // Wake the waiters on the context's own executor: timers are not thread-safe. A waiter
  // that starts later sees Done() first; one that is starting now is on the executor, which
  // runs the posted wake-up after it.
  if (waiters_.load() == 0 && watching_.load() == 0) return;
  asio::post(ex_, [tok = std::weak_ptr<Context*>(alive_)] {
    if (auto p = tok.lock()) {
      Context* c = *p;
      if (c->timer_) c->timer_->cancel();
      if (c->deadlineTimer_) c->deadlineTimer_->cancel();
      c->notifyWatchers();
    }
  });
}

bool Context::AddWatcher(Watcher* w) {
  if (w->linked_) return !Done();
  makeAlive();
  w->prev_ = nullptr;
  w->next_ = watchers_;
  if (watchers_) watchers_->prev_ = w;
  watchers_ = w;
  w->linked_ = true;
  watching_.fetch_add(1);  // seq_cst: Cancel either sees the count or we see done_
  if (done_.load()) {
    RemoveWatcher(w);
    return false;
  }
  return true;
}

void Context::RemoveWatcher(Watcher* w) {
  if (!w->linked_) return;
  if (w->prev_) w->prev_->next_ = w->next_;
  else watchers_ = w->next_;
  if (w->next_) w->next_->prev_ = w->prev_;
  w->prev_ = w->next_ = nullptr;
  w->linked_ = false;
  watching_.fetch_sub(1, std::memory_order_acq_rel);
}

void Context::notifyWatchers() {
  // Each watcher is unlinked before its call, so it may unregister others or destroy itself.
  while (Watcher* w = watchers_) {
    RemoveWatcher(w);
    w->ContextDone();
  }
}

base::Error Context::Err() const {
  if (!Done()) return {};
  std::lock_guard lk(mu_);
  return err_;
}

void Context::SetDeadline(Clock::time_point at) {
  if (deadline_ && at >= *deadline_) return;
  deadline_ = at;
  if (Done()) return;
  if (at <= Clock::now()) {
    Cancel(ErrDeadlineExceeded());
    return;
  }
  makeAlive();
  if (!deadlineTimer_) deadlineTimer_.emplace(ex_);
  deadlineTimer_->expires_at(at);  // cancels the wait for a later deadline
  deadlineTimer_->async_wait([tok = std::weak_ptr<Context*>(alive_)](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto p = tok.lock()) (*p)->Cancel(ErrDeadlineExceeded());
  });
}

asio::awaitable<void> Context::Wait() {
  makeAlive();
  if (!timer_) timer_.emplace(ex_, Clock::time_point::max());
  struct count {
    std::atomic<int>& n;
    explicit count(std::atomic<int>& n) : n(n) { n.fetch_add(1); }
    ~count() { n.fetch_sub(1, std::memory_order_acq_rel); }
  } waiting(waiters_);
  while (!done_.load()) {
    boost::system::error_code ec;
    co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Abandoned by the caller (the other side of `op || Wait()` finished first).
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace vorn::http
