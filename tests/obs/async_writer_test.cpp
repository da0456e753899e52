#include "obs/async_writer.h"

#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "recording_sink.h"

namespace vorn::obs {
namespace {

using testing::RecordingSink;
using Writes = std::vector<std::string>;

constexpr size_t KiB = 1024;

// A line of n bytes (n >= 1) ending in '\n'.
std::string line(size_t n, char c = 'x') { return std::string(n - 1, c) + "\n"; }

// Starts a writer and parks its background thread inside a write of "park\n" to the shut
// sink, so that nothing is flushed until the sink is opened.
std::shared_ptr<AsyncWriter> parkedWriter(const std::shared_ptr<RecordingSink>& sink, int64_t max) {
  sink->Shut();
  auto w = AsyncWriter::NewAsyncWriter(sink, max);
  (void)w->Write("park\n");  // queued: the tests look at what reaches the sink
  EXPECT_TRUE(sink->WaitFor([](const Writes& ws) { return ws.size() == 1; }));
  return w;
}

TEST(AsyncWriter, DropsALineLongerThanTheLimitEvenWhenEmpty) {
  auto sink = std::make_shared<RecordingSink>();
  auto w = AsyncWriter::NewAsyncWriter(sink, 10);
  auto n = w->Write(line(11));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 11u);
  EXPECT_EQ(w->Dropped(), 1u);
  EXPECT_EQ(w->Write(line(10)).value(), 10u);
  EXPECT_EQ(w->Dropped(), 1u);
  w->Close();
  EXPECT_EQ(sink->All(), line(10));
}

TEST(AsyncWriter, FullBufferDropsLinesOneByOneUntilAFlushEmptiesIt) {
  auto sink = std::make_shared<RecordingSink>();
  auto w = parkedWriter(sink, 100);

  EXPECT_EQ(w->Write(line(60, 'a')).value(), 60u);
  EXPECT_EQ(w->Write(line(40, 'b')).value(), 40u);  // exactly the limit: accepted
  EXPECT_EQ(w->Dropped(), 0u);
  EXPECT_EQ(w->Write(line(2, 'c')).value(), 2u);
  EXPECT_EQ(w->Dropped(), 1u);
  EXPECT_EQ(w->Write("d").value(), 1u);
  EXPECT_EQ(w->Dropped(), 2u);

  sink->Open();
  // The lines that waited arrive together, in one write.
  ASSERT_TRUE(sink->WaitFor([](const Writes& ws) { return ws.size() >= 2; }));
  EXPECT_EQ(sink->Writes()[1], line(60, 'a') + line(40, 'b'));

  EXPECT_EQ(w->Write(line(100, 'e')).value(), 100u);  // room again after the flush
  EXPECT_EQ(w->Dropped(), 2u);
  w->Close();
  EXPECT_EQ(sink->All(), "park\n" + line(60, 'a') + line(40, 'b') + line(100, 'e'));
}

TEST(AsyncWriter, LinesReachTheOutputWithoutClose) {
  auto sink = std::make_shared<RecordingSink>();
  auto w = AsyncWriter::NewAsyncWriter(sink, 8 << 20);
  // A single slow line comes out on the periodic flush.
  (void)w->Write("one\n");
  EXPECT_TRUE(sink->WaitForBytes(4));
  // A burst above the early-wake threshold comes out as well.
  std::string burst;
  for (int i = 0; i < 40; ++i) {
    (void)w->Write(line(KiB, 'b'));
    burst += line(KiB, 'b');
  }
  EXPECT_TRUE(sink->WaitForBytes(4 + burst.size()));
  EXPECT_EQ(sink->All(), "one\n" + burst);
  w->Close();
}

TEST(AsyncWriter, CloseWritesPendingLinesThenWritesGoStraightThrough) {
  auto sink = std::make_shared<RecordingSink>();
  auto w = AsyncWriter::NewAsyncWriter(sink, 8 << 20);
  (void)w->Write("a\n");
  (void)w->Write("b\n");
  w->Close();
  EXPECT_EQ(sink->All(), "a\nb\n");
  w->Close();  // a second Close returns at once
  EXPECT_EQ(sink->All(), "a\nb\n");

  // After Close a write reaches the sink before Write returns, with the sink's result.
  EXPECT_EQ(w->Write("late\n").value(), 5u);
  EXPECT_EQ(sink->Writes().back(), "late\n");
  auto broken = base::Error::New("write /dev/stdout: broken pipe");
  sink->FailWith(broken);
  auto r = w->Write("lost\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Same(broken));
  EXPECT_EQ(w->Dropped(), 0u);

  // Destroying an open writer closes it, flushing what is pending.
  auto sink2 = std::make_shared<RecordingSink>();
  (void)AsyncWriter::NewAsyncWriter(sink2, 100)->Write("pending\n");
  EXPECT_EQ(sink2->All(), "pending\n");
}

TEST(AsyncWriter, BufferGrownByABurstIsReplacedAfterItsFlush) {
  auto sink = std::make_shared<RecordingSink>();
  auto w = parkedWriter(sink, 8 << 20);
  EXPECT_EQ(w->bufferCapacities().first, 64 * KiB);

  for (size_t i = 0; i < 1536; ++i) (void)w->Write(line(KiB));  // 1.5 MiB while the output is stuck
  EXPECT_GT(w->bufferCapacities().first, 1024 * KiB);

  sink->Open();
  w->Close();
  EXPECT_EQ(sink->All().size(), 5 + 1536 * KiB);
  EXPECT_EQ(w->Dropped(), 0u);
  EXPECT_EQ(w->bufferCapacities(), std::make_pair(64 * KiB, 64 * KiB));
}

TEST(AsyncWriter, ConcurrentWritersLoseAndSplitNoLineAcrossClose) {
  auto sink = std::make_shared<RecordingSink>();
  auto w = AsyncWriter::NewAsyncWriter(sink, 8 << 20);
  constexpr int kThreads = 6;
  constexpr int kLines = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&w, t] {
      for (int n = 0; n < kLines; ++n) {
        // Lengths vary so that lines straddle batch boundaries.
        (void)w->Write(fmt::format("{} {} {}\n", t, n, std::string(n % 97, 'p')));
      }
    });
  }
  // Close while the writers are still busy: lines written before and after must all arrive.
  sink->WaitForBytes(64 * KiB);
  w->Close();
  for (auto& th : threads) th.join();
  EXPECT_EQ(w->Dropped(), 0u);

  std::map<int, int> next;  // per thread, the next line number expected
  for (const auto& batch : sink->Writes()) {
    ASSERT_FALSE(batch.empty());
    ASSERT_EQ(batch.back(), '\n') << "a write ended inside a line";
    size_t start = 0;
    while (start < batch.size()) {
      size_t end = batch.find('\n', start);
      std::string_view l(batch.data() + start, end - start);
      start = end + 1;
      int t = -1, n = -1;
      ASSERT_EQ(sscanf(std::string(l).c_str(), "%d %d", &t, &n), 2) << l;
      ASSERT_EQ(n, next[t]) << "thread " << t << " out of order or lost";
      ASSERT_EQ(l, fmt::format("{} {} {}", t, n, std::string(n % 97, 'p')));
      ++next[t];
    }
  }
  ASSERT_EQ(next.size(), size_t{kThreads});
  for (auto [t, n] : next) EXPECT_EQ(n, kLines) << "thread " << t;
}

}  // namespace
}  // namespace vorn::obs
