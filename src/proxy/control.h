// The control executor of the upstream pools: one process-wide io_context on its own thread
// that runs the pools' background tasks (health loops and their probes), so that they never
// take time from the request workers. Started on first use, stopped and joined at exit.
//
// Threads: both functions may be called from any thread.
#pragma once

#include <condition_variable>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "http/context.h"

namespace vorn::proxy {

boost::asio::any_io_executor ControlExecutor();
// True on the control thread itself (where waiting for a background task would deadlock).
bool OnControlThread();

// The cancellation and the end of one background task on the control executor (a pool's
// health loop, a provider's refresh loop). The task holds it (shared) and calls Finish on
// every way out (FinishOnExit); its owner calls Stop.
class BackgroundTask {
 public:
  explicit BackgroundTask(boost::asio::any_io_executor ex) : ctx(std::move(ex)) {}

  http::Context ctx;  // the task's cancellation

  void Finish();
  // Cancels the task and waits for its end. On the control thread it cannot end while we
  // wait, so Stop returns at once there: the task must then stop touching its owner as soon
  // as `ctx` has ended.
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Calls Finish when the task's coroutine frame unwinds, whichever way.
struct FinishOnExit {
  BackgroundTask& t;
  ~FinishOnExit() { t.Finish(); }
};

}  // namespace vorn::proxy
