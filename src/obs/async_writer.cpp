// AsyncWriter: callers append whole lines to `buf` under one short lock; a background thread
// swaps `buf` with `spare` and writes the batch outside the lock, every 50 ms or as soon as
// 32 KiB are pending.
#include "obs/async_writer.h"

#include <chrono>
#include <utility>

namespace vorn::obs {

namespace {

constexpr size_t kInitialCapacity = size_t{64} * 1024;
constexpr size_t kWakeAt = size_t{32} * 1024;         // pending bytes that wake the thread early
constexpr size_t kLargestKept = size_t{1024} * 1024;  // larger batches are given back after a flush
constexpr std::chrono::milliseconds kFlushPeriod{50};

std::string newBuffer() {
  std::string b;
  b.reserve(kInitialCapacity);
  return b;
}

}  // namespace

struct AsyncWriter::State {
  std::shared_ptr<base::Writer> out;
  int64_t max;

  mutable std::mutex mu;            // guards everything below
  std::string buf = newBuffer();    // accepted, not yet handed to out
  std::string spare = newBuffer();  // empty; becomes buf at the next flush
  std::condition_variable wake;     // kick or stop
  bool kicked = false;              // a kick is pending (kicks coalesce into one)
  bool stopping = false;
  bool closed = false;

  std::thread thread;  // the background task; joining it is waiting for "done"

  void run();
  void flush();
};

void AsyncWriter::State::run() {
  auto nextTick = std::chrono::steady_clock::now() + kFlushPeriod;
  std::unique_lock lock(mu);
  for (;;) {
    bool woken = wake.wait_until(lock, nextTick, [&] { return kicked || stopping; });
    if (stopping) break;
    if (woken) {
      kicked = false;
    } else {
      // A tick. Ticks missed while a slow write ran are not made up.
      nextTick += kFlushPeriod;
      auto now = std::chrono::steady_clock::now();
      if (nextTick <= now) nextTick = now + kFlushPeriod;
    }
    lock.unlock();
    flush();
    lock.lock();
  }
  lock.unlock();
  flush();  // the final flush
}

// Only the background thread calls flush, so at most one runs at a time.
void AsyncWriter::State::flush() {
  std::string batch;
  {
    std::lock_guard lock(mu);
    if (buf.empty()) return;  // an idle tick
    batch.swap(buf);          // batch: the pending bytes
    buf.swap(spare);          // buf: the empty spare
  }
  // A failed or short write loses this batch only; there is nobody to report it to.
  (void)out->Write(batch);
  if (batch.capacity() > kLargestKept) {
    batch = newBuffer();  // release the memory of a burst
  } else {
    batch.clear();
  }
  std::lock_guard lock(mu);
  spare.swap(batch);
}

std::shared_ptr<AsyncWriter> AsyncWriter::NewAsyncWriter(std::shared_ptr<base::Writer> out, int64_t max) {
  return std::make_shared<AsyncWriter>(std::move(out), max);
}

AsyncWriter::AsyncWriter(std::shared_ptr<base::Writer> out, int64_t max) : st_(std::make_unique<State>()) {
  st_->out = std::move(out);
  st_->max = max;
  st_->thread = std::thread([s = st_.get()] { s->run(); });
}

AsyncWriter::~AsyncWriter() { Close(); }

base::Result<size_t> AsyncWriter::Write(std::string_view p) {
  State& s = *st_;
  std::unique_lock lock(s.mu);
  if (s.closed) {
    lock.unlock();
    return s.out->Write(p);
  }
  size_t pending = s.buf.size() + p.size();
  if (static_cast<int64_t>(pending) > s.max) {
    // The whole line is dropped, never a part of it; reaching max exactly is accepted.
    lock.unlock();
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return p.size();
  }
  s.buf.append(p);
  bool kick = pending >= kWakeAt && !s.kicked;
  if (kick) s.kicked = true;
  lock.unlock();
  if (kick) s.wake.notify_one();
  return p.size();
}

void AsyncWriter::Close() {
  State& s = *st_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return;
    s.stopping = true;
  }
  s.wake.notify_one();
  if (s.thread.joinable()) s.thread.join();  // the final flush has been written

  std::lock_guard lock(s.mu);
  s.closed = true;
  // Lines accepted between the final flush and now would otherwise be lost. They are written
  // under the lock so that no line written straight to out after Close overtakes them.
  if (!s.buf.empty()) {
    (void)s.out->Write(s.buf);
    s.buf.clear();
  }
}

std::pair<size_t, size_t> AsyncWriter::bufferCapacities() const {
  std::lock_guard lock(st_->mu);
  return {st_->buf.capacity(), st_->spare.capacity()};
}

}  // namespace vorn::obs
