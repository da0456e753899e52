/*
 * Implements the metrics registry whose counters, gauges and route statistics live in three maps
 * under one mutex. WritePrometheus copies handles out of those maps under the mutex and renders
 * after releasing it. Gauge functions therefore run without the registry lock, and each
 * GaugeEntry's own callMu lets Gauge and RemoveGauge wait out a call in progress. Counters and
 * RouteStats are plain atomics read with relaxed loads, so one exposition can mix values from
 * slightly different moments. Series keys sort the output and carry their family before '{', which
 * drives the TYPE lines.
 */
#include "obs/metrics.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"

namespace vorn::obs {

void RouteStats::Observe(int status, int64_t durationNanos, int64_t in, int64_t out) {
  // Integer division gives the status class: 404 gives 4, so "4xx". Statuses 0, 600 or -150 give
  // 0, 6 or -1, all of which fall into slot 0, "other".
  int cls = status / 100;
  codes[cls >= 1 && cls <= 5 ? cls : 0].fetch_add(1, std::memory_order_relaxed);
  hist[durationBucket(durationNanos)].fetch_add(1, std::memory_order_relaxed);
  // Callers measure with the monotonic clock, so durations are not negative; one that were
  // would subtract from the sum (modular addition) rather than add a huge value.
  sumNanos.fetch_add(static_cast<uint64_t>(durationNanos), std::memory_order_relaxed);
  if (in > 0) bytesIn.fetch_add(static_cast<uint64_t>(in), std::memory_order_relaxed);
  if (out > 0) bytesOut.fetch_add(static_cast<uint64_t>(out), std::memory_order_relaxed);
}

int durationBucket(int64_t nanos) {
  // Bisection over the 15 finite bounds. Comparing whole nanoseconds gives the same answer
  // as comparing seconds as floats: every bound is a whole number of nanoseconds and a
  // duration one nanosecond above a bound differs from it far beyond float precision.
  int lo = 0, hi = kDurationBuckets - 1;
  // Finds the first bound that is >= nanos, so a duration equal to a bound counts in that bound's
  // bucket. For example, 3'000'000 ns is past 2.5 ms but not past 5 ms, so it lands in index 2.
  // Because mid stays below hi, index 15 is never compared, and anything over 60 s ends there
  // (+Inf).
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (kBucketBoundsNanos[mid] >= nanos) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

std::string seriesKey(std::string_view name, Labels labels) {
  std::string key(name);
  // With an odd count the last name is dropped: {"a","x","b"} yields name{a="x"} with the value
  // quoted by base::Quote. Labels keep the order given, so the same pairs in another order make a
  // different key.
  size_t pairs = labels.size() / 2;
  if (pairs == 0) return key;
  key += '{';
  auto it = labels.begin();
  for (size_t i = 0; i < pairs; ++i) {
    if (i > 0) key += ',';
    key.append(*it++);
    key += '=';
    key += base::Quote(*it++);
  }
  key += '}';
  return key;
}

std::string fmtFloat(double v) {
  if (std::isnan(v)) return "NaN";
  // Infinities are the only values beyond the largest finite double.
  if (v > std::numeric_limits<double>::max()) return "+Inf";
  if (v < -std::numeric_limits<double>::max()) return "-Inf";
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e±XX.
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(res.ptr - sci));
  size_t e = s.find('e');
  int exp = 0;
  // std::from_chars accepts a leading '-' but not '+', so a plus sign after 'e' is skipped. For
  // example, "1.23456e+04" reads exp 4.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  // Exponents in [-4, 5] are rewritten without 'e'. 12345.6 gives digits "123456" and intLen 5, so
  // "12345.6". 100 ("1e+02") is padded to "100". 0.00012 ("1.2e-04") becomes "0." plus three zeros
  // plus "12". 1e6 stays "1e+06".
  if (exp < -4 || exp > 5) return std::string(s);
  std::string_view mant = s.substr(0, e);
  std::string out;
  if (mant.front() == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  size_t intLen = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out.append(digits, 0, intLen);
    out += '.';
    out.append(digits, intLen);
  }
  return out;
}

namespace {

std::atomic<uint64_t> gHeapTrims{0};

// Output buffered in blocks of about 4 KiB; after the first failed write the rest is
// dropped (the scraper has gone).
class BlockWriter {
 public:
  // The reserve leaves room for a line that crosses the 4 KiB mark before line() flushes.
  explicit BlockWriter(base::Writer& w) : w_(w) { buf_.reserve(kBlock + 512); }
  // Writes whatever partial block is left when the writer goes out of scope at the end of
  // WritePrometheus.
  ~BlockWriter() { flush(); }

  template <typename... Args>
  void line(fmt::format_string<Args...> f, Args&&... args) {
    fmt::format_to(fmt::appender(buf_), f, std::forward<Args>(args)...);
    buf_.push_back('\n');
    if (buf_.size() >= kBlock) flush();
  }

