// The concurrency gate: a counting semaphore with an optional bounded, first-come
// first-served wait. The front door holds one slot of the generation's gate per request;
// an upstream pool uses one with no wait as its bulkhead.
//
// Threads: every operation may be called from any thread at once. Acquire must be awaited
// on the executor of the request's context (the connection's worker), which runs on one
// thread (or is a strand); a waiter is resumed on its own executor, never on the thread
// that released the slot. Holders and waiters keep the gate alive (it is shared: a request
// releases into the gate it acquired even after a reload replaced it).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "http/context.h"

namespace vorn::ratelimit {

namespace asio = boost::asio;

class Concurrency {
 public:
  // Use NewConcurrency; capacity >= 1.
  Concurrency(int64_t capacity, base::Duration wait);
  ~Concurrency() = default;
  Concurrency(const Concurrency&) = delete;
  Concurrency& operator=(const Concurrency&) = delete;

  // Takes a slot when one is free and nobody is waiting for one; never waits. The uncontended
  // path is one compare-and-swap: no lock, no timer, no allocation.
  bool TryAcquire();

  // Takes a slot, waiting up to the gate's wait in line behind earlier waiters when none is
  // free. False when no slot came in time, when the wait is 0 or less and none was free, or
  // when `ctx` (may be null) ended first. A true answer must be paired with one Release.
  asio::awaitable<bool> Acquire(http::Context* ctx);

  // Gives one slot back; a waiting caller, the oldest first, gets it.
  void Release();

  int64_t Cap() const { return cap_; }
  // Slots held now (granted waiters included).
  int64_t InFlight() const { return inUse_.load(std::memory_order_relaxed); }
  base::Duration Wait() const { return wait_; }
  // Callers waiting in line now.
  int64_t Waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  struct waiter;     // one parked Acquire
  bool take();       // one slot by compare-and-swap, ignoring the queue
  void grantFree();  // hands free slots to the oldest waiters
  void unlink(waiter* w);

  const int64_t cap_;
  const base::Duration wait_;
  std::atomic<int64_t> inUse_{0};
  // Waiters in arrival order (intrusive list) and their number, which the lock-free paths
  // read: TryAcquire refuses while anyone waits, Release looks for waiters only when some.
  std::mutex mu_;
  waiter* head_ = nullptr;
  waiter* tail_ = nullptr;
  std::atomic<int64_t> waiting_{0};
};

// A gate of `capacity` slots (at least 1) whose Acquire waits up to `wait` (0 or less: never).
base::Result<std::shared_ptr<Concurrency>> NewConcurrency(int64_t capacity, base::Duration wait);

}  // namespace vorn::ratelimit
