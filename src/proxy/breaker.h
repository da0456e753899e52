// The per-target circuit breaker: after `threshold` consecutive failed attempts the target
// gets no traffic for a cool-down, then exactly one probe attempt decides whether it closes
// again or stays open for another cool-down.
//
// Threads: every method may be called from any thread at once; each transition is a single
// atomic store, add or compare-and-swap, and no lock is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace vorn::proxy {

class Breaker {
 public:
  static constexpr int32_t kClosed = 0;
  static constexpr int32_t kOpen = 1;
  static constexpr int32_t kHalfOpen = 2;

  // Returns nanoseconds; only differences between readings count.
  using Clock = std::function<int64_t()>;

  // Closed, no failures, reading SteadyNanos. A threshold below 1 counts as 1.
  Breaker(int32_t threshold, int64_t cooldownNanos);
  // The same with an injected clock (tests).
  Breaker(int32_t threshold, int64_t cooldownNanos, Clock now);

  // Could the target be admitted now? No side effect.
  bool Ready() const;
  // Admits one attempt; after the cool-down exactly one caller wins the half-open probe.
  bool Acquire();
  // The attempt got an answer below 500: closes the breaker from any state.
  void Success();
  // A transport error not caused by the client, or an answer of 500 and above.
  void Failure();
  // The client's own context ended: a half-open probe gives its slot back at once.
  void Neutral();

  int32_t State() const { return state_.load(std::memory_order_acquire); }
  uint64_t Opens() const { return opens_.load(std::memory_order_relaxed); }

 private:
  bool cooledDown() const;

  const int32_t threshold_;
  const int64_t cooldown_;
  std::atomic<int32_t> state_{kClosed};
  std::atomic<int32_t> fails_{0};
  std::atomic<int64_t> openedAt_{0};
  std::atomic<uint64_t> opens_{0};
  Clock now_;
};

// The monotonic clock (std::chrono::steady_clock) in nanoseconds: a cool-down lasts its
// length whatever the system clock does meanwhile.
int64_t SteadyNanos();

}  // namespace vorn::proxy
