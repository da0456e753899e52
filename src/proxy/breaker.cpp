// The per-target circuit breaker.
#include "proxy/breaker.h"

#include <chrono>

namespace vorn::proxy {

int64_t SteadyNanos() {
  static_assert(std::chrono::steady_clock::is_steady);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Breaker::Breaker(int32_t threshold, int64_t cooldownNanos) : Breaker(threshold, cooldownNanos, nullptr) {}

Breaker::Breaker(int32_t threshold, int64_t cooldownNanos, Clock now)
    : threshold_(threshold < 1 ? 1 : threshold), cooldown_(cooldownNanos), now_(std::move(now)) {}

bool Breaker::cooledDown() const {
  int64_t t = now_ ? now_() : SteadyNanos();
  return t - openedAt_.load(std::memory_order_acquire) >= cooldown_;
}

bool Breaker::Ready() const {
  switch (State()) {
    case kClosed: return true;
    case kOpen: return cooledDown();
    default: return false;
  }
}

bool Breaker::Acquire() {
  int32_t s = State();
  if (s == kClosed) return true;
  if (s != kOpen || !cooledDown()) return false;
  // Only the caller whose swap succeeds becomes the probe.
  return state_.compare_exchange_strong(s, kHalfOpen, std::memory_order_acq_rel);
}

void Breaker::Success() {
  fails_.store(0, std::memory_order_relaxed);
  if (State() != kClosed) state_.store(kClosed, std::memory_order_release);
}

void Breaker::Failure() {
  int64_t t = now_ ? now_() : SteadyNanos();
  int32_t s = kHalfOpen;
  if (State() == kHalfOpen) {
    // The probe failed: a full new cool-down. The swap keeps two late reports of the same
    // probe from counting two openings.
    openedAt_.store(t, std::memory_order_release);
    if (state_.compare_exchange_strong(s, kOpen, std::memory_order_acq_rel))
      opens_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (fails_.fetch_add(1, std::memory_order_acq_rel) + 1 < threshold_) return;
  // Also re-arms the cool-down of a breaker that is already open.
  openedAt_.store(t, std::memory_order_release);
  s = kClosed;
  if (state_.compare_exchange_strong(s, kOpen, std::memory_order_acq_rel))
    opens_.fetch_add(1, std::memory_order_relaxed);
}

void Breaker::Neutral() {
  if (State() != kHalfOpen) return;
  int64_t t = now_ ? now_() : SteadyNanos();
  openedAt_.store(t - cooldown_, std::memory_order_release);
  int32_t s = kHalfOpen;
  state_.compare_exchange_strong(s, kOpen, std::memory_order_acq_rel);
}

}  // namespace vorn::proxy
