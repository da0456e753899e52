// AsyncWriter: buffers whole log lines in memory and writes them to its output in batches
// from one background thread, dropping (and counting) lines when the pending bytes would
// exceed the limit. Interface fixed here; implementation in async_writer.cpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/io.h"

namespace vorn::obs {

class AsyncWriter final : public base::Writer {
 public:
  // Starts the background thread. `max` is the byte limit of pending output.
  static std::shared_ptr<AsyncWriter> NewAsyncWriter(std::shared_ptr<base::Writer> out, int64_t max);
  ~AsyncWriter() override;  // closes

  // While open: always returns p.size(), buffered or dropped. After Close: out's result.
  base::Result<size_t> Write(std::string_view p) override;
  // Final flush, then stop the background thread; idempotent; not concurrently with itself.
  void Close();
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  AsyncWriter(std::shared_ptr<base::Writer> out, int64_t max);  // use NewAsyncWriter

  // For tests: the capacities of the pending buffer and of the spare one.
  std::pair<size_t, size_t> bufferCapacities() const;

 private:
  // Members chosen by the implementation (buffers, mutex, kick/stop/done signalling).
  struct State;
  std::unique_ptr<State> st_;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace vorn::obs
