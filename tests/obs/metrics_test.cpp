/*
 * Tests the metrics registry and its Prometheus text output: counters keyed by name and label
 * pairs, gauges read from callbacks at scrape time, per-route statistics with status classes and a
 * duration histogram, and fixed runtime families at the end. Most tests scrape through expose,
 * which writes into a RecordingSink and splits the text into lines for exact comparison. Other
 * tests call durationBucket, fmtFloat and seriesKey directly. They also check that RemoveGauge
 * waits for a gauge call in progress, that concurrent observers and scrapes lose no counts, and
 * that output goes out in blocks and stops after a failed write.
 */
#include "obs/metrics.h"

#include <cmath>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "recording_sink.h"

namespace vorn::obs {
namespace {

using testing::RecordingSink;

// Splits on newlines; a trailing newline adds no empty last element, and a final piece without a
// newline is kept.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A complete exposition must end in a newline.
std::vector<std::string> expose(Metrics& m) {
  RecordingSink sink;
  m.WritePrometheus(sink);
  std::string all = sink.All();
  EXPECT_EQ(all.back(), '\n');
  return lines(all);
}

// The route families of one route with the given non-cumulative bucket counts.
void appendRoute(std::vector<std::string>& want, std::string_view route, const uint64_t (&hist)[16],
                 std::string_view sum) {
  // These are the 15 finite upper bounds in seconds; hist holds 16 counts, and the last one is for
  // durations above 60 s, which appear only in +Inf.
  static const char* bounds[] = {"0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
                                 "0.5",   "1",      "2.5",   "5",    "10",    "30",   "60"};
  // Prometheus buckets are cumulative, so each line carries the running total; for api the counts
  // 1,1 then a 1 at index 11 and at 15 give 1, 2, 2, ... 3 at le="5", and 4 for +Inf and count.
  uint64_t cum = 0;
  for (int i = 0; i < 15; ++i) {
    cum += hist[i];
    want.push_back(fmt::format("vorn_request_duration_seconds_bucket{{route={},le=\"{}\"}} {}", route, bounds[i], cum));
  }
  cum += hist[15];
  want.push_back(fmt::format("vorn_request_duration_seconds_bucket{{route={},le=\"+Inf\"}} {}", route, cum));
  want.push_back(fmt::format("vorn_request_duration_seconds_sum{{route={}}} {}", route, sum));
  want.push_back(fmt::format("vorn_request_duration_seconds_count{{route={}}} {}", route, cum));
}

// Counter families come first, then gauge families, each sorted by name with series sorted by key.
// Then come the three route families, routes sorted by name, and the runtime families.
// requests_total lists "other" before the classes and skips zero classes, while the bytes and
// histogram families list every route.
TEST(Metrics, ExpositionLineByLine) {
  Metrics m;
  // The same name and labels reach one series, so auth sums to 2 + 1 = 3.
  m.Counter("vorn_rejected_total", {"reason", "rate_limit"})->fetch_add(1);
  m.Counter("vorn_rejected_total", {"reason", "auth"})->fetch_add(2);
  m.Counter("vorn_rejected_total", {"reason", "auth"})->fetch_add(1);  // same series again
  // A counter that was looked up but never incremented is still written, with value 0.
  m.Counter("vorn_panics_total");
  // A trailing label name with no value is dropped, and quote and backslash in values are escaped.
  m.Counter("vorn_upstream_requests_total", {"service", "a\"b", "target", "c\\d", "dangling"})->fetch_add(7);
  m.Gauge([] { return 2.5; }, "vorn_inflight_requests");
  m.Gauge([] { return 0.0; }, "vorn_idp_ready", {"provider", "corp"});
  // Registering the same series again replaces the callback, so 1 is shown and not 0.
  m.Gauge([] { return 1.0; }, "vorn_idp_ready", {"provider", "corp"});  // replaces
  m.Gauge([] { return 3e6; }, "vorn_idp_ready", {"provider", "back\\slash"});

  auto api = m.Route("api");
  // Negative byte counts add nothing: in is 10 + 5 = 15 and out is 20 + 1 = 21. The sum is 1000000
  // + 1000001 + 61000000000 + 3000000000 ns = 64.002000001 s, and statuses 0 and 600 both count as
  // "other".
  api->Observe(200, 1'000'000, 10, 20);       // exactly 1 ms: first bucket
  api->Observe(404, 1'000'001, 0, -5);        // just above: second bucket; no bytes
  api->Observe(0, 61'000'000'000LL, 5, 0);    // +Inf only
  api->Observe(600, 3'000'000'000LL, -1, 1);  // "other"; 5 s bucket
  // A route with no observations still gets zero byte lines and a zero histogram but no
  // requests_total line.
  m.Route("idle");
  m.Route("q\"uote")->Observe(201, 0, 0, 0);
  EXPECT_EQ(m.Route("api"), api);  // the same statistics on every lookup

  std::vector<std::string> want = {
      "# TYPE vorn_panics_total counter",
      "vorn_panics_total 0",
      "# TYPE vorn_rejected_total counter",
      "vorn_rejected_total{reason=\"auth\"} 3",
      "vorn_rejected_total{reason=\"rate_limit\"} 1",
      "# TYPE vorn_upstream_requests_total counter",
      "vorn_upstream_requests_total{service=\"a\\\"b\",target=\"c\\\\d\"} 7",
      "# TYPE vorn_idp_ready gauge",
      "vorn_idp_ready{provider=\"back\\\\slash\"} 3e+06",
      "vorn_idp_ready{provider=\"corp\"} 1",
      "# TYPE vorn_inflight_requests gauge",
      "vorn_inflight_requests 2.5",
      "# TYPE vorn_requests_total counter",
      "vorn_requests_total{route=\"api\",code=\"other\"} 2",
      "vorn_requests_total{route=\"api\",code=\"2xx\"} 1",
      "vorn_requests_total{route=\"api\",code=\"4xx\"} 1",
      "vorn_requests_total{route=\"q\\\"uote\",code=\"2xx\"} 1",
      "# TYPE vorn_request_bytes_total counter",
      "vorn_request_bytes_total{route=\"api\",direction=\"in\"} 15",
      "vorn_request_bytes_total{route=\"api\",direction=\"out\"} 21",
      "vorn_request_bytes_total{route=\"idle\",direction=\"in\"} 0",
      "vorn_request_bytes_total{route=\"idle\",direction=\"out\"} 0",
      "vorn_request_bytes_total{route=\"q\\\"uote\",direction=\"in\"} 0",
      "vorn_request_bytes_total{route=\"q\\\"uote\",direction=\"out\"} 0",
      "# TYPE vorn_request_duration_seconds histogram",
  };
  appendRoute(want, "\"api\"", {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1}, "64.002000001");
  appendRoute(want, "\"idle\"", {}, "0");
  appendRoute(want, "\"q\\\"uote\"", {1}, "0");

  // The helper thread stays alive through the scrape, so process_threads sees at least two
  // threads.
  std::latch stop(1);
  std::thread helper([&] { stop.wait(); });
  std::vector<std::string> got = expose(m);
  stop.count_down();
  helper.join();
  // Ten extra lines: five runtime families, each with a type line and one value line.
  ASSERT_EQ(got.size(), want.size() + 10);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "line " << i + 1;

  // Runtime figures and uptime close the exposition, each with its own type line.
  const std::pair<const char*, const char*> tail[] = {{"process_threads", "gauge"},
                                                      {"process_heap_inuse_bytes", "gauge"},
                                                      {"process_heap_obtained_bytes", "gauge"},
                                                      {"process_heap_trims_total", "counter"},
                                                      {"process_uptime_seconds", "gauge"}};
  size_t at = want.size();
  for (const auto& [name, kind] : tail) {
    EXPECT_EQ(got[at], fmt::format("# TYPE {} {}", name, kind));
    std::string prefix = std::string(name) + " ";
    ASSERT_EQ(got[at + 1].rfind(prefix, 0), 0u) << got[at + 1];
    std::string value = got[at + 1].substr(prefix.size());
    if (std::string_view(name) != "process_uptime_seconds") {
      // All runtime values other than uptime are plain non-negative integers.
      EXPECT_EQ(value.find_first_not_of("0123456789"), std::string::npos) << got[at + 1];
    } else {
      double up = std::stod(value);
      EXPECT_GE(up, 0);
      EXPECT_LT(up, 60);
    }
    at += 2;
  }
  // The offset 16 skips "process_threads " to the number.
  EXPECT_GE(std::stoull(got[want.size() + 1].substr(16)), 2u);  // counts the helper thread below
}

// The three route families keep their type lines with no series, followed by the ten runtime
// lines, for 13 in all.
TEST(Metrics, EmptyRegistryStillWritesTheFixedFamilies) {
  Metrics m;
  std::vector<std::string> got = expose(m);
  ASSERT_EQ(got.size(), 13u);
  EXPECT_EQ(got[0], "# TYPE vorn_requests_total counter");
  EXPECT_EQ(got[1], "# TYPE vorn_request_bytes_total counter");
  EXPECT_EQ(got[2], "# TYPE vorn_request_duration_seconds histogram");
  EXPECT_EQ(got[3], "# TYPE process_threads gauge");
  EXPECT_EQ(got[11], "# TYPE process_uptime_seconds gauge");
}

// Codes 100 to 599 are indexed by their hundreds digit and all others go to index 0. A bucket's
// upper bound is inclusive, negative durations fall into the first bucket, and anything past 60 s
// goes to the last one.
TEST(RouteStats, StatusClassesAndBuckets) {
  struct Case {
    int status;
    int code;
  };
  const Case classes[] = {{200, 2}, {299, 2}, {404, 4}, {101, 1},  {302, 3}, {503, 5},
                          {0, 0},   {99, 0},  {600, 0}, {-200, 0}, {999, 0}};
  for (const auto& c : classes) {
    RouteStats rs;
    rs.Observe(c.status, 0, 0, 0);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(rs.codes[i].load(), i == c.code ? 1u : 0u) << c.status << " class " << i;
  }

  struct Bucket {
    int64_t nanos;
    int bucket;
  };
  const Bucket buckets[] = {
      {-5, 0},
      {0, 0},
      {1'000'000, 0},
      {1'000'001, 1},
      {2'500'000, 1},
      {2'500'001, 2},
      {999'999'999, 9},
      {1'000'000'000, 9},
      {1'000'000'001, 10},
      {60'000'000'000, 14},
      {60'000'000'001, 15},
      {61'000'000'000, 15},
      {std::numeric_limits<int64_t>::max(), 15},
  };
  for (const auto& b : buckets) EXPECT_EQ(durationBucket(b.nanos), b.bucket) << b.nanos;
  // Each bound falls in its own bucket and one nanosecond more falls in the next.
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(durationBucket(kBucketBoundsNanos[i]), i);
    EXPECT_EQ(durationBucket(kBucketBoundsNanos[i] + 1), i + 1);
  }
}

// Plain form holds from 0.0001 up to below 1e6, with exponent form outside that range using at
// least two exponent digits, such as 5e-05 and 1e+06. Digits are the shortest that round-trip, and
// infinities and NaN use Prometheus spellings.
TEST(FmtFloat, Forms) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {60, "60"},
      {0.001, "0.001"},
      {0.0025, "0.0025"},
      {12.345, "12.345"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00005, "5e-05"},
      {999999, "999999"},
      {123456.7, "123456.7"},
      {100000, "100000"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {1e-300, "1e-300"},
      {-2.5, "-2.5"},
      {-1e6, "-1e+06"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtFloat(c.v), c.text);
}

// No labels, or only an unpaired name, gives the bare name. Values escape quote, backslash and
// newline, and the unpaired trailing name is ignored, so both calls to Counter return the same
// series.
TEST(Metrics, SeriesKeys) {
  EXPECT_EQ(seriesKey("x", {}), "x");
  EXPECT_EQ(seriesKey("x", {"only_name"}), "x");
  EXPECT_EQ(seriesKey("x", {"a", "1", "b", "\"\\\n"}), "x{a=\"1\",b=\"\\\"\\\\\\n\"}");
  Metrics m;
  EXPECT_EQ(m.Counter("x", {"a", "1", "b"}), m.Counter("x", {"a", "1"}));
  EXPECT_NE(m.Counter("x", {"a", "1"}), m.Counter("x", {"a", "2"}));
}

// Matches a line by its prefix.
bool hasLine(const std::vector<std::string>& ls, std::string_view prefix) {
  for (const auto& l : ls) {
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Removing a series that is absent does nothing; removing the last series of a family also removes
// its type line.
TEST(Metrics, RemoveGauge) {
  Metrics m;
  m.Gauge([] { return 1.0; }, "vorn_upstream_healthy", {"service", "s", "target", "t1"});
  m.Gauge([] { return 0.0; }, "vorn_upstream_healthy", {"service", "s", "target", "t2"});
  m.RemoveGauge("vorn_upstream_healthy", {"service", "s", "target", "t1"});
  m.RemoveGauge("vorn_upstream_healthy", {"service", "s", "target", "absent"});
  std::vector<std::string> got = expose(m);
  EXPECT_FALSE(hasLine(got, "vorn_upstream_healthy{service=\"s\",target=\"t1\"}"));
  EXPECT_TRUE(hasLine(got, "vorn_upstream_healthy{service=\"s\",target=\"t2\"} 0"));
  m.RemoveGauge("vorn_upstream_healthy", {"service", "s", "target", "t2"});
  got = expose(m);
  EXPECT_FALSE(hasLine(got, "# TYPE vorn_upstream_healthy"));
}

// An owner may free what its gauge reads as soon as RemoveGauge returns, even while a
// scrape is inside the function (the sanitizer build catches a read after free).
TEST(Metrics, RemoveGaugeWaitsForACallInProgress) {
  Metrics m;
  // The gauge reads heap state that the owner thread frees right after RemoveGauge returns.
  auto* state = new std::atomic<int>(42);
  // entered reports that the scrape is inside the callback, and release holds it there.
  std::latch entered(1), release(1);
  std::atomic<bool> finished{false};
  m.Gauge(
      [&, state] {
        entered.count_down();
        release.wait();
        double v = state->load();
        finished = true;
        return v;
      },
      "owned");
  std::vector<std::string> scraped;
  std::thread scraper([&] { scraped = expose(m); });
  entered.wait();
  std::atomic<bool> removed{false};
  std::thread owner([&] {
    m.RemoveGauge("owned");
    EXPECT_TRUE(finished.load());
    delete state;
    removed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the owner reach the wait
  // After the pause the owner is still blocked inside RemoveGauge because the callback has not
  // returned.
  EXPECT_FALSE(removed.load());
  release.count_down();
  owner.join();
  scraper.join();
  // The scrape in flight still got the value from the callback.
  EXPECT_TRUE(hasLine(scraped, "owned 42"));
  EXPECT_FALSE(hasLine(expose(m), "owned"));
}

TEST(Metrics, ConcurrentObserversAndScrapes) {
  Metrics m;
  constexpr int kThreads = 8, kPerThread = 20000;
  auto rs = m.Route("r");
  auto c = m.Counter("hits");
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done.load()) {
      RecordingSink sink;
      m.WritePrometheus(sink);
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      auto mine = m.Route("r");  // concurrent lookups of the same route
      for (int i = 0; i < kPerThread; ++i) {
        // Statuses cycle through 200, 300, 400 and 500, so each class gets a quarter; each
        // observation adds 1 byte in and 2 out.
        mine->Observe(200 + 100 * (i % 4), int64_t{i} * 1000, 1, 2);
        c->fetch_add(1, std::memory_order_relaxed);
      }
      m.Counter("per_thread", {"t", std::to_string(t)})->fetch_add(1);
    });
  }
  for (auto& t : ts) t.join();
  done = true;
  scraper.join();

  constexpr uint64_t total = uint64_t{kThreads} * kPerThread;
  EXPECT_EQ(c->load(), total);
  uint64_t codes = 0, hist = 0;
  for (auto& x : rs->codes) codes += x.load();
  for (auto& x : rs->hist) hist += x.load();
  EXPECT_EQ(codes, total);
  EXPECT_EQ(hist, total);
  EXPECT_EQ(rs->codes[2].load(), total / 4);
  EXPECT_EQ(rs->bytesIn.load(), total);
  EXPECT_EQ(rs->bytesOut.load(), 2 * total);
  // Each thread adds i * 1000 ns for i below kPerThread, which is kPerThread * (kPerThread - 1) /
  // 2 * 1000.
  uint64_t perThreadSum = uint64_t{kPerThread} * (kPerThread - 1) / 2 * 1000;
  EXPECT_EQ(rs->sumNanos.load(), kThreads * perThreadSum);
  std::vector<std::string> got = expose(m);
  EXPECT_TRUE(hasLine(got, fmt::format("vorn_request_duration_seconds_count{{route=\"r\"}} {}", total)));
  EXPECT_TRUE(hasLine(got, fmt::format("hits {}", total)));
}

// Fifty routes produce enough text for several writes. Every write except the last is at least
// 4096 bytes and below 4096 + 512, so output is gathered and sent once it passes 4096 bytes.
TEST(Metrics, OutputInBlocksAndWriteErrorsIgnored) {
  Metrics m;
  for (int i = 0; i < 50; ++i) m.Route(fmt::format("route-{:02}", i))->Observe(200, 1, 1, 1);
  RecordingSink sink;
  m.WritePrometheus(sink);
  auto writes = sink.Writes();
  ASSERT_GT(writes.size(), 5u);
  for (size_t i = 0; i + 1 < writes.size(); ++i) {
    EXPECT_GE(writes[i].size(), 4096u);
    EXPECT_LT(writes[i].size(), 4096u + 512);
  }
  RecordingSink failing;
  failing.FailWith(base::Error::New("broken pipe"));
  m.WritePrometheus(failing);
  EXPECT_EQ(failing.Writes().size(), 1u);  // the rest is dropped after the first failure
}

}  // namespace
}  // namespace vorn::obs