  void flush() {
    // Once a write fails, later blocks are discarded, but the buffer is still cleared so it does
    // not grow.
    if (buf_.size() != 0 && !failed_) failed_ = !w_.Write(std::string_view(buf_.data(), buf_.size())).has_value();
    buf_.clear();
  }

 private:
  static constexpr size_t kBlock = 4096;
  base::Writer& w_;
  fmt::memory_buffer buf_;
  bool failed_ = false;
};

// A key without '{' is its own family.
std::string_view familyOf(std::string_view key) { return key.substr(0, key.find('{')); }

// "Threads:" of /proc/self/status; at least 1 (this thread).
uint64_t liveThreads() {
  // Any open, read or parse failure reports 1. Only the first 4095 bytes from a single read are
  // searched.
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 1;
  std::string_view s(buf, static_cast<size_t>(n));
  // The leading newline anchors the match at the start of a line. The 9 skipped below is the
  // length of "\nThreads:".
  size_t p = s.find("\nThreads:");
  if (p == std::string_view::npos) return 1;
  p += 9;
  while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) ++p;
  uint64_t v = 0;
  std::from_chars(s.data() + p, s.data() + s.size(), v);
  return std::max<uint64_t>(v, 1);
}

// Indexed by the same class slot that RouteStats::Observe computes.
const char* const kClassNames[6] = {"other", "1xx", "2xx", "3xx", "4xx", "5xx"};

template <typename Map>
std::vector<std::string> sortedKeys(const Map& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

void NoteHeapTrim() { gHeapTrims.fetch_add(1, std::memory_order_relaxed); }
uint64_t HeapTrims() { return gHeapTrims.load(std::memory_order_relaxed); }

// A gauge's function with the lock that lets removal wait out a call in progress.
struct Metrics::GaugeEntry {
  std::mutex callMu;
  bool removed = false;  // under callMu
  GaugeFunc fn;
  const void* owner = nullptr;

  // Taking callMu blocks until a gauge call running in WritePrometheus finishes. After that,
  // removed stops later calls from the snapshot.
  void retire() {
    std::lock_guard lk(callMu);
    removed = true;
  }
};

Metrics::Metrics() : start(std::chrono::steady_clock::now()) {}

std::shared_ptr<Metrics> NewMetrics() { return std::make_shared<Metrics>(); }

CounterRef Metrics::Counter(std::string_view name, Labels labels) {
  std::string key = seriesKey(name, labels);
  std::lock_guard lk(mu);
  CounterRef& c = counters[std::move(key)];
  // The map default-constructs a null pointer for a new key, so the atomic is created only on
  // first registration.
  if (!c) c = std::make_shared<std::atomic<uint64_t>>(0);
  return c;
}

void Metrics::Gauge(GaugeFunc fn, std::string_view name, Labels labels, const void* owner) {
  auto entry = std::make_shared<GaugeEntry>();
  entry->fn = std::move(fn);
  entry->owner = owner;
  std::string key = seriesKey(name, labels);
  std::shared_ptr<GaugeEntry> old;
  {
    std::lock_guard lk(mu);
    old = std::exchange(gauges[std::move(key)], std::move(entry));
  }
  // Retiring happens after mu is released, so waiting on a slow gauge call does not hold up other
  // registry users.
  if (old) old->retire();
}

void Metrics::RemoveGauge(std::string_view name, Labels labels, const void* owner) {
  std::string key = seriesKey(name, labels);
  std::shared_ptr<GaugeEntry> old;
  {
    std::lock_guard lk(mu);
    auto it = gauges.find(key);
    if (it == gauges.end()) return;
    // A non-null owner that no longer matches means a newer registration replaced this series, and
    // that one is left in place.
    if (owner != nullptr && it->second->owner != owner) return;  // taken over by a successor
    old = std::move(it->second);
    gauges.erase(it);
  }
  old->retire();
}

std::shared_ptr<RouteStats> Metrics::Route(std::string_view name) {
  std::lock_guard lk(mu);
  auto it = routes.find(std::string(name));
  if (it == routes.end()) it = routes.emplace(std::string(name), std::make_shared<RouteStats>()).first;
  return it->second;
}

void Metrics::WritePrometheus(base::Writer& w) {
  std::vector<std::pair<std::string, uint64_t>> counterVals;
  std::vector<std::pair<std::string, std::shared_ptr<GaugeEntry>>> gaugeFns;
  std::vector<std::pair<std::string, std::shared_ptr<RouteStats>>> routeStats;
  {
    std::lock_guard lk(mu);
    for (auto& k : sortedKeys(counters)) {
      uint64_t v = counters[k]->load(std::memory_order_relaxed);
      counterVals.emplace_back(std::move(k), v);
    }
    for (auto& k : sortedKeys(gauges)) {
      // Copying the shared_ptr keeps the entry alive while it is rendered, even if it is removed
      // from the map meanwhile.
      auto fn = gauges[k];
      gaugeFns.emplace_back(std::move(k), std::move(fn));
    }
    for (auto& k : sortedKeys(routes)) {
      auto rs = routes[k];
      routeStats.emplace_back(std::move(k), std::move(rs));
    }
  }

  BlockWriter out(w);
  std::string_view prevFamily;
  bool havePrev = false;
  // A TYPE line is written whenever a series' family differs from the one before it. prevFamily
  // points into the snapshot vectors, which outlive the lambda.
  auto typeLine = [&](std::string_view key, std::string_view kind) {
    std::string_view fam = familyOf(key);
    if (!havePrev || fam != prevFamily) out.line("# TYPE {} {}", fam, kind);
    prevFamily = fam;
    havePrev = true;
  };

  for (const auto& [key, v] : counterVals) {
    typeLine(key, "counter");
    out.line("{} {}", key, v);
  }
  for (const auto& [key, g] : gaugeFns) {
    std::optional<double> v;
    {
      // The call runs under callMu so that a concurrent retire waits for it.
      std::lock_guard lk(g->callMu);
      if (!g->removed) v = g->fn();
    }
    if (!v) continue;  // removed since the snapshot
    typeLine(key, "gauge");
    out.line("{} {}", key, fmtFloat(*v));
  }

  std::vector<std::string> quoted;
  quoted.reserve(routeStats.size());
  // Route names are quoted once and reused by all three route families.
  for (const auto& [name, rs] : routeStats) quoted.push_back(base::Quote(name));

  out.line("# TYPE vorn_requests_total counter");
  for (size_t i = 0; i < routeStats.size(); ++i) {
    for (int c = 0; c < 6; ++c) {
      uint64_t n = routeStats[i].second->codes[c].load(std::memory_order_relaxed);
      // Classes with no requests are omitted, while both byte directions are always written.
      if (n != 0) out.line("vorn_requests_total{{route={},code=\"{}\"}} {}", quoted[i], kClassNames[c], n);
    }
  }
  out.line("# TYPE vorn_request_bytes_total counter");
  for (size_t i = 0; i < routeStats.size(); ++i) {
    const RouteStats& rs = *routeStats[i].second;
    out.line("vorn_request_bytes_total{{route={},direction=\"in\"}} {}", quoted[i],
             rs.bytesIn.load(std::memory_order_relaxed));
    out.line("vorn_request_bytes_total{{route={},direction=\"out\"}} {}", quoted[i],
             rs.bytesOut.load(std::memory_order_relaxed));
  }
  // Built once. For example, 1'000'000 ns / 1e9 renders as "0.001" and 2'500'000'000 ns as "2.5".
  static const std::vector<std::string> bounds = [] {
    std::vector<std::string> b;
    for (int64_t ns : kBucketBoundsNanos) b.push_back(fmtFloat(static_cast<double>(ns) / 1e9));
    return b;
  }();
  out.line("# TYPE vorn_request_duration_seconds histogram");
  for (size_t i = 0; i < routeStats.size(); ++i) {
    const RouteStats& rs = *routeStats[i].second;
    uint64_t cum = 0;
    // Each stored bucket counts only its own interval, so they are summed here into the cumulative
    // le buckets. hist {2, 3, ...} gives le="0.001" 2 and le="0.0025" 5.
    for (int b = 0; b < kDurationBuckets - 1; ++b) {
      cum += rs.hist[b].load(std::memory_order_relaxed);
      out.line("vorn_request_duration_seconds_bucket{{route={},le=\"{}\"}} {}", quoted[i], bounds[b], cum);
    }
    cum += rs.hist[kDurationBuckets - 1].load(std::memory_order_relaxed);
    out.line("vorn_request_duration_seconds_bucket{{route={},le=\"+Inf\"}} {}", quoted[i], cum);
    out.line("vorn_request_duration_seconds_sum{{route={}}} {}", quoted[i],
             fmtFloat(static_cast<double>(rs.sumNanos.load(std::memory_order_relaxed)) / 1e9));
    // The count reuses the +Inf total. The sum is read separately, so the two may disagree
    // slightly under load.
    out.line("vorn_request_duration_seconds_count{{route={}}} {}", quoted[i], cum);
  }

  // Runtime figures of a C++ process on glibc's allocator.
  struct mallinfo2 mi = ::mallinfo2();
  out.line("# TYPE process_threads gauge");
  out.line("process_threads {}", liveThreads());
  out.line("# TYPE process_heap_inuse_bytes gauge");
  // Bytes allocated from the arenas plus mmapped blocks. The next figure instead uses the arena
  // size obtained from the system.
  out.line("process_heap_inuse_bytes {}", mi.uordblks + mi.hblkhd);
  out.line("# TYPE process_heap_obtained_bytes gauge");
  out.line("process_heap_obtained_bytes {}", mi.arena + mi.hblkhd);
  out.line("# TYPE process_heap_trims_total counter");
  out.line("process_heap_trims_total {}", HeapTrims());

  // Uptime is measured on the steady clock from the registry's construction.
  std::chrono::duration<double> up = std::chrono::steady_clock::now() - start;
  out.line("# TYPE process_uptime_seconds gauge");
  out.line("process_uptime_seconds {}", fmtFloat(up.count()));
}

}  // namespace vorn::obs
