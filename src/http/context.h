// The request context: cancellation (the client went away, the stream was reset, the
// server is shutting down), an optional deadline, and attached values (such as the upstream
// outcome record). A context belongs to one connection's executor; Cancel may be called from
// any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"

namespace vorn::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Sentinels a context ends with.
const base::Error& ErrCanceled();          // "context canceled"
const base::Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  explicit Context(asio::any_io_executor ex);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context with `reason` (ErrCanceled() when empty); the first reason wins.
  // Safe from any thread; waiters resume on the context's executor.
  void Cancel(base::Error reason = {});
  bool Done() const { return done_.load(std::memory_order_acquire); }
  // The reason once Done(), else an empty Error.
  base::Error Err() const;

  // A deadline at which the context ends with ErrDeadlineExceeded(); an earlier deadline
  // than the current one replaces it, a later one is ignored (as for derived contexts).
  // Call on the context's executor.
  void SetDeadline(Clock::time_point at);
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Completes when the context ends. Combine with an operation through
  // asio::experimental::awaitable_operators (`op || ctx.Wait()`) to abandon the operation.
  // Call on the context's executor.
  asio::awaitable<void> Wait();

  // Attached values, one per type.
  template <typename T>
  void SetValue(std::shared_ptr<T> v) {
    if (valueSlot* s = findValue(typeid(T))) {
      s->value = std::move(v);
    } else if (firstValue_.type == nullptr) {
      firstValue_ = {&typeid(T), std::move(v)};
    } else {
      moreValues_.push_back({&typeid(T), std::move(v)});
    }
  }
  template <typename T>
  T* Value() const {
    const valueSlot* s = findValue(typeid(T));
    return s != nullptr ? static_cast<T*>(s->value.get()) : nullptr;
  }

  asio::any_io_executor Executor() { return ex_; }

  // A callback for the end of the context, for operations that cannot wait on Wait() in
  // parallel (the upstream transport cancels its socket with it). While registered, its
  // ContextDone() runs once on the context's executor after the context ends; it is
  // unregistered before that call. Register and unregister on the context's executor; the
  // watcher must stay alive while registered.
  class Watcher {
   public:
    virtual void ContextDone() = 0;

   protected:
    ~Watcher() = default;

   private:
    friend class Context;
    Watcher* prev_ = nullptr;
    Watcher* next_ = nullptr;
    bool linked_ = false;
  };
  // Registers `w`; false (and nothing registered) when the context has already ended.
  bool AddWatcher(Watcher* w);
  // Unregisters `w`; harmless when it is not registered (any more).
  void RemoveWatcher(Watcher* w);

  // A watcher that runs `fn` and lives in a scope: registered on construction, unregistered
  // on destruction, so `fn` runs at most once, on the context's executor, and never after
  // the scope has ended. False when the context had already ended (then `fn` never runs).
  // Make and destroy it on the context's executor; whatever `fn` touches must outlive it.
  //   Context::OnDone stop(ctx, [&timer] { timer.cancel(); });
  //   if (!stop) co_return false;
  template <typename F>
  class OnDone final : public Watcher {
   public:
    OnDone(Context& ctx, F fn) : ctx_(ctx), fn_(std::move(fn)) { registered_ = ctx_.AddWatcher(this); }
    ~OnDone() { ctx_.RemoveWatcher(this); }
    OnDone(const OnDone&) = delete;
    OnDone& operator=(const OnDone&) = delete;
    explicit operator bool() const { return registered_; }

   private:
    void ContextDone() override { fn_(); }
    Context& ctx_;
    F fn_;
    bool registered_ = false;
  };

 private:
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;  // guards err_
  base::Error err_;
  std::optional<Clock::time_point> deadline_;
  asio::any_io_executor ex_;
  // Made on first use (most requests never wait on their context), on the executor.
  std::optional<asio::steady_timer> timer_;  // never expires: ending the context cancels it
  std::optional<asio::steady_timer> deadlineTimer_;
  // Posted wake-ups and timer handlers hold a weak reference: a destroyed context is
  // skipped. Made before the first waiter counts itself, so Cancel sees it whenever it sees
  // a waiter.
  std::shared_ptr<Context*> alive_;
  void makeAlive() {
    if (!alive_) alive_ = std::make_shared<Context*>(this);
  }
  // Coroutines inside Wait(): Cancel wakes the executor only when someone waits.
  std::atomic<int> waiters_{0};
  // Registered watchers (an intrusive list on the executor) and their number, which Cancel
  // reads from any thread to decide whether to post a wake-up.
  Watcher* watchers_ = nullptr;
  std::atomic<int> watching_{0};
  void notifyWatchers();
  // The first value lives inline: a request attaches one, and a list would cost it an
  // allocation.
  struct valueSlot {
    const std::type_info* type = nullptr;
    std::shared_ptr<void> value;
  };
  const valueSlot* findValue(const std::type_info& t) const {
    if (firstValue_.type != nullptr && *firstValue_.type == t) return &firstValue_;
    for (const auto& s : moreValues_)
      if (*s.type == t) return &s;
    return nullptr;
  }
  valueSlot* findValue(const std::type_info& t) {
    return const_cast<valueSlot*>(static_cast<const Context*>(this)->findValue(t));
  }
  valueSlot firstValue_;
  std::vector<valueSlot> moreValues_;
};

}  // namespace vorn::http
