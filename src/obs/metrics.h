// The process's one metrics registry: counters, gauges and per-route request statistics,
// rendered in the Prometheus text exposition format (0.0.4). Registration, removal and
// exposition take the registry mutex briefly and may be called from any thread; counter
// increments and RouteStats::Observe are lock-free atomic additions from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/io.h"

namespace vorn::obs {

// A counter series. The registry keeps it for the process lifetime, so a handle taken by
// one configuration generation keeps counting in the next; increment with
// `c->fetch_add(1, std::memory_order_relaxed)`.
using CounterRef = std::shared_ptr<std::atomic<uint64_t>>;
using GaugeFunc = std::function<double()>;
// Label names and values alternating: {"service", "users", "target", "http://a:80"}.
// A trailing name without a value is ignored.
using Labels = std::initializer_list<std::string_view>;

// Upper bounds of the 15 finite duration buckets, in nanoseconds; the 16th is +Inf.
inline constexpr int kDurationBuckets = 16;
inline constexpr int64_t kBucketBoundsNanos[kDurationBuckets - 1] = {
    1'000'000,     2'500'000,     5'000'000,      10'000'000,     25'000'000,
    50'000'000,    100'000'000,   250'000'000,    500'000'000,    1'000'000'000,
    2'500'000'000, 5'000'000'000, 10'000'000'000, 30'000'000'000, 60'000'000'000};

// Request statistics of one route. Each bucket counts only its own interval.
struct alignas(64) RouteStats {
  std::atomic<uint64_t> codes[6]{};  // "other", "1xx" .. "5xx"
  std::atomic<uint64_t> hist[kDurationBuckets]{};
  std::atomic<uint64_t> sumNanos{0};
  std::atomic<uint64_t> bytesOut{0};
  std::atomic<uint64_t> bytesIn{0};

  // Records one finished request: status class, duration bucket, duration sum and the
  // positive byte counts, each a separate relaxed atomic addition.
  void Observe(int status, int64_t durationNanos, int64_t in, int64_t out);
};

// The bucket index (0..15) of a duration: the first whose bound is >= the duration.
int durationBucket(int64_t nanos);

class Metrics {
 public:
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The series' counter, created at zero on first registration.
  CounterRef Counter(std::string_view name, Labels labels = {});
  // Registers or replaces the value function of a gauge series. The function is called at
  // exposition time on the scraping thread without the registry mutex held. `owner`, when
  // given, marks whose series it is (see RemoveGauge).
  void Gauge(GaugeFunc fn, std::string_view name, Labels labels = {}, const void* owner = nullptr);
  // Removes a gauge series; absent series are ignored, and so is a series registered by
  // another owner than a non-null `owner` (an object replaced at a reload removes only what
  // its successor has not taken over). Once this returns (or a replacing Gauge call returns)
  // the old function is not running and will not be called again, so its owner may be
  // destroyed. Do not call it while holding a lock the function takes.
  void RemoveGauge(std::string_view name, Labels labels = {}, const void* owner = nullptr);
  // The statistics of a route, created on first use; callers fetch once and hold on.
  std::shared_ptr<RouteStats> Route(std::string_view name);

  // Writes the whole exposition. Write errors are ignored (the rest is skipped).
  void WritePrometheus(base::Writer& w);

 private:
  struct GaugeEntry;

  std::mutex mu;
  std::unordered_map<std::string, CounterRef> counters;
  std::unordered_map<std::string, std::shared_ptr<GaugeEntry>> gauges;
  std::unordered_map<std::string, std::shared_ptr<RouteStats>> routes;
  std::chrono::steady_clock::time_point start;
};

std::shared_ptr<Metrics> NewMetrics();

// The series key: the family alone, or family{name="value",...} with values in %q form.
std::string seriesKey(std::string_view name, Labels labels);

// Floating-point values of the exposition: shortest round-trip text, plain when the
// decimal exponent is in [-4, 5], else d.ddde±XX; "+Inf", "-Inf", "NaN".
std::string fmtFloat(double v);

// Process runtime figures exposed after the route families. Heap figures come from glibc's
// allocator statistics; the trim count is the number of times the process has handed free
// heap memory back to the system (the allocator's nearest thing to a reclamation cycle),
// which whoever trims reports through NoteHeapTrim.
void NoteHeapTrim();
uint64_t HeapTrims();

}  // namespace vorn::obs
